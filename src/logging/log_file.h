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

// When a writer's thread starts: with the writer, or at its start() (or stop()), so that a
// program whose first moments count (the server until its banner) does not wait for a thread
// before it can log; lines queued meanwhile are written first, in order.
enum class WriterStart { at_once, on_start };

class BackgroundWriter {
 public:
  explicit BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = kLogQueueLines,
                            WriterStart start = WriterStart::at_once);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues the line; false (and the line is dropped) when the queue is full or stopped.
  bool try_write(std::string line);
  // Starts the thread of a writer made with WriterStart::on_start. Idempotent; does nothing
  // after stop().
  void start();
  // Writes what is queued, flushes and ends the thread (started first if it never was).
  // Later lines are dropped. Idempotent.
  void stop();

 private:
  void start_locked();
  void run();

  std::unique_ptr<LineSink> sink_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
};

// Today's log file in `folder` behind a background writer; stop() it to flush at exit.
std::expected<std::shared_ptr<BackgroundWriter>, LogError> open_log_writer(const std::filesystem::path& folder,
                                                                           UtcClock clock = {},
                                                                           WriterStart start = WriterStart::at_once);

}  // namespace corvanel::logging
