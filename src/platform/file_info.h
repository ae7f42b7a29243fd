#pragma once
// What a name in the file system is, read with or without following links, so that callers
// can refuse links, FIFOs, sockets and devices before they open anything. Reading a FIFO or a
// device can block forever or never end; check with file_info_no_follow before opening and
// with file_info(fd) after opening (the name may have changed in between).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace corvanel::platform {

enum class FileKind {
  regular,
  directory,
  symlink,  // only from file_info_no_follow
  fifo,
  socket,
  block_device,
  character_device,
  other,
};

struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;  // bytes, for a regular file or a link (the link text's length)
  unsigned mode = 0;       // permission bits (07777)
  // Which file it is, and when its content and its entry last changed (nanoseconds since
  // 1970): together with the size, what tells a file replaced or rewritten from the one seen.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool is_regular() const { return kind == FileKind::regular; }
  bool is_directory() const { return kind == FileKind::directory; }
  bool is_symlink() const { return kind == FileKind::symlink; }
  // FIFOs, sockets, devices and kinds this layer does not know: never opened for reading.
  bool is_special() const;
};

// Follows links (stat): describes what the name finally leads to.
std::expected<FileInfo, std::error_code> file_info(const std::filesystem::path& path);
// Does not follow a link in the last component (lstat): a link is reported as a link.
std::expected<FileInfo, std::error_code> file_info_no_follow(const std::filesystem::path& path);
// The file an open descriptor refers to (fstat).
std::expected<FileInfo, std::error_code> file_info(int fd);

}  // namespace corvanel::platform
