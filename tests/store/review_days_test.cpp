/*
 * Checks the conversions between UTC milliseconds, local day numbers and local midnights, first
 * with hand-worked instants in simple zones, then for every day from 1990 to 2037 against Python's
 * zoneinfo. For the second part a Python process and one forked child per zone print lines in the
 * same format, and the parent compares them one by one. The script and zone_lines must therefore
 * agree on fields, order and spacing, and kZones sets the order of zones for both sides.
 */
#include "store/review/days.h"

#include "base/ids.h"
#include "support/temp_dir.h"
#include "support/skip_unless_ci.h"
#include "support/timestamps.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvanel::store::review {
namespace {

using testing::ms_at;

// Days are counted from 1970-01-01, which is 0. An invalid date makes value() throw, so a mistyped
// date cannot pass as some other day.
std::int64_t day_of(std::string_view date) { return base::parse_civil_date(date).value(); }

constexpr std::int64_t kHourMs = 3'600'000;

// A zone whose offset steps from `before` to `after` at the instant `at`.
class SteppingZone final : public ZoneSource {
 public:
  SteppingZone(std::int64_t at, std::int64_t before, std::int64_t after) : at_(at), before_(before), after_(after) {}
  // The instant `at` itself already has the new offset; the millisecond before it is the last with
  // the old one.
  std::int64_t utc_offset_ms(std::int64_t utc_ms) const override { return utc_ms < at_ ? before_ : after_; }

