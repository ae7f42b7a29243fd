/*
 * Tests the dated log file, from its name and rollover to the background thread that feeds it.
 * DailyLogFile runs on temporary folders with a clock moved by hand, so midnight can be crossed
 * without waiting. BackgroundWriter is tested with sinks held in memory, one of which blocks its
 * first write so that the queue fills in a known way. The last test joins the two through
 * open_log_writer and compares the file with what was queued.
 */
#include "logging/log_file.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <semaphore>
#include <set>
#include <sstream>
#include <vector>

namespace corvanel::logging {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

namespace fs = std::filesystem;
using namespace std::chrono;

// A clock the test moves by hand.
struct FakeClock {
  system_clock::time_point now;
  // The returned function keeps a pointer to this object, so a later set() is seen by a file
  // already open. The FakeClock must therefore outlive that file and stay where it is.
  UtcClock clock() {
    return [this] { return now; };
  }
  void set(sys_days day, system_clock::duration since_midnight = {}) { now = day + since_midnight; }
};

// A set, so that comparisons don't depend on the order in which the directory is listed.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string day_name(int d) { return log_file_name(2026y / 1 / d); }

TEST(LogFileName, IsThePrefixAndTheUtcDate) {
  EXPECT_EQ(log_file_name(2026y / 12 / 15), "corvanel.log.2026-12-15");
  EXPECT_EQ(log_file_name(2027y / 1 / 5), "corvanel.log.2027-01-05");
  EXPECT_EQ(log_file_day("corvanel.log.2026-12-15"), sys_days(2026y / 12 / 15));
  // "2026-1-015" and "+026-12-15" are as long as a real date, so a check of the length alone would
  // let them through.
  for (const char* other : {"corvanel.log", "corvanel.log.", "corvanel.log.2026-13-01", "corvanel.log.2026-02-30",
                            "corvanel.log.2026-1-015", "corvanel.log.2026-12-15.bak", "corvanel.log-2026-12-15",
                            "other.log.2026-12-15", "corvanel.log.+026-12-15"}) {
    EXPECT_FALSE(log_file_day(other)) << other;
  }
}

TEST(DailyLogFile, AppendsToTodaysFileAndCreatesPrivateFolders) {
  testing::TempDir dir;
  auto folder = dir / "data" / "deeper" / "logs";
  FakeClock clock;
  clock.set(2026y / 1 / 9, 23h);
  auto file = DailyLogFile::open(folder, clock.clock());
  ASSERT_TRUE(file) << file.error().message;
  (*file)->write("one\n");
  (*file)->write("two\n");
  (*file)->flush();
  EXPECT_EQ(read_file(folder / day_name(9)), "one\ntwo\n");
  // Every folder level that had to be created is checked, not only the last: the owner has full
  // access, group and others none.
  for (const auto& created : {dir / "data", dir / "data" / "deeper", folder}) {
    EXPECT_EQ(fs::status(created).permissions() & fs::perms::all, fs::perms::owner_all) << created;
  }

  // A second writer on the same day keeps what is there.
  file->reset();
  auto again = DailyLogFile::open(folder, clock.clock());
  ASSERT_TRUE(again);
  (*again)->write("three\n");
  (*again)->flush();
  EXPECT_EQ(read_file(folder / day_name(9)), "one\ntwo\nthree\n");
}

TEST(DailyLogFile, RollingOverAtMidnightKeepsSevenFiles) {
  testing::TempDir dir;
  fs::create_directory(dir / "logs");
  for (int d = 1; d <= 9; ++d) write_file(dir / "logs" / day_name(d), "old\n");
  // Names that resemble log files but carry no valid date, which the removal of old files must
  // leave alone.
  const std::set<std::string> unrelated = {"corvanel.log", "corvanel.log.2026-13-01", "corvanel.log.2025-12-31.bak",
                                           "notes.txt"};
  for (const auto& name : unrelated) write_file(dir / "logs" / name, "keep\n");

  FakeClock clock;
  clock.set(2026y / 1 / 9, 23h + 59min + 59s);
  auto file = DailyLogFile::open(dir / "logs", clock.clock());
  ASSERT_TRUE(file);
  EXPECT_EQ(names_in(dir / "logs").size(), 9 + unrelated.size()) << "starting removes nothing";
  (*file)->write("before midnight\n");

  // Two milliseconds short of nothing special: the clock is now just past midnight UTC, and the
  // next write has to notice the new day by itself.
  clock.set(2026y / 1 / 10, 1ms);
  (*file)->write("after midnight\n");
  (*file)->flush();

  auto expected = unrelated;
  // Days 4 to 10 make seven files including the new one, so days 1, 2 and 3 must be gone.
  for (int d = 4; d <= 10; ++d) expected.insert(day_name(d));
  EXPECT_EQ(names_in(dir / "logs"), expected);
  EXPECT_EQ(read_file(dir / "logs" / day_name(9)), "old\nbefore midnight\n");
  EXPECT_EQ(read_file(dir / "logs" / day_name(10)), "after midnight\n");

  // A clock that steps back does not roll over again.
  clock.set(2026y / 1 / 9, 12h);
  (*file)->write("stepped back\n");
  (*file)->flush();
  EXPECT_EQ(read_file(dir / "logs" / day_name(10)), "after midnight\nstepped back\n");
}

TEST(DailyLogFile, StartingOnANewDayAddsItsFileAndRemovesNone) {
  testing::TempDir dir;
  for (int d = 1; d <= 9; ++d) write_file(dir / day_name(d), "old\n");
  FakeClock clock;
  clock.set(2026y / 1 / 10);
  auto file = DailyLogFile::open(dir.path(), clock.clock());
  ASSERT_TRUE(file);
  (*file)->write("new\n");
  (*file)->flush();
  // Nine old files and the new one: the limit of seven is applied at a rollover, not on opening.
  EXPECT_EQ(names_in(dir.path()).size(), 10u);
  EXPECT_EQ(read_file(dir / day_name(10)), "new\n");
}

TEST(DailyLogFile, ReportsAFolderOrFileThatCannotBeMade) {
  testing::TempDir dir;
  write_file(dir / "plain", "not a folder");
  FakeClock clock;
  clock.set(2026y / 1 / 9);

  auto under_file = DailyLogFile::open(dir / "plain" / "logs", clock.clock());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().code, std::errc::not_a_directory);
  EXPECT_EQ(under_file.error().message, "Not a directory");

