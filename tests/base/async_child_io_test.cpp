#include "base/async/child_io.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

namespace corvanel::base {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<platform::ChildProcess> start_shell(const std::string& script) {
  auto child = platform::ChildProcess::spawn("/bin/sh", {"-c", script});
  EXPECT_TRUE(child) << child.error();
  return std::shared_ptr<platform::ChildProcess>(std::move(*child));
}

// Every result of the reader up to and including the first that is not a line.
asio::awaitable<std::vector<LineRead>> read_all(std::shared_ptr<platform::ChildProcess> child, std::size_t max_line,
                                                std::size_t read_size) {
  auto ex = co_await asio::this_coro::executor;
  LineReader reader(ex, child->take_stdout(), max_line, read_size);
  std::vector<LineRead> got;
  for (;;) {
    got.push_back(co_await reader.next());
    if (got.back().kind != LineRead::Kind::line) co_return got;
  }
}

TEST(LineReader, CutsLinesAcrossReadsAndKeepsALastLineWithoutFeed) {
  Runtime rt(1);
  auto child = start_shell("printf 'one\\r\\ntwo\\n\\nthree\\nlast'");
  // Reads of three bytes split every line across reads.
  const std::vector<LineRead> got = rt.block_on(read_all(child, 100, 3));
  std::vector<std::string> lines;
  for (const LineRead& line : got) {
    if (line.kind == LineRead::Kind::line) lines.push_back(line.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three", "last"}));
  EXPECT_EQ(got.back().kind, LineRead::Kind::end);
}

TEST(LineReader, ALineOverTheLimitEndsTheReading) {
  Runtime rt(1);
  const std::vector<LineRead> fits = rt.block_on(read_all(start_shell("printf '12345\\n'"), 5, 2));
  EXPECT_EQ(fits.front().text, "12345");
  const std::vector<LineRead> over = rt.block_on(read_all(start_shell("printf 'ok\\n123456\\n'"), 5, 2));
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[1].kind, LineRead::Kind::too_long);
  // Also when the feed never comes: the reader does not collect without end.
  const std::vector<LineRead> endless = rt.block_on(read_all(start_shell("yes | tr -d '\\n'"), 1000, 64));
  EXPECT_EQ(endless.back().kind, LineRead::Kind::too_long);
}

TEST(WaitForExit, ReportsTheExitAndCanBeRacedAgainstADeadline) {
  Runtime rt(1);
  EXPECT_TRUE(rt.block_on(wait_for_exit(start_shell("exit 4"))).exited_with(4));
  auto sleeper = start_shell("sleep 600");
  auto timed = rt.block_on(with_timeout(wait_for_exit(sleeper), 50ms));
  EXPECT_FALSE(timed);  // still running
  sleeper->kill();
  EXPECT_EQ(rt.block_on(wait_for_exit(sleeper)).signal, SIGKILL);
}

}  // namespace
}  // namespace corvanel::base
