#include "store/failing_directory_reads.h"

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace {

// Reads left before the failure; negative: listings are not failed.
std::atomic<int> reads_left{-1};

}  // namespace

// Found before the C library's by every caller that links readdir dynamically, the standard
// library's directory iterators included.
extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  int left = reads_left.load();
  while (left > 0 && !reads_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) {
    errno = EIO;
    return nullptr;
  }
  return next(dir);
}

namespace corvanel::testing {

FailingDirectoryReads::FailingDirectoryReads(int reads_before_failure) { reads_left = reads_before_failure; }
FailingDirectoryReads::~FailingDirectoryReads() { reads_left = -1; }

}  // namespace corvanel::testing
