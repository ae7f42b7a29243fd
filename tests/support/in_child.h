#pragma once
// A test body run in a forked child, whose process-wide state (limits, locks, signals) the
// test may change without touching the test program's own.
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace corvanel::testing {

// Starts `body` in a forked child and answers the child's id at once, for a test that works
// beside it (a server in the child, its clients here); `child_exit_code` waits for it.
template <typename F>
pid_t start_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Waits for a child and answers its exit code (or -1 when it did not exit).
inline int child_exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a forked child and answers its exit code (or -1 when it did not exit).
template <typename F>
int in_child(F body) {
  return child_exit_code(start_child(std::move(body)));
}

}  // namespace corvanel::testing
