#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvanel::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<FileLock, std::error_code> open_and_lock(const std::filesystem::path& path, int how,
                                                       FileLock (*make)(int)) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  while (::flock(fd, how) != 0) {
    if (errno == EINTR) continue;
    auto err = errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again) : last_error();
    ::close(fd);
    return std::unexpected(err);
  }
  return make(fd);
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

std::expected<FileLock, std::error_code> try_lock_exclusive(const std::filesystem::path& path) {
  return open_and_lock(path, LOCK_EX | LOCK_NB, [](int fd) { return FileLock(fd); });
}

std::expected<FileLock, std::error_code> lock_exclusive(const std::filesystem::path& path) {
  return open_and_lock(path, LOCK_EX, [](int fd) { return FileLock(fd); });
}

}  // namespace corvanel::platform
