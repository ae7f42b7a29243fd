#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvanel::platform {
namespace {

std::string errno_text(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The two ends of a pipe (or, for standard input, a socket pair), close-on-exec.
struct Channel {
  UniqueFd parent;
  UniqueFd child;
};

std::expected<Channel, std::string> output_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
  Channel channel{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!set_nonblocking(channel.parent.get())) return std::unexpected(errno_text("fcntl", errno));
  return channel;
}

std::expected<Channel, std::string> input_socket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(errno_text("socketpair", errno));
  Channel channel{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // The child only reads: a half-closed socket reads as the end of its input.
  ::shutdown(channel.child.get(), SHUT_WR);
  if (!set_nonblocking(channel.parent.get())) return std::unexpected(errno_text("fcntl", errno));
  return channel;
}

// posix_spawn's attribute and file-action objects, destroyed however the spawn ends.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::optional<std::vector<std::string>>& environment) {
  auto in = input_socket();
  if (!in) return std::unexpected(in.error());
  auto out = output_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = output_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnSetup setup;
  // Its own process group, default signal handling (the parent may ignore SIGPIPE) and no
  // blocked signals, whatever the spawning thread had.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawn_file_actions_adddup2(&setup.actions, in->child.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out->child.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->child.get(), STDERR_FILENO);

  const std::string path = program.string();
  std::vector<std::string> owned;
  owned.reserve(arguments.size() + 1);
  owned.push_back(path);
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (environment) {
    variables = *environment;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                    environment ? envp.data() : environ);
  if (spawned != 0) return std::unexpected(errno_text(path, spawned));
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, std::move(in->parent), std::move(out->parent), std::move(err->parent)));
}

ChildProcess::~ChildProcess() {
  kill();
  wait();
}

void ChildProcess::kill() {
  std::lock_guard lock(reap_mutex_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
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
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  reaped_ = true;
  if (done < 0) {
    exit_ = ChildExit{};  // already reaped elsewhere: nothing is known of its end
  } else if (WIFEXITED(status)) {
    exit_ = ChildExit{WEXITSTATUS(status), 0};
  } else if (WIFSIGNALED(status)) {
    exit_ = ChildExit{-1, WTERMSIG(status)};
  }
  return exit_;
}

}  // namespace corvanel::platform
