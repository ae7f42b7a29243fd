/*
 * Asks the system about a path or an open descriptor and turns the answer into a FileInfo. The
 * three lookups differ just in the call they make (stat, lstat or fstat) and pass its result and
 * buffer to from_stat. There a failure becomes the errno value, and a success is sorted by kind_of
 * and copied field by field.
 */
#include "platform/file_info.h"

#include <sys/stat.h>

#include <cerrno>

namespace corvanel::platform {
namespace {

FileKind kind_of(mode_t mode) {
  // The file type is one value within the S_IFMT bits, not a set of flags, so it is masked out and
  // compared whole.
  switch (mode & S_IFMT) {
    case S_IFREG: return FileKind::regular;
    case S_IFDIR: return FileKind::directory;
    case S_IFLNK: return FileKind::symlink;
    case S_IFIFO: return FileKind::fifo;
    case S_IFSOCK: return FileKind::socket;
    case S_IFBLK: return FileKind::block_device;
    case S_IFCHR: return FileKind::character_device;
    default: return FileKind::other;
  }
}

std::expected<FileInfo, std::error_code> from_stat(int result, const struct stat& st) {
  // errno still belongs to the stat call here; nothing that could change it may come between that
  // call and this line.
  if (result != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto nanoseconds = [](const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
  };
  // One st_mode gives both kind and mode: 0100644 becomes a regular file with mode 0644.
  return FileInfo{.kind = kind_of(st.st_mode),
                  .size = static_cast<std::uint64_t>(st.st_size),
                  .mode = static_cast<unsigned>(st.st_mode & 07777),
                  .device = static_cast<std::uint64_t>(st.st_dev),
                  .inode = static_cast<std::uint64_t>(st.st_ino),
                  .modified_ns = nanoseconds(st.st_mtim),
                  .changed_ns = nanoseconds(st.st_ctim)};
}

}  // namespace

bool FileInfo::is_special() const {
  switch (kind) {
    case FileKind::fifo:
    case FileKind::socket:
    case FileKind::block_device:
    case FileKind::character_device:
    case FileKind::other: return true;
    // Regular files, folders and links end here, and so would a kind newly added to FileKind until
    // it is listed above.
    default: return false;
  }
}

std::expected<FileInfo, std::error_code> file_info(const std::filesystem::path& path) {
  struct stat st {};
  int result = ::stat(path.c_str(), &st);
  return from_stat(result, st);
}

std::expected<FileInfo, std::error_code> file_info_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  int result = ::lstat(path.c_str(), &st);
  return from_stat(result, st);
}

std::expected<FileInfo, std::error_code> file_info(int fd) {
  struct stat st {};
  int result = ::fstat(fd, &st);
  return from_stat(result, st);
}

}  // namespace corvanel::platform
