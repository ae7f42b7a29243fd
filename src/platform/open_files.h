#pragma once
// The process's limit on open descriptors.
#include <cstdint>

namespace corvanel::platform {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard one and answers the
// soft limit then in force: a desktop session commonly starts programs with a soft limit of
// 1,024, which a server's connections beside its files would pass. Where the raise is
// refused, the limit stays and is answered; an unlimited one answers UINT64_MAX. Once raised,
// every child that fork() makes (whatever library forks it) gets the started limit back
// (a pthread_atfork handler); a start through posix_spawn or vfork runs no handler, and its
// caller restores the limit itself (ChildProcess, the desktop's web engine).
std::uint64_t raise_open_file_limit();

// Puts back the soft limit the process started with, once `raise_open_file_limit` raised it:
// called in a child between fork and exec (async-signal-safe), and by a program about to
// replace its image (execv: the new image records the limit it starts with as the one to
// restore), since programs that wait with select() break on descriptors past 1,024 and expect
// the limit their session gave.
void restore_started_open_file_limit() noexcept;

}  // namespace corvanel::platform
