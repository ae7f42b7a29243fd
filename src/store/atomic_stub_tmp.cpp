// TEMPORARY stand-in for write_file_atomic until its real implementation is merged; delete it then.
#include "store/atomic.h"

#include "platform/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvanel::store {
namespace {

IoError last_error() {
  std::error_code code(errno, std::system_category());
  return {code, code.message()};
}

}  // namespace

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                               FileMode mode) {
  std::error_code code;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), code);
  if (code) return std::unexpected(IoError{code, code.message()});
  std::string suffix;
  for (unsigned char b : platform::random_bytes(8)) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
  auto temp = target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode == FileMode::secret ? 0600 : 0644);
  if (fd < 0) return std::unexpected(last_error());
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      IoError error = n < 0 ? last_error() : IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"};
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(error);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    IoError error = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace corvanel::store
