#pragma once
// Exclusive whole-file locks (flock). The lock lives as long as the FileLock object; the file
// itself is opened creating its parent folders and is never truncated.
#include "platform/unique_fd.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace corvanel::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock
  bool held() const { return fd_.valid(); }

 private:
  friend std::expected<FileLock, std::error_code> try_lock_exclusive(const std::filesystem::path&);
  friend std::expected<FileLock, std::error_code> lock_exclusive(const std::filesystem::path&);
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Takes the lock without waiting. A lock held elsewhere (another process, or another open of
// the file in this one) fails with std::errc::resource_unavailable_try_again; any other error
// is the operating system's.
std::expected<FileLock, std::error_code> try_lock_exclusive(const std::filesystem::path& path);

// Takes the lock, waiting for the holder to let go.
std::expected<FileLock, std::error_code> lock_exclusive(const std::filesystem::path& path);

// The process that holds a lock on `path`, as the system's lock table (/proc/locks) names it;
// none when no lock is listed for the file or its holder is outside this process's view.
std::optional<pid_t> lock_holder(const std::filesystem::path& path);

}  // namespace corvanel::platform
