#pragma once
// A child program with its standard input, output and error each on a pipe or on the null
// device, started with fork and exec in a process group of its own so that one signal ends it
// and anything it started. The handle owns the child: destroying it kills the group and reaps
// the child, so a dropped handle never leaves a running program or a zombie behind.
//
//   auto child = ChildProcess::spawn("/usr/lib/corvanel/tool", {"--flag"});
//   if (!child) ... child.error()                    // why it could not start
//   UniqueFd in = (*child)->take_stdin();            // write the input, then close it
//   UniqueFd out = (*child)->take_stdout();          // read to its end
//   ChildExit exit = (*child)->wait();
//
// fork and exec rather than posix_spawn, because the child has to do what posix_spawn cannot
// express: ask the kernel for SIGKILL when its parent dies (PR_SET_PDEATHSIG), then check that
// the parent still lives; close every descriptor above 2 whoever opened it (close_range, also
// descriptors a library opened without close-on-exec); and change to a working folder. The
// death signal follows the thread that forked, so spawn from a thread that lives as long as the
// child (the runtime's own threads, not a short-lived helper). Between fork and exec the child
// makes only async-signal-safe calls: everything it needs is prepared before the fork.
//
// The child gets the parent's environment, or exactly the given one; no descriptor other than
// its three standard streams reaches it. A pidfd of the child (exit_fd) becomes readable when
// it exits, so an event loop can wait for the exit without a thread (base/async/child_io.h).
#include "platform/unique_fd.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace corvanel::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  int code = -1;    // -1 when ended by a signal
  int signal = 0;   // 0 when it exited
  std::error_code wait_failure{};  // set when the wait itself failed: nothing is known of the end
  bool exited_with(int value) const { return signal == 0 && code == value; }
};

// Where one standard stream of the child goes.
enum class ChildStream { pipe, null_device };

struct ChildOptions {
  std::vector<std::string> arguments;                   // after the program's name
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; none: the parent's
  std::optional<std::filesystem::path> working_dir;     // none: the parent's
  ChildStream stdin_stream = ChildStream::pipe;
  ChildStream stdout_stream = ChildStream::pipe;
  ChildStream stderr_stream = ChildStream::pipe;
};

// Why a start failed: the system's error number and a text naming the step.
struct SpawnError {
  int error = 0;
  std::string text;
};

class ChildProcess {
 public:
  // Starts `program` (a path; it is not looked up in PATH). A program that cannot be executed
  // (missing, not executable, a bad working folder) is an error here, not a child that exits.
  static std::expected<std::unique_ptr<ChildProcess>, SpawnError> start(const std::filesystem::path& program,
                                                                       const ChildOptions& options);
  // The same with every stream piped; the error as text.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const std::optional<std::vector<std::string>>& environment = std::nullopt);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's ends, non-blocking and close-on-exec, handed over once (an invalid
  // descriptor afterwards, and always for a stream on the null device). Closing standard
  // input tells the child its input has ended. Standard input is a socket, so that writing to
  // a child that has gone fails with EPIPE instead of raising SIGPIPE when written with
  // send(MSG_NOSIGNAL) (as asio's sockets do).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The child's pidfd: readable once it has exited (not yet reaped). Owned by the handle.
  int exit_fd() const { return pidfd_.get(); }

  // Sends SIGKILL to the child's process group. Does nothing once the child has been reaped,
  // so it never reaches a process that took over the number. Safe from any thread, also while
  // another one waits.
  void kill();

  // Whether the child has exited, without waiting and without reaping.
  bool has_exited();

  // Blocks until the child ends and reaps it; a second call answers the first result. One
  // thread at a time.
  ChildExit wait();

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), pidfd_(std::move(pidfd)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  const pid_t pid_;
  UniqueFd pidfd_;
  std::mutex reap_mutex_;  // orders a kill before the reap that frees the number
  bool reaped_ = false;
  ChildExit exit_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace corvanel::platform