  // Here the log folder's own path is a plain file, where the case above had one as its parent.
  EXPECT_FALSE(DailyLogFile::open(dir / "plain", clock.clock()));

  fs::create_directories(dir / "logs" / day_name(9));  // a folder where today's file belongs
  auto blocked = DailyLogFile::open(dir / "logs", clock.clock());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "could not open corvanel.log.2026-01-09: Is a directory");
}

// Records lines; the first write waits until the test lets it go.
class GatedSink : public LineSink {
 public:
  void write(std::string_view line) override {
    if (first_) {
      // Cleared before the signal because a promise can be set only once; a second set_value would
      // throw.
      first_ = false;
      entered_.set_value();
      // Waits before taking the mutex, so a blocked write doesn't hold the lock.
      gate_.acquire();
    }
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
  }

  std::promise<void> entered_;
  std::binary_semaphore gate_{0};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  int flushes_ = 0;

 private:
  bool first_ = true;
};

TEST(BackgroundWriter, DropsLinesWhenTheQueueIsFullInsteadOfWaiting) {
  auto sink = std::make_unique<GatedSink>();
  // The pointer and the future are taken before the sink is moved into the writer, which owns it
  // from then on.
  auto* gated = sink.get();
  auto entered = gated->entered_.get_future();
  BackgroundWriter writer(std::move(sink), 3);

  ASSERT_TRUE(writer.try_write("1"));
  entered.wait();  // the writer thread holds line 1 and is stuck in the sink
  EXPECT_TRUE(writer.try_write("2"));
  EXPECT_TRUE(writer.try_write("3"));
  EXPECT_TRUE(writer.try_write("4"));
  EXPECT_FALSE(writer.try_write("5"));
  EXPECT_FALSE(writer.try_write("6"));

  // The gate opens before stop(), which has to get the queued lines written and could not while
  // the sink is blocked.
  gated->gate_.release();
  writer.stop();
  EXPECT_EQ(gated->lines_, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_GE(gated->flushes_, 1);
  EXPECT_FALSE(writer.try_write("after stop"));
}

// Records lines.
class RecordingSink : public LineSink {
 public:
  // Takes no lock, so the tests read lines only before the writer starts or after it has stopped.
  void write(std::string_view line) override { lines.emplace_back(line); }
  void flush() override {}
  std::vector<std::string> lines;
};

TEST(BackgroundWriter, AWriterStartedLaterWritesTheLinesFromBeforeItsStartFirstAndInOrder) {
  auto sink = std::make_unique<RecordingSink>();
  auto* recorded = sink.get();
  BackgroundWriter writer(std::move(sink), kLogQueueLines, WriterStart::on_start);
  EXPECT_TRUE(writer.try_write("1"));
  EXPECT_TRUE(writer.try_write("2"));
  EXPECT_TRUE(recorded->lines.empty());  // no thread yet
  writer.start();
  // A second start must change nothing: each line is still expected once and in order.
  writer.start();
  EXPECT_TRUE(writer.try_write("3"));
  writer.stop();
  EXPECT_EQ(recorded->lines, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(BackgroundWriter, AWriterStoppedBeforeItsStartStillWritesWhatWasQueued) {
  auto sink = std::make_unique<RecordingSink>();
  auto* recorded = sink.get();
  BackgroundWriter writer(std::move(sink), 2, WriterStart::on_start);
  EXPECT_TRUE(writer.try_write("a"));
  EXPECT_TRUE(writer.try_write("b"));
  EXPECT_FALSE(writer.try_write("c"));  // the queue's bound holds before the start too
  writer.stop();
  EXPECT_EQ(recorded->lines, (std::vector<std::string>{"a", "b"}));
  writer.start();  // after the stop: nothing
  EXPECT_FALSE(writer.try_write("late"));
  EXPECT_EQ(recorded->lines.size(), 2u);
}

TEST(BackgroundWriter, DefaultQueueHolds128000Lines) {
  auto sink = std::make_unique<GatedSink>();
  auto* gated = sink.get();
  auto entered = gated->entered_.get_future();
  BackgroundWriter writer(std::move(sink));  // the default capacity

  ASSERT_TRUE(writer.try_write("held"));
  entered.wait();  // the writer thread holds this line, so the queue fills up behind it
  std::size_t queued = 0;
  while (queued <= 200'000 && writer.try_write("x")) ++queued;
  // The limit of 200'000 in the loop above ends it even if the queue never refuses a line.
  EXPECT_EQ(queued, 128'000u);

  gated->gate_.release();
  writer.stop();
  // One more than the queue holds, for the line that the thread had already taken out.
  EXPECT_EQ(gated->lines_.size(), 128'001u);
}

TEST(OpenLogWriter, StopWritesEveryQueuedLineToTheFile) {
  testing::TempDir dir;
  FakeClock clock;
  clock.set(2026y / 3 / 1);
  auto writer = open_log_writer(dir / "logs", clock.clock());
  ASSERT_TRUE(writer) << writer.error().message;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    auto line = "line " + std::to_string(i) + "\n";
    // A thousand lines are far below the default capacity of 128,000, so none may be refused
    // however slowly the thread writes.
    ASSERT_TRUE((*writer)->try_write(line));
    expected += line;
  }
  (*writer)->stop();
  EXPECT_EQ(read_file(dir / "logs" / "corvanel.log.2026-03-01"), expected);
}

}  // namespace
}  // namespace corvanel::logging
