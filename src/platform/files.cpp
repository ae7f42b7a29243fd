/*
 * Opens, reads, writes, flushes and renames files by direct system calls, turning a failure into
 * the errno value it left. The openers share open_file, which hands back an owning descriptor; the
 * two for regular files reach it through open_regular_with, which also checks the kind. To replace
 * a file durably, a caller writes a new one, calls sync_file, renames it over the old one and then
 * calls sync_folder on the parent.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvanel::platform {

// Must be called right after the failed call, before anything else can change errno.
std::error_code last_os_error() { return {errno, std::system_category()}; }

namespace {

std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is set in the open itself, so there is no moment in which another thread's fork
    // and exec could pass the descriptor on. The mode counts only when the flags include O_CREAT.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  return UniqueFd(fd);
}

std::expected<void, std::error_code> check(int result) {
  if (result != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

std::expected<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& path, mode_t mode) {
  return open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

std::expected<UniqueFd, std::error_code> open_or_create_file(const std::filesystem::path& path, mode_t mode) {
  // Without O_NOFOLLOW, unlike the other two creating openers: a link here leads to its target.
  return open_file(path, O_RDWR | O_CREAT, mode);
}

namespace {

std::expected<UniqueFd, std::error_code> open_regular_with(const std::filesystem::path& path, int extra_flags) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; the kind is checked on the
  // open descriptor, which cannot change under us.
  auto fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | extra_flags, 0);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int flags = ::fcntl(fd->get(), F_GETFL);
  // F_SETFL replaces the status flags as a whole, so they are read first and written back less
  // O_NONBLOCK, which was needed just for the open.
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_os_error());
  return fd;
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_regular_for_reading(const std::filesystem::path& path) {
  return open_regular_with(path, 0);
}

std::expected<UniqueFd, std::error_code> open_regular_no_follow(const std::filesystem::path& path) {
  return open_regular_with(path, O_NOFOLLOW);
}

std::expected<UniqueFd, std::error_code> create_or_truncate_file(const std::filesystem::path& path, mode_t mode) {
  return open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An empty buffer also reads zero bytes, so callers must pass room for at least one to
    // recognise the end of the file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<std::size_t, std::error_code> write_some(int fd, std::string_view data) {
  while (true) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // The caller sends the rest itself: if 4 of 10 bytes are accepted, the next call takes
    // data.substr(4).
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<void, std::error_code> sync_file(int fd) { return check(::fsync(fd)); }

std::expected<void, std::error_code> sync_file_data(int fd) { return check(::fdatasync(fd)); }

std::expected<UniqueFd, std::error_code> open_folder(const std::filesystem::path& dir) {
  return open_file(dir, O_RDONLY | O_DIRECTORY, 0);
}

std::expected<void, std::error_code> sync_folder(int fd) {
  // EINVAL means that this file system cannot flush a folder, which counts as success. errno is
  // looked at only after fsync has failed.
  if (::fsync(fd) == 0 || errno == EINVAL) return {};
  return std::unexpected(last_os_error());
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& dir) {
  auto fd = open_folder(dir);
  if (!fd) return std::unexpected(fd.error());
  return sync_folder(fd->get());
}

std::expected<void, std::error_code> rename_replacing_file(const std::filesystem::path& from,
                                                           const std::filesystem::path& to) {
  // Both names must be on the same file system; rename does not copy across and fails with EXDEV.
  return check(::rename(from.c_str(), to.c_str()));
}

std::expected<void, std::error_code> rename_keeping_target(const std::filesystem::path& from,
                                                           const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two codes lead to the fallback. Others, such as EEXIST for a taken name, are the final
  // answer.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_os_error());
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  // Until this call the file has both names. If it fails, the error is returned although `to`
  // already exists.
  return check(::unlink(from.c_str()));
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  return check(::unlink(path.c_str()));
}

std::expected<void, std::error_code> make_folder(const std::filesystem::path& path, mode_t mode) {
  // Makes the last component only, so a missing parent is an error.
  return check(::mkdir(path.c_str(), mode));
}

}  // namespace corvanel::platform
