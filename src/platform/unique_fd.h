#pragma once
// An owned file descriptor, closed when the object goes.
#include <utility>

namespace corvanel::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the error of close(2) is ignored (use close_checked where it matters).
  void reset();
  // Closes and reports a failure of close(2) as an errno value, 0 on success.
  int close_checked();

 private:
  int fd_ = -1;
};

// A second descriptor for `fd`'s open file, close-on-exec as every descriptor of the programs
// is (dup(2) would give an inheritable one); -1 with errno set when it cannot be made.
int dup_close_on_exec(int fd);

// Marks every descriptor numbered `first` or above close-on-exec, whoever opened it: a library
// may open one without the flag (the web engine's opens /dev/urandom so), and a program that
// execs itself would otherwise carry it into each new image. close_range when the kernel has
// its CLOSE_RANGE_CLOEXEC, else each descriptor /proc/self/fd lists. 0, or the errno of the
// step that failed (descriptors marked before it stay marked).
int mark_close_on_exec_from(int first);
// The second way alone (for its test).
int mark_listed_close_on_exec_from(int first);

}  // namespace corvanel::platform
