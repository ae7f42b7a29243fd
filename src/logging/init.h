#pragma once
// Log set-up, once per process: the event filter from the environment (CORVANEL_LOG, then
// SPDLOG_LEVEL, else "info"), the daily log file in the log folder behind its writer thread,
// and one console stream. Every corvanel::log call after it goes to those destinations.
//
//   auto guard = logging::init_logging(data_dir / "logs", logging::Console::on);
//   ...
//   guard.release();  // after the runtime has stopped: flushes the log file
#include "logging/log_file.h"
#include "logging/sinks.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace corvanel::logging {

// Keeps the log file's writer thread; releasing it (or destroying it) writes the queued lines
// and stops the thread. Later events reach the console only.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<BackgroundWriter> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  ~LogGuard() { release(); }

  void release();
  // Starts the writer thread of a set-up that put it off (WriterStart::on_start). Idempotent.
  void start_writer();

 private:
  std::shared_ptr<BackgroundWriter> writer_;
};

// Never fails: a log folder that cannot be made or opened leaves the console alone, and the
// first event is a warning naming the folder and the cause. Without a folder only the console
// is written. A second call in the same process installs nothing and answers an empty guard.
// With WriterStart::on_start the file is opened here but its writer thread waits for the
// guard's start_writer() (or release()); the lines logged until then wait in its queue.
LogGuard init_logging(const std::optional<std::filesystem::path>& log_folder, Console console,
                      WriterStart writer_start = WriterStart::at_once);

}  // namespace corvanel::logging
