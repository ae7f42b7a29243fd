#pragma once
// The process's limit on open descriptors.
#include <cstdint>

namespace corvanel::platform {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard one and answers the
// soft limit then in force: a desktop session commonly starts programs with a soft limit of
// 1,024, which a server's connections beside its files would pass. Where the raise is
// refused, the limit stays and is answered; an unlimited one answers UINT64_MAX.
std::uint64_t raise_open_file_limit();

// Puts back the soft limit the process started with, once `raise_open_file_limit` raised it:
// called in a child between fork and exec (async-signal-safe), since programs that wait with
// select() break on descriptors past 1,024 and expect the limit their session gave.
void restore_started_open_file_limit() noexcept;

}  // namespace corvanel::platform