 private:
  std::int64_t at_, before_, after_;
};

TEST(ReviewDays, LocalDaysMidnightsAndShortDates) {
  const FixedOffsetZone plus_one(kHourMs), minus_five(-5 * kHourMs), utc(0);
  // 23:30Z plus one hour is 00:30 on March 5, so the local day is one ahead of the UTC day.
  EXPECT_EQ(local_day_number(plus_one, ms_at("2024-03-04T23:30:00Z")), day_of("2024-03-05"));
  EXPECT_EQ(format_short_date(ms_at("2024-03-04T23:30:00Z"), plus_one), "Mar 5");
  EXPECT_EQ(local_midnight_ms(minus_five, day_of("2024-03-05")), ms_at("2024-03-05T05:00:00Z"));
  // The division must round down: one millisecond before the epoch is day -1, where truncation
  // toward zero would give 0.
  EXPECT_EQ(local_day_number(utc, -1), -1);
  EXPECT_EQ(local_day_number(utc, 0), 0);
  EXPECT_EQ(format_short_date(ms_at("2024-12-31T12:00:00Z"), utc), "Dec 31");
  EXPECT_EQ(format_short_date(-5, utc), "Jan 1");  // before 1970: shown as the epoch's day
  EXPECT_EQ(format_iso_ms(-5), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_iso_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_iso_ms(ms_at("2024-02-29T10:00:00.5Z")), "2024-02-29T10:00:00.500Z");
}

TEST(ReviewDays, TimestampAndDateTexts) {
  // Fraction digits are decimal places cut to milliseconds: .5 is 500, .05 is 50 and .123456 is
  // 123. Second 60 is accepted and runs into the next minute, while hour 24, numeric offsets,
  // lower-case letters and times before 1970 are refused. Outer white space is ignored here, but
  // not by the date parser below.
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2024-02-29T10:00:00Z", 1709200800000},
      {"2023-02-29T10:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"1969-12-31T23:59:59.999Z", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:60Z", 1704067260000},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00.5xZ", std::nullopt},
      {"2024-01-01T00:00:00.5Z", 1704067200500},
      {"2024-01-01T00:00:00.05Z", 1704067200050},
      {"2024-01-01T00:00:00.123456Z", 1704067200123},
      {"  2024-01-01T00:00:00.5Z \n", 1704067200500},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T10:00Z", std::nullopt},
      {"2024-01-01T10:00:00+02:00", std::nullopt},
      {"2024-01-01t10:00:00Z", std::nullopt},
      {"2024-01-01T10:00:00z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::parse_iso_timestamp_ms(c.text), c.ms) << c.text;
  EXPECT_EQ(base::parse_civil_date("1970-01-01"), 0);
  EXPECT_FALSE(base::parse_civil_date(" 2024-01-01"));
  EXPECT_FALSE(base::parse_civil_date("2024-04-31"));
  EXPECT_EQ(base::parse_civil_date("2024-02-29"), day_of("2024-03-01") - 1);
}

// Where the clocks jump forward at midnight, the day begins when they jump, not at 23:00 of the
// day before.
TEST(ReviewDays, ASkippedMidnightGivesTheMomentTheDayBegins) {
  // Atlantic/Azores, 2024-03-31: 00:00 at UTC-1 becomes 01:00 at UTC+0 (01:00Z).
  const SteppingZone azores(ms_at("2024-03-31T01:00:00Z"), -kHourMs, 0);
  // At the new offset midnight would be 00:00Z, but the clock then still reads 23:00 on March 30.
  // The day begins at the jump, 01:00Z.
  EXPECT_EQ(local_midnight_ms(azores, day_of("2024-03-31")), ms_at("2024-03-31T01:00:00Z"));
  EXPECT_EQ(local_midnight_ms(azores, day_of("2024-04-01")), ms_at("2024-04-01T00:00:00Z"));
  EXPECT_EQ(local_midnight_ms(azores, day_of("2024-03-30")), ms_at("2024-03-30T01:00:00Z"));
  // America/Santiago, 2024-09-08: 00:00 at UTC-4 becomes 01:00 at UTC-3 (04:00Z).
  const SteppingZone santiago(ms_at("2024-09-08T04:00:00Z"), -4 * kHourMs, -3 * kHourMs);
  // Midnight at UTC-3 would be 03:00Z, when the clock still reads 23:00 on September 7.
  EXPECT_EQ(local_midnight_ms(santiago, day_of("2024-09-08")), ms_at("2024-09-08T04:00:00Z"));
  EXPECT_EQ(local_day_number(santiago, ms_at("2024-09-08T04:00:00Z")), day_of("2024-09-08"));
  // Clocks set back across midnight (Asia/Tehran, 2022-09-22: 00:00 at +4:30 becomes 23:00 at
  // +3:30): midnight comes twice, and the later one starts the day.
  const SteppingZone tehran(ms_at("2022-09-21T19:30:00Z"), 270 * 60'000, 210 * 60'000);
  // 00:00 at +3:30 is 20:30Z on the day before; at 19:30Z the clock has just gone back to 23:00.
  EXPECT_EQ(local_midnight_ms(tehran, day_of("2022-09-22")), ms_at("2022-09-21T20:30:00Z"));
}

// --- the real peer: Python's zoneinfo over the host's own rules ---

constexpr const char* kZones[] = {"Europe/London",      "Atlantic/Azores", "America/Santiago", "Australia/Lord_Howe",
                                  "Asia/Kathmandu",     "Asia/Tehran",     "Pacific/Apia"};

// For every local day of 1990 to 2037: the day, its first instant, the local days of that
// instant, of the millisecond before and of noon UTC, and the short dates of noon and midnight.
constexpr const char* kZonePeerScript = R"PY(
import sys
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
EPOCH_DAY = date(1970, 1, 1).toordinal()
MS = timedelta(milliseconds=1)
def utc_ms(aware): return (aware - EPOCH) // MS
def local(ms, zone): return (EPOCH + timedelta(milliseconds=ms)).astimezone(zone)
def first_instant(day, zone):
    naive = datetime.fromordinal(day + EPOCH_DAY)
    early, late = naive.replace(tzinfo=zone, fold=0), naive.replace(tzinfo=zone, fold=1)
    if early.utcoffset() == late.utcoffset():
        return utc_ms(early)  # the usual day: one midnight
    early, late = utc_ms(early), utc_ms(late)
    exists = [u for u in (early, late) if local(u, zone).replace(tzinfo=None) == naive]
    if exists:
        return max(exists)  # a midnight that comes twice: the later one
    lo, hi = min(early, late) // 1000, max(early, late) // 1000  # skipped: when the clocks jump
    before = local(lo * 1000, zone).utcoffset()
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if local(mid * 1000, zone).utcoffset() == before: lo = mid
        else: hi = mid
    return hi * 1000
def described(ms, zone):
    d = local(ms, zone)
    return d.date().toordinal() - EPOCH_DAY, "%s_%d" % (MONTHS[d.month - 1], d.day)
first, last = date(1990, 1, 1).toordinal() - EPOCH_DAY, date(2037, 12, 31).toordinal() - EPOCH_DAY
out = []
for name in sys.argv[1:]:
    zone = ZoneInfo(name)
    out.append("zone " + name)
    for day in range(first, last + 1):
        m = first_instant(day, zone)
        m_day, m_short = described(m, zone)
        noon_day, noon_short = described(day * 86400000 + 43200000, zone)
        out.append("%d %d %d %d %d %s %s" % (day, m, m_day, described(m - 1, zone)[0], noon_day, noon_short, m_short))
print("\n".join(out))
)PY";

// Writes one zone's answers in the format the script prints, so a change to either needs the same
// change in the other.
std::string zone_lines(const ZoneSource& zone, std::string_view name) {
  const std::int64_t first = day_of("1990-01-01"), last = day_of("2037-12-31");
  std::string out = "zone " + std::string(name) + "\n";
  // Fields are separated by spaces, so "Mar 5" is written "Mar_5", as in the script.
  auto underscored = [](std::string text) {
    std::ranges::replace(text, ' ', '_');
    return text;
  };
  for (std::int64_t day = first; day <= last; ++day) {
    const std::int64_t m = local_midnight_ms(zone, day);
    // This is noon UTC, not local noon. At UTC+13 it is already 01:00 on the next local day.
    const std::int64_t noon = day * kDayMs + 12 * kHourMs;
    // The day of m is printed, not assumed to equal `day`: Pacific/Apia skipped 30 December 2011
    // entirely, so no instant falls on that local day.
    out += std::to_string(day) + " " + std::to_string(m) + " " + std::to_string(local_day_number(zone, m)) + " " +
           std::to_string(local_day_number(zone, m - 1)) + " " + std::to_string(local_day_number(zone, noon)) + " " +
           underscored(format_short_date(noon, zone)) + " " + underscored(format_short_date(m, zone)) + "\n";
  }
  return out;
}

// A child process working out HostZone's answers with TZ set to `name`, so that this
// process's zone never changes; collect its text with collect_zone_child.
struct ZoneChild {
  pid_t pid = -1;
  int fd = -1;
};

ZoneChild start_zone_child(const char* name) {
  int fds[2];
  // The default pid of -1 tells collect_zone_child that there is nothing to read or wait for.
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::setenv("TZ", name, 1);
    ::tzset();
    const std::string text = zone_lines(HostZone(), name);
    std::size_t done = 0;
    // A pipe may take fewer bytes than offered, so writing resumes at `done`. The text for 17532
    // days far exceeds a usual pipe buffer, and the child blocks here until the parent reads.
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      // _exit skips the exit handlers and stdio buffers inherited from the test process, which
      // would otherwise run or be flushed a second time in the child.
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end is closed before the next fork, so no later child inherits it.
  // Otherwise the reader would not see end of file until those children had ended too.
  return {child, fds[0]};
}

std::string collect_zone_child(const ZoneChild& child) {
  if (child.pid <= 0) return "no child";
  std::string text;
  char buffer[65536];
  // Reads to the end before waiting: a child blocked on a full pipe cannot exit, so waiting first
  // would hang both processes.
  for (ssize_t n; (n = ::read(child.fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(child.fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // Partial output of a failed child is replaced by one short line, which then breaks the line
  // count in the comparison.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

// Returns what the command prints on standard output. `status` is the raw wait status, 0 only for
// a normal exit with code 0, or -1 if the command could not be started.
std::string run_command(const std::string& command, int& status) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return text;
  }
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  status = ::pclose(pipe);
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline, and a final newline adds no empty line, so both sides count alike.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ReviewDaysPeer, HostZoneAgreesWithPythonZoneinfoEveryDayFrom1990To2037) {
  int status = 0;
  // A missing python3 and a missing zoneinfo module both give a nonzero status.
  run_command("python3 -c 'import zoneinfo' 2>/dev/null", status);
  if (status != 0) CORVANEL_SKIP_UNLESS_CI("python3 with zoneinfo is not installed (scripts/deps installs it)");

  corvanel::testing::TempDir dir;
  const auto script = dir / "zones.py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python opens it.
  std::ofstream(script) << kZonePeerScript;
  std::string command = "python3 '" + script.string() + "'";
  for (const char* zone : kZones) command += std::string(" ") + zone;
  // Python works out its answers while the children work out ours.
  FILE* python = ::popen((command + " 2>&1").c_str(), "r");
  ASSERT_NE(python, nullptr);
  std::vector<ZoneChild> children;
  for (const char* zone : kZones) children.push_back(start_zone_child(zone));
  std::vector<std::string> actual;
  // Children are read in kZones order, the order Python got as arguments, so the two lists line up
  // whichever process finishes first.
  for (const ZoneChild& child : children) {
    // lines_of returns a new vector that lives as long as the loop, so its lines can be moved out.
    for (std::string& line : lines_of(collect_zone_child(child))) actual.push_back(std::move(line));
  }
  std::string python_text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, python)) > 0;) python_text.append(buffer, n);
  status = ::pclose(python);
  const std::vector<std::string> expected = lines_of(python_text);
  // Python's error output is merged into its text, so on failure the last line is normally the
  // exception message.
  ASSERT_EQ(status, 0) << (expected.empty() ? "" : expected.back());

  // Stops here on unequal counts, because the loop indexes both lists with one counter.
  ASSERT_EQ(actual.size(), expected.size());
  // One wrong rule can repeat over thousands of days, so reporting ends after ten differences.
  int reported = 0;
  std::string zone;
  for (std::size_t i = 0; i < actual.size() && reported < 10; ++i) {
    // Day lines do not name their zone, so the latest heading is kept for the failure message.
    if (expected[i].starts_with("zone ")) zone = expected[i];
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << zone << "\n  python: " << expected[i] << "\n  ours:   " << actual[i];
      ++reported;
    }
  }
}

}  // namespace
}  // namespace corvanel::store::review
