#pragma once
// A child program with pipes on its standard input, output and error, started with
// posix_spawn in a process group of its own so that one signal ends it and anything it
// started. The handle owns the child: destroying it kills the group and reaps the child, so a
// dropped handle never leaves a running program or a zombie behind.
//
//   auto child = ChildProcess::spawn("/usr/lib/corvanel/tool", {"--flag"});
//   if (!child) ... child.error()                    // why it could not start
//   UniqueFd in = (*child)->take_stdin();            // write the input, then close it
//   UniqueFd out = (*child)->take_stdout();          // read to its end
//   ChildExit exit = (*child)->wait();
//
// The child gets the parent's environment, or only the given one; descriptors other than the
// three pipes are not inherited (the program's own are opened close-on-exec).
#include "platform/unique_fd.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  int code = -1;    // -1 when ended by a signal
  int signal = 0;   // 0 when it exited
  bool exited_with(int value) const { return signal == 0 && code == value; }
};

class ChildProcess {
 public:
  // Starts `program` (a path; it is not looked up in PATH) with `arguments` after its name and
  // `environment` ("NAME=value" entries) when given, else the parent's environment.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const std::optional<std::vector<std::string>>& environment = std::nullopt);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's ends, non-blocking and close-on-exec, handed over once (an invalid
  // descriptor afterwards). Closing standard input tells the child its input has ended.
  // Standard input is a socket, so that writing to a child that has gone fails with EPIPE
  // instead of raising SIGPIPE when written with send(MSG_NOSIGNAL) (as asio's sockets do).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Sends SIGKILL to the child's process group. Does nothing once the child has been reaped,
  // so it never reaches a process that took over the number. Safe from any thread, also while
  // another one waits.
  void kill();

  // Blocks until the child ends and reaps it; a second call answers the first result. One
  // thread at a time.
  ChildExit wait();

 private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  const pid_t pid_;
  std::mutex reap_mutex_;  // orders a kill before the reap that frees the number
  bool reaped_ = false;
  ChildExit exit_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace corvanel::platform
