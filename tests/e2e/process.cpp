#include "e2e/process.h"
#include "support/patterns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace corvanel::e2e {
namespace {

// One output stream of the child, read to its end by a thread of its own.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd), reader_([this] { read_all(); }) {}
  ~Stream() {
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return data_.find(text) != std::string::npos || ended_; }) &&
           data_.find(text) != std::string::npos;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  void finish() {
    if (reader_.joinable()) reader_.join();
  }

 private:
  void read_all() {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      data_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  bool ended_ = false;
  std::thread reader_;
};

std::vector<std::string> environment_with(const Child::Env& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (!changes.contains(text.substr(0, text.find('=')))) env.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

struct Child::Pipes {
  Pipes(int out_fd, int err_fd) : out(out_fd), err(err_fd) {}
  Stream out;
  Stream err;
};

std::filesystem::path program(const std::string& name) {
  if (std::filesystem::path(name).is_absolute()) return name;
  const char* dir = std::getenv("CORVANEL_BINARY_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "CORVANEL_BINARY_DIR is not set";
    return name;
  }
  return std::filesystem::path(dir) / "src" / name;
}

Child Child::start(const std::filesystem::path& program, const std::vector<std::string>& args, const Env& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The program gets its three streams and nothing else: the listeners of this test's fakes,
  // which their library opens inheritable, must not be held open by the programs under test.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto env_texts = environment_with(env);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("could not start " + program.string() + ": " + std::strerror(spawned));
  }
  return Child(pid, std::make_unique<Pipes>(out[0], err[0]));
}

Child::Child(pid_t pid, std::unique_ptr<Pipes> pipes) : pid_(pid), pipes_(std::move(pipes)) {}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      code_(other.code_),
      signal_(other.signal_),
      pipes_(std::move(other.pipes_)) {
  other.pid_ = -1;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::killpg(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::signal(int signo) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

bool Child::wait_for_stdout(const std::string& text, std::chrono::milliseconds limit) const {
  return pipes_->out.wait_for(text, limit);
}

std::string Child::stdout_text() const { return pipes_->out.text(); }
std::string Child::stderr_text() const { return pipes_->err.text(); }

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
      pipes_->out.finish();
      pipes_->err.finish();
      if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return code_;
}

Server::Server(const std::filesystem::path& data_dir, const std::string& program_name,
               const std::vector<std::string>& extra_args, Child::Env env, std::vector<std::string> launcher)
    : data_dir_(data_dir),
      program_name_(program_name),
      extra_args_(extra_args),
      env_(std::move(env)),
      launcher_(std::move(launcher)),
      port_(free_loopback_port()) {
  child_.emplace(start());
}

Child Server::start() const {
  std::vector<std::string> args{"--data-dir", data_dir_.string(), "--host", "127.0.0.1", "--port",
                                std::to_string(port_)};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  Child::Env env = env_;
  env["NO_COLOR"] = "1";
  if (launcher_.empty()) return Child::start(program(program_name_), args, env);
  std::vector<std::string> through(launcher_.begin() + 1, launcher_.end());
  through.push_back(program(program_name_).string());
  through.insert(through.end(), args.begin(), args.end());
  return Child::start(launcher_.front(), through, env);
}

bool Server::ready() {
  for (int attempt = 0;; ++attempt) {
    if (child_->wait_for_stdout(std::string(kBannerEnd), kStartLimit)) return true;
    if (attempt == 2 || !child_->wait_exit(kExitLimit) ||
        child_->stderr_text().find("Address already in use") == std::string::npos) {
      return false;
    }
    port_ = free_loopback_port();
    child_.reset();
    child_.emplace(start());
  }
}

Outcome run(const std::filesystem::path& program, const std::vector<std::string>& args, const Child::Env& env,
            std::chrono::milliseconds limit) {
  auto child = Child::start(program, args, env);
  auto code = child.wait_exit(limit);
  return {code, child.stdout_text(), child.stderr_text()};
}

std::string pair_device(const std::filesystem::path& data_dir, const std::string& name) {
  auto added = run(program("corvanel_serve"), {"--data-dir", data_dir.string(), "--add-device", name});
  EXPECT_EQ(added.code, 0) << added.out;
  const auto token = corvanel::testing::search(added.out, "cvd_[0-9a-f]{64}");
  EXPECT_TRUE(token) << added.out;
  return token ? (*token)[0] : std::string();
}

}  // namespace corvanel::e2e
