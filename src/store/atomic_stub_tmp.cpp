// Temporary stand-in for the atomic writer until the real one is merged; remove it then.
#include "store/atomic.h"

#include "base/ids.h"
#include "platform/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvanel::store {

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                               FileMode mode) {
  auto fail = [](int err) {
    std::error_code ec(err, std::system_category());
    return std::unexpected(IoError{ec, ec.message()});
  };
  auto temp = target.parent_path() /
              ("." + target.filename().string() + "." + base::hex_lower(platform::random_bytes(8)) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode == FileMode::secret ? 0600 : 0644);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  int synced = ::fsync(fd) == 0 ? 0 : errno;
  int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    ::unlink(temp.c_str());
    return fail(synced != 0 ? synced : closed);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(err);
  }
  return {};
}

}  // namespace corvanel::store
