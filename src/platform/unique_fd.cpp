#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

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

int mark_close_on_exec_from(int first) {
  if (first < 0) first = 0;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  return mark_listed_close_on_exec_from(first);  // a kernel before 5.11, or a sandbox that refuses the call
}

int mark_listed_close_on_exec_from(int first) {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return errno;
  const int own = ::dirfd(listing);
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0 && failure == 0) failure = errno;  // the listing itself failed
      break;
    }
    int fd = -1;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (auto [at, ec] = std::from_chars(entry->d_name, end, fd); ec != std::errc() || at != end) continue;  // "." and ".."
    if (fd < first || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;  // closed meanwhile, or already marked
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0 && failure == 0) failure = errno;
  }
  ::closedir(listing);
  return failure;
}

}  // namespace corvanel::platform
