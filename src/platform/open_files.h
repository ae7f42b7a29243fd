#pragma once
// The process's limit on open descriptors.
#include <cstdint>

namespace corvanel::platform {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard one and answers the
// soft limit then in force: a desktop session commonly starts programs with a soft limit of
// 1,024, which a server's connections beside its files would pass. Where the raise is
// refused, the limit stays and is answered; an unlimited one answers UINT64_MAX.
std::uint64_t raise_open_file_limit();

}  // namespace corvanel::platform
