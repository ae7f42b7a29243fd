#pragma once
// Drives the real programs for end-to-end tests: starts one with posix_spawn in its own
// process group with pipes on standard output and standard error, reads what it writes,
// signals it and waits for its exit. A child still running when its handle goes is killed
// with its whole group.
//
//   auto server = e2e::Child::start(e2e::program("corvanel_serve"), {"--data-dir", dir, "--port", port});
//   auto banner = server.wait_for_stdout("  stop:      Ctrl-C\n", 20s);
//   server.signal(SIGINT);
//   auto code = server.wait_exit(20s);
#include "support/ports.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvanel::e2e {

using namespace std::chrono_literals;

// Hang guards for waits on a child: generous, since they only stop a broken test early.
inline constexpr auto kStartLimit = 30s;
inline constexpr auto kExitLimit = 30s;

// The last line of the server's banner.
inline constexpr std::string_view kBannerEnd = "  stop:      Ctrl-C\n";

// $CORVANEL_BINARY_DIR/src/<name>, or `name` itself when it is an absolute path (a test build's
// program); the test fails when the variable is not set.
std::filesystem::path program(const std::string& name);

using testing::free_loopback_port;

class Child {
 public:
  // Extra environment entries replace inherited ones of the same name; a value of nullopt
  // removes the variable.
  using Env = std::map<std::string, std::optional<std::string>>;

  static Child start(const std::filesystem::path& program, const std::vector<std::string>& args, const Env& env = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  void signal(int signo) const;

  // Blocks until standard output holds `text` (true) or `limit` passes or the output ends.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds limit) const;
  std::string stdout_text() const;
  std::string stderr_text() const;

  // The exit code, or nullopt when the child did not exit within `limit` (or died by a
  // signal, in which case `exit_signal` says which). Reads the pipes to their end.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::optional<int> exit_signal() const { return signal_; }

 private:
  struct Pipes;
  Child(pid_t pid, std::unique_ptr<Pipes> pipes);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> code_;
  std::optional<int> signal_;
  std::unique_ptr<Pipes> pipes_;
};

// corvanel_serve (or another program given by name) on a data folder, its remote listener
// on 127.0.0.1 and a port that was free, started at construction:
//
//   Server server(tmp.path());
//   ASSERT_TRUE(server.ready());                  // the banner has been printed
//   http_request(server.port(), {"GET", "/api/remote/hello"});
//   server.child().signal(SIGINT);
class Server {
 public:
  // `env` adds to (or replaces in) the inherited environment, as Child::start takes it.
  // `launcher`, when given, is a program (an absolute path) and its arguments that the server
  // is started through, its command line after them: {"/usr/bin/prlimit", "--nofile=1024:", "--"}.
  explicit Server(const std::filesystem::path& data_dir, const std::string& program_name = "corvanel_serve",
                  const std::vector<std::string>& extra_args = {}, Child::Env env = {},
                  std::vector<std::string> launcher = {});

  // Waits for the banner's last line; false when it did not come. A port found free can be
  // taken by another test before the server binds it: a server that stopped because its port
  // was in use is started again on another (twice at most).
  bool ready();
  Child& child() { return *child_; }
  std::uint16_t port() const { return port_; }

 private:
  Child start() const;

  std::filesystem::path data_dir_;
  std::string program_name_;
  std::vector<std::string> extra_args_;
  Child::Env env_;
  std::vector<std::string> launcher_;
  std::uint16_t port_;
  std::optional<Child> child_;
};

// Runs a program to its end (killing it after `limit`).
struct Outcome {
  std::optional<int> code;
  std::string out;
  std::string err;
};
Outcome run(const std::filesystem::path& program, const std::vector<std::string>& args, const Child::Env& env = {},
            std::chrono::milliseconds limit = kExitLimit);

// Pairs a device named `name` with the data folder from the command line (the server need not
// run) and gives its token ("cvd_" and 64 hex digits).
std::string pair_device(const std::filesystem::path& data_dir, const std::string& name);

}  // namespace corvanel::e2e
