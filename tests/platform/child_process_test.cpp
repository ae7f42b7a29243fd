#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace corvanel::platform {
namespace {

// Everything the descriptor gives until its end (it is non-blocking: polled).
std::string read_to_end(const UniqueFd& fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return text + "<timed out>";
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    if (got == 0) return text;
    if (got < 0 && errno != EAGAIN && errno != EINTR) return text + "<error>";
  }
}

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ChildProcess, TalksThroughItsThreeStreamsAndReportsItsExit) {
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "cat; echo oops >&2; exit 3"});
  ASSERT_TRUE(child) << child.error();
  UniqueFd in = (*child)->take_stdin();
  UniqueFd out = (*child)->take_stdout();
  UniqueFd err = (*child)->take_stderr();
  ASSERT_EQ(::send(in.get(), "abc", 3, MSG_NOSIGNAL), 3);
  in.reset();
  EXPECT_EQ(read_to_end(out), "abc");
  EXPECT_EQ(read_to_end(err), "oops\n");
  const ChildExit exit = (*child)->wait();
  EXPECT_TRUE(exit.exited_with(3));
  EXPECT_EQ((*child)->wait().code, 3);  // a second wait answers the first result
}

// A child that has gone makes a write fail, not raise SIGPIPE (which would end this process).
TEST(ChildProcess, WritingToAChildThatHasGoneIsAnError) {
  auto child = ChildProcess::spawn("/bin/true", {});
  ASSERT_TRUE(child) << child.error();
  UniqueFd in = (*child)->take_stdin();
  (*child)->wait();
  const std::string data(1 << 20, 'x');
  ssize_t sent = 0;
  while (sent >= 0) sent = ::send(in.get(), data.data(), data.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(ChildProcess, KillEndsItsWholeProcessGroupAndADroppedHandleKillsAndReaps) {
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "sleep 600 & echo $!; wait"});
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = (*child)->take_stdout();
  char buffer[32] = {};
  pollfd ready{out.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  ASSERT_GT(::read(out.get(), buffer, sizeof buffer - 1), 0);
  const pid_t sleeper = std::stoi(buffer);
  (*child)->kill();
  EXPECT_EQ((*child)->wait().signal, SIGKILL);
  for (int i = 0; i < 500 && !gone_or_zombie(sleeper); ++i) ::usleep(10000);
  EXPECT_TRUE(gone_or_zombie(sleeper));
  (*child)->kill();  // after the reap: nothing to reach, nothing happens

  auto dropped = ChildProcess::spawn("/bin/sleep", {"600"});
  ASSERT_TRUE(dropped) << dropped.error();
  const pid_t pid = (*dropped)->pid();
  dropped->reset();
  EXPECT_TRUE(gone_or_zombie(pid) && ::kill(pid, 0) != 0);  // reaped: not even a zombie is left
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  auto child = ChildProcess::spawn("/nonexistent/program", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "/nonexistent/program: No such file or directory");
}


TEST(ChildProcess, StartsWithExactlyTheGivenEnvironmentInItsWorkingFolderAndNullStreams) {
  ChildOptions options;
  options.arguments = {"-c", "pwd; echo \"[$ONLY]\" \"[$HOME]\"; read line || echo no-input; echo to-null >&2"};
  options.environment = std::vector<std::string>{"ONLY=here"};
  options.working_dir = "/tmp";
  options.stdin_stream = ChildStream::null_device;
  options.stderr_stream = ChildStream::null_device;
  auto child = ChildProcess::start("/bin/sh", options);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_FALSE((*child)->take_stdin().valid());
  EXPECT_FALSE((*child)->take_stderr().valid());
  UniqueFd out = (*child)->take_stdout();
  EXPECT_EQ(read_to_end(out), "/tmp\n[here] []\nno-input\n");
  EXPECT_TRUE((*child)->wait().exited_with(0));
}

// Descriptors the parent opened without close-on-exec (as some libraries do) stay behind too.
TEST(ChildProcess, InheritsNoDescriptorBeyondItsStandardStreams) {
  UniqueFd leaky(::open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
  ASSERT_TRUE(leaky.valid());
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "cd /proc/self/fd && echo *"});
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = (*child)->take_stdout();
  // The listing's own descriptor on the folder is the one entry beyond 0 to 2.
  const std::string listed = read_to_end(out);
  EXPECT_EQ(listed.substr(0, 6), "0 1 2 ") << listed;
  EXPECT_EQ(listed.find(" " + std::to_string(leaky.get()) + " "), std::string::npos) << listed;
  (*child)->wait();
}

TEST(ChildProcess, AMissingWorkingFolderIsAnErrorWithItsNumber) {
  ChildOptions options;
  options.working_dir = "/nonexistent/folder";
  auto child = ChildProcess::start("/bin/true", options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().error, ENOENT);
  EXPECT_EQ(child.error().text, "/nonexistent/folder: No such file or directory");
}

TEST(ChildProcess, TellsWhetherItHasExitedWithoutReaping) {
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "read line; exit 0"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE((*child)->has_exited());
  (*child)->take_stdin().reset();
  pollfd ready{(*child)->exit_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);  // the pidfd reports the exit
  EXPECT_TRUE((*child)->has_exited());
  EXPECT_TRUE((*child)->wait().exited_with(0));
}

// The parent dies without any clean-up (no destructor runs): the kernel kills the child.
TEST(ChildProcess, NothingIsLeftRunningWhenTheParentDies) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto child = ChildProcess::spawn("/bin/sleep", {"600"});
    const pid_t pid = child ? (*child)->pid() : -1;
    [[maybe_unused]] const ssize_t written = ::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(report[0]);
  ASSERT_GT(sleeper, 0);
  int status = 0;
  ::waitpid(parent, &status, 0);
  for (int i = 0; i < 500 && !gone_or_zombie(sleeper); ++i) ::usleep(10000);
  EXPECT_TRUE(gone_or_zombie(sleeper));
}

}  // namespace
}  // namespace corvanel::platform
