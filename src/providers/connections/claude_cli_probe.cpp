/*
 * Runs the installed program with "--version" and sorts the outcome into the alternatives of
 * CliVersionCheck. One deadline covers two stages: a poll loop that reads both output pipes to
 * their end, then a wait for the exit with a watchdog thread standing by to kill. The text is
 * parsed only after an exit with code 0. The awaitable form moves its arguments into a closure and
 * runs the same blocking check on the pool.
 */
#include "providers/connections/claude_cli_probe.h"

#include "base/async/runtime.h"
#include "base/unicode.h"
#include "platform/child_process.h"
#include "providers/connections/release_manifest.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>

namespace corvanel::providers::connections {

namespace {

constexpr std::size_t kVersionOutputMax = 4096;
constexpr std::chrono::seconds kVersionDeadline{5};

std::string semver_text(const SemVer& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre_release.empty()) out += "-" + v.pre_release;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

// Build metadata counts here, although semver precedence ignores it: 1.2.3+a and 1.2.3 are
// different versions.
bool same_version(const SemVer& a, const SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre_release == b.pre_release &&
         a.build == b.build;
}

std::string exit_wording(const platform::ChildExit& exit) {
  if (exit.signal != 0) return fmt::format("signal: {}", exit.signal);
  const auto code = static_cast<std::uint32_t>(exit.code);
  // A code with the top bit set is shown as the hex of its 32 bits: -1 becomes 0xffffffff.
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", exit.code);
}

}  // namespace

CliVersionCheck check_claude_cli_version(const std::filesystem::path& program, std::string_view pinned_version,
                                         const std::vector<std::string>& environment) {
  std::error_code ec;
  // With the error_code overload a path that can't be examined gives false instead of throwing, so
  // it counts as not installed too.
  if (!std::filesystem::is_regular_file(program, ec)) return CliNotInstalled{};
  const auto pin = parse_release_version(pinned_version);
  if (!pin) return CliVersionFailed{"app pin is not a semver: " + std::string(pinned_version)};
  auto spawned = platform::ChildProcess::spawn(program, {"--version"}, environment);
  if (!spawned) return CliVersionFailed{"could not run version check: " + spawned.error()};
  auto& child = **spawned;
  { auto in = child.take_stdin(); }
  // Standard error is drained and dropped, as if it went to the null device.
  platform::UniqueFd err = child.take_stderr();
  platform::UniqueFd out = child.take_stdout();
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + kVersionDeadline;
  while (out.valid() || err.valid()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is truncated to whole milliseconds, so less than one already counts as
    // expired. A poll that ran out sets no events and comes back round to this test.
    if (left.count() <= 0) {
      child.kill();
      child.wait();
      return CliVersionFailed{"version check timed out"};
    }
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};  // a closed end is -1: skipped
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const int error = errno;
      child.kill();
      child.wait();
      return CliVersionFailed{std::string("version check failed: ") + std::strerror(error)};
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a hang-up without data must reach read(), whose 0
      // closes the end and lets the loop finish.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      platform::UniqueFd& end = i == 0 ? out : err;
      char buffer[4096];
      const ssize_t n = ::read(end.get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {  // the end of that stream (a read error ends it the same way)
        end.reset();
        continue;
      }
      // Past the limit the bytes are read and dropped, so the program can't block on a full pipe.
      // With 4000 bytes held and 500 read, 96 are added.
      if (i == 0 && output.size() < kVersionOutputMax) {
        output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kVersionOutputMax - output.size()));
      }
    }
  }
  // Its output ended; the exit is awaited within what is left of the deadline.
  bool killed_late = false;
  std::mutex wait_mutex;
  std::condition_variable waited;
  bool reaped = false;
  // A program may close its outputs yet keep running, and the wait() below is given no time limit;
  // the kill from this thread is what ends it. killed_late is read after join(), so it needs no
  // lock there.
  std::thread watchdog([&] {
    std::unique_lock lock(wait_mutex);
    if (!waited.wait_until(lock, deadline, [&] { return reaped; })) {
      killed_late = true;
      child.kill();
    }
  });
  const platform::ChildExit exit = child.wait();
  {
    std::lock_guard lock(wait_mutex);
    // Set under the mutex so the watchdog can't miss it between testing the flag and going to
    // sleep.
    reaped = true;
  }
  waited.notify_all();
  watchdog.join();
  if (killed_late) return CliVersionFailed{"version check timed out"};
  if (!exit.exited_with(0)) return CliVersionFailed{"version check exited " + exit_wording(exit)};
  const std::string text = base::repair_utf8(output);
  const auto words = base::split_white_space(text);
  // The first word alone is parsed: "1.2.3 (x)" is read as 1.2.3.
  const auto version = words.empty() ? std::nullopt : parse_release_version(words.front());
  if (!version) return CliVersionFailed{"version output did not parse"};
  if (same_version(*version, *pin)) return CliVersionPinned{semver_text(*version)};
  return CliVersionMismatch{semver_text(*version)};
}

boost::asio::awaitable<CliVersionCheck> probe_claude_cli_version(std::filesystem::path program,
                                                                 std::string pinned_version,
                                                                 std::vector<std::string> environment) {
  // A named local: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto check = [program = std::move(program), pinned_version = std::move(pinned_version),
                environment = std::move(environment)] {
    return check_claude_cli_version(program, pinned_version, environment);
  };
  co_return co_await base::run_blocking(std::move(check));
}

}  // namespace corvanel::providers::connections
