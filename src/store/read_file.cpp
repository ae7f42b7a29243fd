/*
 * Appends the file chunk by chunk to one string until a read returns zero bytes, so an empty file
 * gives an empty string, not none.
 */
#include "store/read_file.h"

#include "platform/files.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvanel::store {

std::expected<std::optional<std::string>, std::error_code> read_file_if_exists(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(platform::last_os_error());
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error());
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace corvanel::store
