#include "platform/open_files.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>

namespace corvanel::platform {

namespace {

// Written once at start, before any child is started; read between fork and exec.
rlimit started_limit{};
bool limit_raised = false;

std::uint64_t limit_count(rlim_t limit) {
  return limit == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit);
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual soft limit
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      if (!limit_raised) {
        started_limit = limit;
        ::pthread_atfork(nullptr, nullptr, [] { restore_started_open_file_limit(); });
      }
      limit_raised = true;
      return limit_count(raised.rlim_cur);
    }
  }
  return limit_count(limit.rlim_cur);
}

void restore_started_open_file_limit() noexcept {
  if (limit_raised) ::setrlimit(RLIMIT_NOFILE, &started_limit);
}

}  // namespace corvanel::platform
