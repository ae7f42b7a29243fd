#pragma once
// Makes directory listings of this test program fail part way, as a disk error would: while a
// FailingDirectoryReads is alive, readdir gives `reads_before_failure` entries ("." and ".."
// count) and then fails with EIO. The program's own readdir stands in for the C library's.
namespace corvanel::testing {

class FailingDirectoryReads {
 public:
  explicit FailingDirectoryReads(int reads_before_failure);
  ~FailingDirectoryReads();
  FailingDirectoryReads(const FailingDirectoryReads&) = delete;
  FailingDirectoryReads& operator=(const FailingDirectoryReads&) = delete;
};

}  // namespace corvanel::testing
