/*
 * Locks a file by opening it and calling flock on the descriptor, which the returned FileLock then
 * keeps. Both lock functions go through open_and_lock and differ just in LOCK_NB, so one fails at
 * once where the other waits. lock_holder takes no lock: it looks up the file's device and inode
 * in the text of /proc/locks. Its answer is a snapshot, as the holder may let go right after the
 * read.
 */
#include "platform/file_lock.h"

#include "platform/files.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace corvanel::platform {
namespace {

std::expected<UniqueFd, std::error_code> open_and_lock(const std::filesystem::path& path, int how) {
  std::error_code ec;
  // A bare file name has no parent to create. Folders that already exist are no error.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  auto file = open_or_create_file(path, 0600);
  if (!file) return std::unexpected(file.error());
  while (::flock(file->get(), how) != 0) {
    // A signal can interrupt the wait for a lock; the wait then starts again instead of failing.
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

std::optional<pid_t> lock_holder(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // A lock's line: "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device
  // in hexadecimal; lines of waiters ("1: -> FLOCK ...") hold no lock.
  char device[64];
  // Device 8:1 and inode 4711 give "08:01:4711", the form the table uses.
  const int length = std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                                   static_cast<unsigned long long>(info.st_ino));
  const std::string_view file_key(device, static_cast<std::size_t>(length));
  auto table = open_regular_for_reading("/proc/locks");
  if (!table) return std::nullopt;
  std::string text;
  char buffer[8192];
  constexpr std::size_t kLockTableLimit = 4 * 1024 * 1024;
  while (text.size() < kLockTableLimit) {
    auto n = read_some(table->get(), buffer);
    // A read error ends the loop like the end of the table, and the lines read so far are still
    // searched.
    if (!n || *n == 0) break;
    text.append(buffer, *n);
  }
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    if (line.find("->") != std::string_view::npos) continue;
    const auto key = line.find(" " + std::string(file_key) + " ");
    if (key == std::string_view::npos) continue;
    // The process number is the word before the key. In "WRITE 812 08:01:4711 0", key is the space
    // after 812 and pid_at the one before it, which leaves "812".
    const auto pid_at = line.rfind(' ', key - 1);
    if (pid_at == std::string_view::npos) continue;
    pid_t pid = 0;
    const auto digits = line.substr(pid_at + 1, key - pid_at - 1);
    // A number of zero or less names no process, so the search goes on with the next line.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc() || pid <= 0) continue;
    return pid;
  }
  return std::nullopt;
}

std::expected<FileLock, std::error_code> lock_exclusive(const std::filesystem::path& path) {
  auto fd = open_and_lock(path, LOCK_EX);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(std::move(*fd));
}

}  // namespace corvanel::platform
