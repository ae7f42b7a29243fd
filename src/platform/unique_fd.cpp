#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvanel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int UniqueFd::close_checked() {
  if (fd_ < 0) return 0;
  // On Linux the descriptor is gone even when close reports an error, so never retry.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

int dup_close_on_exec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace corvanel::platform
