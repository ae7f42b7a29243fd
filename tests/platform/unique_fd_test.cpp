#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvanel::platform {
namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Descriptors opened without the flag, as a library may open them: those from `first` up are
// marked, the ones below stay as they were. Both ways: the kernel's range call and the listing
// it falls back to.
TEST(CloseOnExec, EveryDescriptorFromTheFirstUpIsMarkedWhoeverOpenedIt) {
  for (auto* mark : {&mark_close_on_exec_from, &mark_listed_close_on_exec_from}) {
    UniqueFd below(::open("/dev/null", O_RDONLY));
    UniqueFd first(::open("/dev/null", O_RDONLY));
    UniqueFd above(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(below.valid() && first.valid() && above.valid());
    ASSERT_LT(below.get(), first.get());
    ASSERT_LT(first.get(), above.get());
    ASSERT_FALSE(close_on_exec(first.get()));

    EXPECT_EQ((*mark)(first.get()), 0);
    EXPECT_FALSE(close_on_exec(below.get()));
    EXPECT_TRUE(close_on_exec(first.get()));
    EXPECT_TRUE(close_on_exec(above.get()));
    // The flag is all that changes: the descriptor still reads.
    char byte = 0;
    EXPECT_EQ(::read(above.get(), &byte, 1), 0);
  }
}

}  // namespace
}  // namespace corvanel::platform
