#include "platform/child_process.h"

#include "platform/open_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace corvanel::platform {
namespace {

std::string errno_text(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A descriptor moved to 3 or above (still close-on-exec), so that placing the child's three
// streams at 0 to 2 never overwrites one of the others.
UniqueFd above_standard(UniqueFd fd) {
  if (!fd.valid() || fd.get() > 2) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

// The two ends of one standard stream: the parent's (absent for the null device) and the
// descriptor the child gets.
struct Channel {
  UniqueFd parent;
  UniqueFd child;
};

std::expected<Channel, SpawnError> null_device() {
  UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SpawnError{errno, errno_text("/dev/null", errno)});
  return Channel{UniqueFd(), above_standard(std::move(fd))};
}

std::expected<Channel, SpawnError> output_pipe(ChildStream stream) {
  if (stream == ChildStream::null_device) return null_device();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SpawnError{errno, errno_text("pipe", errno)});
  Channel channel{UniqueFd(fds[0]), above_standard(UniqueFd(fds[1]))};
  if (!set_nonblocking(channel.parent.get())) return std::unexpected(SpawnError{errno, errno_text("fcntl", errno)});
  return channel;
}

std::expected<Channel, SpawnError> input_socket(ChildStream stream) {
  if (stream == ChildStream::null_device) return null_device();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(SpawnError{errno, errno_text("socketpair", errno)});
  }
  Channel channel{UniqueFd(fds[0]), above_standard(UniqueFd(fds[1]))};
  // The child only reads: a half-closed socket reads as the end of its input.
  ::shutdown(channel.child.get(), SHUT_WR);
  if (!set_nonblocking(channel.parent.get())) return std::unexpected(SpawnError{errno, errno_text("fcntl", errno)});
  return channel;
}

// What the child reports through the error pipe when it cannot get as far as exec.
struct ChildFailure {
  int step;
  int error;
};
enum ChildStep { kStepExec = 0, kStepDirectory = 1, kStepParent = 2, kStepStreams = 3 };

[[noreturn]] void fail_in_child(int report_fd, int step) {
  const ChildFailure failure{step, errno};
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void become_program(const char* path, char* const* argv, char* const* envp, const char* directory,
                                 const int streams[3], int report_fd, pid_t parent) {
  for (int target = 0; target < 3; ++target) {
    if (::dup2(streams[target], target) < 0) fail_in_child(report_fd, kStepStreams);
  }
  ::setpgid(0, 0);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &defaults, nullptr);
  }
  // Killed with its parent; a parent that died before the request was made is noticed here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) fail_in_child(report_fd, kStepParent);
  if (directory != nullptr && ::chdir(directory) != 0) fail_in_child(report_fd, kStepDirectory);
  // Every descriptor above the standard streams, except the report pipe (close-on-exec).
  if (report_fd > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report_fd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), UINT_MAX, 0U);
  restore_started_open_file_limit();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  fail_in_child(report_fd, kStepExec);
}

std::string failure_text(const std::string& path, const std::optional<std::filesystem::path>& directory,
                         const ChildFailure& failure) {
  switch (failure.step) {
    case kStepDirectory:
      return errno_text(directory ? directory->string() : std::string("working folder"), failure.error);
    case kStepParent:
      return errno_text("parent check", failure.error);
    case kStepStreams:
      return errno_text("standard streams", failure.error);
    default:
      return errno_text(path, failure.error);
  }
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, SpawnError> ChildProcess::start(const std::filesystem::path& program,
                                                                             const ChildOptions& options) {
  auto in = input_socket(options.stdin_stream);
  if (!in) return std::unexpected(in.error());
  auto out = output_pipe(options.stdout_stream);
  if (!out) return std::unexpected(out.error());
  auto err = output_pipe(options.stderr_stream);
  if (!err) return std::unexpected(err.error());
  if (!in->child.valid() || !out->child.valid() || !err->child.valid()) {
    return std::unexpected(SpawnError{EMFILE, errno_text("fcntl", EMFILE)});
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SpawnError{errno, errno_text("pipe", errno)});
  UniqueFd report_read(report[0]);
  UniqueFd report_write = above_standard(UniqueFd(report[1]));

  // Everything the child needs, made before the fork: it may not allocate afterwards.
  const std::string path = program.string();
  std::vector<std::string> owned;
  owned.reserve(options.arguments.size() + 1);
  owned.push_back(path);
  owned.insert(owned.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (options.environment) {
    variables = *options.environment;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }
  const std::string directory = options.working_dir ? options.working_dir->string() : std::string();
  const int streams[3] = {in->child.get(), out->child.get(), err->child.get()};
  const pid_t parent = ::getpid();

  // No handler of the parent may run in the child before its dispositions are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    become_program(path.c_str(), argv.data(), options.environment ? envp.data() : environ,
                   options.working_dir ? directory.c_str() : nullptr, streams, report_write.get(), parent);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(SpawnError{fork_error, errno_text("fork", fork_error)});
  ::setpgid(pid, pid);  // also from here, so that a kill right after the start reaches the group
  report_write.reset();
  in->child.reset();
  out->child.reset();
  err->child.reset();

  ChildFailure failure{};
  ssize_t got = -1;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SpawnError{failure.error, failure_text(path, options.working_dir, failure)});
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.valid()) ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(pidfd), std::move(in->parent),
                                                        std::move(out->parent), std::move(err->parent)));
}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::optional<std::vector<std::string>>& environment) {
  ChildOptions options;
  options.arguments = arguments;
  options.environment = environment;
  auto started = start(program, options);
  if (!started) return std::unexpected(std::move(started.error().text));
  return std::move(*started);
}

ChildProcess::~ChildProcess() {
  kill();
  wait();
}

void ChildProcess::kill() {
  std::lock_guard lock(reap_mutex_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

bool ChildProcess::has_exited() {
  std::lock_guard lock(reap_mutex_);
  if (reaped_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0;
}

ChildExit ChildProcess::wait() {
  {
    std::lock_guard lock(reap_mutex_);
    if (reaped_) return exit_;
  }
  // Wait for the end without reaping, so that a kill from another thread meanwhile still
  // names this child; then reap under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(reap_mutex_);
  if (reaped_) return exit_;
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  reaped_ = true;
  if (done < 0) {
    exit_ = ChildExit{};  // already reaped elsewhere: nothing is known of its end
    exit_.wait_failure = std::error_code(errno, std::generic_category());
  } else if (WIFEXITED(status)) {
    exit_ = ChildExit{WEXITSTATUS(status), 0};
  } else if (WIFSIGNALED(status)) {
    exit_ = ChildExit{-1, WTERMSIG(status)};
  }
  return exit_;
}

}  // namespace corvanel::platform
