#pragma once
// The diagnostic log file: one file per UTC day in the log folder, named
// "corvanel.log.<year>-<month>-<day>", appended to and never truncated. The first line
// written after UTC midnight starts the next day's file; before opening it the oldest dated
// files are removed so that, with the new one, at most seven remain. Opening on start removes
// nothing.
//
// Lines reach the file through a BackgroundWriter: the caller hands over a finished line and
// one writer thread writes it; when its queue is full the line is dropped, so logging never
// waits for the disk.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace corvanel::logging {

// A failure to set up the log file: the operating system's code and a text for people.
struct LogError {
  std::error_code code;
  std::string message;
};

using UtcClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kLogFilePrefix = "corvanel.log";
inline constexpr std::size_t kMaxLogFiles = 7;
inline constexpr std::size_t kLogQueueLines = 128'000;

// "corvanel.log.2026-12-15" for that day.
std::string log_file_name(std::chrono::sys_days day);
// The day a log file's name stands for; nullopt for any other name.
std::optional<std::chrono::sys_days> log_file_day(std::string_view name);

// Where a writer thread puts lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(std::string_view line) = 0;
  virtual void flush() = 0;
};

class DailyLogFile final : public LineSink {
 public:
  // Creates the folder (and missing parents, 0700) and opens today's file.
  static std::expected<std::unique_ptr<DailyLogFile>, LogError> open(const std::filesystem::path& folder,
                                                                     UtcClock clock);
  ~DailyLogFile() override;
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Write failures are not reported; a day whose file cannot be opened stays in the old file.
  void write(std::string_view line) override;
  void flush() override;

 private:
  DailyLogFile(std::filesystem::path folder, UtcClock clock, std::chrono::sys_days day, std::FILE* file);
  void roll_over(std::chrono::sys_days day);

  std::filesystem::path folder_;
  UtcClock clock_;
  std::chrono::sys_days day_;
  std::FILE* file_;
};

// Opens a writer's sink on its thread; called once when that thread starts.
using LineSinkOpener = std::function<std::expected<std::unique_ptr<LineSink>, LogError>()>;
// Told on the writer's thread how the open went: nothing, or why it failed.
using OpenReport = std::function<void(const std::optional<LogError>& failure)>;

class BackgroundWriter {
 public:
  explicit BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = kLogQueueLines);
  // A writer whose thread starts only at start() (or stop()) and first opens its sink, so that
  // a program logs from its first line without waiting for the file: lines queued meanwhile
  // are written once it is open, in order. When the open fails every line is dropped.
  BackgroundWriter(LineSinkOpener open, OpenReport report, std::size_t capacity = kLogQueueLines);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues the line; false (and the line is dropped) when the queue is full or stopped.
  bool try_write(std::string line);
  // Starts the thread of a writer made with an opener. Idempotent; does nothing after stop().
  void start();
  // Writes what is queued, flushes and ends the thread (started first if it never was).
  // Later lines are dropped. Idempotent.
  void stop();

 private:
  void start_locked();
  void run();

  std::unique_ptr<LineSink> sink_;
  LineSinkOpener open_;
  OpenReport report_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool started_ = false;
  bool reporting_ = false;  // the opened writer's report runs
  std::thread thread_;
};

// Today's log file in `folder` (DailyLogFile::open with `clock`) as a writer's opener.
LineSinkOpener log_file_opener(const std::filesystem::path& folder, UtcClock clock = {});

// Today's log file in `folder` behind a background writer; stop() it to flush at exit.
std::expected<std::shared_ptr<BackgroundWriter>, LogError> open_log_writer(const std::filesystem::path& folder,
                                                                           UtcClock clock = {});

}  // namespace corvanel::logging
