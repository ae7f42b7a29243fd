#pragma once
// A test body run in a forked child, whose process-wide state (limits, locks, signals) the
// test may change without touching the test program's own.
#include <sys/wait.h>
#include <unistd.h>

namespace corvanel::testing {

// Runs `body` in a forked child and answers its exit code (or -1 when it did not exit).
template <typename F>
int in_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvanel::testing
