#include "platform/open_files.h"

#include "platform/child_process.h"
#include "support/in_child.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvanel::platform {
namespace {

using corvanel::testing::in_child;

// Started with a soft limit below the hard one (a desktop session's 1,024), the process gets
// the hard one; with both at 1,024, it keeps 1,024. Exit codes: 0 as expected, 1 a limit could
// not be set up, 2 the answer or the limit in force is wrong.
TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard open-file limit is 1,024 or less here";
  for (rlim_t hard : {own.rlim_max, rlim_t{1024}}) {
    SCOPED_TRACE(hard);
    EXPECT_EQ(in_child([hard] {
                rlimit start{1024, hard};
                if (::setrlimit(RLIMIT_NOFILE, &start) != 0) return 1;
                const std::uint64_t answered = raise_open_file_limit();
                rlimit now{};
                if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 1;
                return answered == hard && now.rlim_cur == hard ? 0 : 2;
              }),
              0);
  }
}

// A program the server starts gets the soft limit the server was started with, not the raised
// one: programs that wait with select() break on descriptors past 1,024.
TEST(OpenFiles, AStartedProgramGetsTheLimitTheProcessStartedWith) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard open-file limit is 1,024 or less here";
  EXPECT_EQ(in_child([&own] {
              rlimit start{1024, own.rlim_max};
              if (::setrlimit(RLIMIT_NOFILE, &start) != 0) return 1;
              if (raise_open_file_limit() != own.rlim_max) return 1;
              auto child = ChildProcess::spawn("/bin/sh", {"-c", "test \"$(ulimit -Sn)\" = 1024"});
              if (!child) return 1;
              return (*child)->wait().exited_with(0) ? 0 : 2;
            }),
            0);
}

// Whatever library forks (GLib's launch of the default application, say), the child has the
// started limit back before it runs anything, and the parent keeps the raised one.
TEST(OpenFiles, AChildThatForkMakesGetsTheLimitTheProcessStartedWith) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard open-file limit is 1,024 or less here";
  EXPECT_EQ(in_child([&own] {
              rlimit start{1024, own.rlim_max};
              if (::setrlimit(RLIMIT_NOFILE, &start) != 0) return 1;
              if (raise_open_file_limit() != own.rlim_max) return 1;
              const pid_t pid = ::fork();
              if (pid < 0) return 1;
              if (pid == 0) {
                rlimit now{};
                ::_exit(::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur == 1024 ? 0 : 2);
              }
              int status = 0;
              if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
              rlimit parent{};
              if (::getrlimit(RLIMIT_NOFILE, &parent) != 0 || parent.rlim_cur != own.rlim_max) return 2;
              return WEXITSTATUS(status);
            }),
            0);
}

}  // namespace
}  // namespace corvanel::platform
