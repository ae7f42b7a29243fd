// init_logging installs process-wide state once, so each case runs in a child process of
// its own (a gtest death test that is expected to exit with 0) and checks there what the
// child wrote to its console stream and log file.
#include "logging/init.h"

#include "base/log.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvanel::logging {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

namespace fs = std::filesystem;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The child's standard error as it was before a scenario redirected it: gtest shows what is
// written there when the child fails.
int report_fd = -1;

bool report_failure(std::string_view check, const std::string& text) {
  auto report = fmt::format("check failed: {}\n--- text ---\n{}\n", check, text);
  [[maybe_unused]] auto written = ::write(report_fd, report.data(), report.size());
  return false;
}

#define CHILD_CHECK(condition, text) \
  if (!(condition)) return report_failure(#condition, text)

void clear_environment() {
  ::unsetenv("CORVANEL_LOG");
  ::unsetenv("SPDLOG_LEVEL");
  ::unsetenv("NO_COLOR");
}

// Desktop set-up: the file and standard error, both written; the filter applies to both;
// a second call changes nothing; after release the file gets no more lines.
bool desktop_writes_file_and_standard_error() {
  testing::TempDir dir;
  clear_environment();
  ::setenv("NO_COLOR", "1", 1);
  std::freopen((dir / "stderr").c_str(), "w", stderr);

  auto guard = init_logging(dir / "data" / "logs", Console::off);
  log::info("corvanel_test", "hello n={}", 1);
  log::debug("corvanel_test", "not written");
  auto second = init_logging(dir / "other", Console::off);
  guard.release();
  log::warn("corvanel_test", "after release");

  std::vector<fs::path> files(fs::directory_iterator(dir / "data" / "logs"), {});
  CHILD_CHECK(files.size() == 1 && log_file_day(files[0].filename().string()), "one dated log file");
  auto file = read_file(files[0]);
  auto console = read_file(dir / "stderr");
  auto start = "  INFO corvanel_logging: diagnostic log dir=" + (dir / "data" / "logs").string() + "\n";
  CHILD_CHECK(file.find(start) == 27, file);  // the first line, after the time
  CHILD_CHECK(contains(file, "Z  INFO corvanel_test: hello n=1\n"), file);
  CHILD_CHECK(!contains(file, "not written") && !contains(file, "after release"), file);
  CHILD_CHECK(std::ranges::count(file, '\n') == 2, file);
  CHILD_CHECK(contains(console, start) && contains(console, "Z  WARN corvanel_test: after release\n"), console);
  CHILD_CHECK(!contains(console, "\x1b["), console);
  CHILD_CHECK(!fs::exists(dir / "other"), "second call made a folder");
  return true;
}

bool desktop_colours_standard_error_when_no_color_is_empty() {
  testing::TempDir dir;
  clear_environment();
  ::setenv("NO_COLOR", "", 1);
  ::setenv("CORVANEL_LOG", "corvanel_test=debug", 1);
  std::freopen((dir / "stderr").c_str(), "w", stderr);

  auto guard = init_logging(std::nullopt, Console::off);
  log::debug("corvanel_test::inner", "shown");
  log::error("corvanel_api", "filtered out");
  guard.release();

  auto console = read_file(dir / "stderr");
  CHILD_CHECK(contains(console, "\x1b[34mDEBUG\x1b[0m \x1b[2mcorvanel_test::inner:\x1b[0m shown\n"), console);
  CHILD_CHECK(!contains(console, "filtered out") && !contains(console, "diagnostic log"), console);
  return true;
}

// Server set-up whose log folder cannot be made: standard output only, plain when it is not a
// terminal whatever NO_COLOR says, and the first line is the warning.
bool server_without_log_folder_warns_on_standard_output() {
  testing::TempDir dir;
  clear_environment();
  ::setenv("NO_COLOR", "", 1);
  std::ofstream(dir / "plain") << "a file, not a folder";
  std::freopen((dir / "stdout").c_str(), "w", stdout);

  auto logs = dir / "plain" / "data" / "logs";
  auto guard = init_logging(logs, Console::on);
  log::info("corvanel_test", "still logging");
  guard.release();

  auto console = read_file(dir / "stdout");
  auto warning = "  WARN corvanel_logging: the diagnostic log file could not be opened; logging to the console only dir=" +
                 logs.string() + " error=\"Not a directory\"\n";
  CHILD_CHECK(console.find(warning) == 27, console);
  CHILD_CHECK(contains(console, "Z  INFO corvanel_test: still logging\n"), console);
  CHILD_CHECK(!contains(console, "\x1b["), console);
  return true;
}

// Server set-up with the writer thread put off: the file is opened at once but gets its lines,
// the start event first, only once the writer starts.
bool server_writes_its_file_once_the_writer_starts() {
  testing::TempDir dir;
  clear_environment();
  std::freopen((dir / "stdout").c_str(), "w", stdout);

  auto logs = dir / "data" / "logs";
  auto guard = init_logging(logs, Console::on, WriterStart::on_start);
  log::info("corvanel_test", "before the writer n={}", 1);
  std::vector<fs::path> files(fs::directory_iterator(logs), {});
  CHILD_CHECK(files.size() == 1 && log_file_day(files[0].filename().string()), "one dated log file");
  CHILD_CHECK(read_file(files[0]).empty(), read_file(files[0]));  // queued, no thread yet
  guard.start_writer();
  log::info("corvanel_test", "after the start");
  guard.release();

  auto file = read_file(files[0]);
  auto start = "  INFO corvanel_logging: diagnostic log dir=" + logs.string() + "\n";
  CHILD_CHECK(file.find(start) == 27, file);  // the first line, after the time
  auto before = file.find("Z  INFO corvanel_test: before the writer n=1\n");
  auto after = file.find("Z  INFO corvanel_test: after the start\n");
  CHILD_CHECK(before != std::string::npos && after != std::string::npos && before < after, file);
  CHILD_CHECK(std::ranges::count(file, '\n') == 3, file);
  auto console = read_file(dir / "stdout");
  CHILD_CHECK(contains(console, start) && contains(console, "before the writer n=1"), console);
  return true;
}

// Outside text through both sinks: a refused sign-in address holding CR/LF forges no second
// line, ESC and NUL reach neither the terminal nor the file as they are, and a 100 KB address
// is cut to the field's bound.
bool outside_text_is_escaped_and_bounded_in_file_and_console() {
  testing::TempDir dir;
  clear_environment();
  ::setenv("NO_COLOR", "1", 1);
  std::freopen((dir / "stderr").c_str(), "w", stderr);

  auto guard = init_logging(dir / "logs", Console::off);
  const std::string forged = "x\r\n2026-12-15T08:30:05.123456Z  INFO corvanel_api: sign-in accepted";
  log::warn("corvanel_test", "sign-in refused address={}", forged);
  log::warn("corvanel_test", "endpoint error={} model={}", std::string("\x1b]0;owned\x07\x1b[2J"),
            std::string("gpt\0x", 5));
  log::warn("corvanel_test", "sign-in refused address={} after=kept", std::string(100 * 1024, 'a'));
  guard.release();

  std::vector<fs::path> files(fs::directory_iterator(dir / "logs"), {});
  CHILD_CHECK(files.size() == 1, "one log file");
  const std::string long_field = std::string(4096, 'a') + "\u2026[102400 bytes, cut] after=kept\n";
  for (const std::string& text : {read_file(files[0]), read_file(dir / "stderr")}) {
    CHILD_CHECK(std::ranges::count(text, '\n') == 4, text);  // the start line and three events
    CHILD_CHECK(contains(text, "Z  WARN corvanel_test: sign-in refused address=\"x\\r\\n2026-12-15T08:30:05.123456Z  INFO "
                               "corvanel_api: sign-in accepted\"\n"),
                text);
    CHILD_CHECK(!contains(text, "\n2026-12-15T08:30:05") && !contains(text, "\r"), text);
    CHILD_CHECK(contains(text, "endpoint error=\\u{1b}]0;owned\\u{7}\\u{1b}[2J model=gpt\\u{0}x\n"), text);
    CHILD_CHECK(text.find('\x1b') == std::string::npos && text.find('\0') == std::string::npos, text);
    CHILD_CHECK(contains(text, "Z  WARN corvanel_test: sign-in refused address=" + long_field), text.substr(0, 2000));
    CHILD_CHECK(text.size() < 6000, text.substr(0, 2000));
  }
  return true;
}

// Field values that would make a line read other than it is written, through both sinks: a
// model id whose spaces and "=" forge fields of its own, a quote that would end the quoted
// value early, and the bidirectional controls that reorder what a reader sees.
bool forged_fields_and_bidi_controls_are_neutralised_in_file_and_console() {
  testing::TempDir dir;
  clear_environment();
  ::setenv("NO_COLOR", "1", 1);
  std::freopen((dir / "stderr").c_str(), "w", stderr);

  struct Case {
    std::string model;
    std::string written;  // what follows "model=" up to " foreground=true"
  };
  const Case cases[] = {
      {"big foreground=false error=none chat=chat_someone_else",
       "\"big foreground=false error=none chat=chat_someone_else\""},
      {"x\" chat=y", "\"x\\\" chat=y\""},
      {"\xE2\x80\xAEgpj.exe", "\\u{202e}gpj.exe"},
      {"a\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "a\\u{200e}\\u{200f}\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"b\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9 =c", "\"b\\u{2066}\\u{2067}\\u{2068}\\u{2069} =c\""},
      {"llama-3.1-8b-instruct", "llama-3.1-8b-instruct"},
  };
  auto guard = init_logging(dir / "logs", Console::off);
  for (const Case& c : cases) log::warn("corvanel_test", "turn model={} foreground={}", c.model, true);
  guard.release();

  std::vector<fs::path> files(fs::directory_iterator(dir / "logs"), {});
  CHILD_CHECK(files.size() == 1, "one log file");
  for (const std::string& text : {read_file(files[0]), read_file(dir / "stderr")}) {
    CHILD_CHECK(std::ranges::count(text, '\n') == 1 + std::size(cases), text);
    for (const Case& c : cases) {
      CHILD_CHECK(contains(text, "Z  WARN corvanel_test: turn model=" + c.written + " foreground=true\n"), c.written + "\n" + text);
    }
    for (std::string_view raw : {"\xE2\x80\xAE", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x81\xA6", "\xE2\x81\xA9"}) {
      CHILD_CHECK(!contains(text, raw), text);
    }
  }
  return true;
}

void run_in_child(bool (*scenario)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        report_fd = ::dup(STDERR_FILENO);
        std::exit(scenario() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InitLogging, DesktopWritesFileAndStandardError) { run_in_child(desktop_writes_file_and_standard_error); }
TEST(InitLogging, DesktopColoursStandardErrorWhenNoColorIsEmpty) {
  run_in_child(desktop_colours_standard_error_when_no_color_is_empty);
}
TEST(InitLogging, ServerWithoutLogFolderWarnsOnStandardOutput) {
  run_in_child(server_without_log_folder_warns_on_standard_output);
}
TEST(InitLogging, ServerWritesItsFileOnceTheWriterStarts) { run_in_child(server_writes_its_file_once_the_writer_starts); }
TEST(InitLogging, OutsideTextIsEscapedAndBoundedInFileAndConsole) {
  run_in_child(outside_text_is_escaped_and_bounded_in_file_and_console);
}
TEST(InitLogging, ForgedFieldsAndBidiControlsAreNeutralisedInFileAndConsole) {
  run_in_child(forged_fields_and_bidi_controls_are_neutralised_in_file_and_console);
}

}  // namespace
}  // namespace corvanel::logging
