#include "platform/file_lock.h"

#include "platform/files.h"

#include <sys/file.h>

#include <cerrno>

namespace corvanel::platform {
namespace {

std::expected<UniqueFd, std::error_code> open_and_lock(const std::filesystem::path& path, int how) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  auto file = open_or_create_file(path, 0600);
  if (!file) return std::unexpected(file.error());
  while (::flock(file->get(), how) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::unexpected(last_os_error());
  }
  return std::move(*file);
}

}  // namespace

std::expected<FileLock, std::error_code> try_lock_exclusive(const std::filesystem::path& path) {
  auto fd = open_and_lock(path, LOCK_EX | LOCK_NB);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(std::move(*fd));
}

std::expected<FileLock, std::error_code> lock_exclusive(const std::filesystem::path& path) {
  auto fd = open_and_lock(path, LOCK_EX);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(std::move(*fd));
}

}  // namespace corvanel::platform
