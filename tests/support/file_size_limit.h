#pragma once
// A disk that stops taking bytes part way through a write, without filling one: while it
// lives, no file of this process may grow past `bytes` (RLIMIT_FSIZE), so a write that crosses
// the limit takes what fits and the next fails with EFBIG, as on a disk that filled (SIGXFSZ,
// which would end the process, is ignored meanwhile). Process-wide: for tests that write alone.
//
//   { FileSizeLimit limit(read_file(path).size() + 10); EXPECT_FALSE(append_jsonl(path, lines)); }
#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace corvanel::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace corvanel::testing
