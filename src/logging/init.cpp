/*
 * Sets up logging once per process: it opens the optional log file, collects the sinks, and
 * installs a factory that builds one spdlog logger per target. These loggers share the same sinks
 * and differ in the level the filter gives their target. The guard handed back shares the
 * background writer with the file sink, so stopping it through the guard ends file output while
 * the sink itself stays valid to call.
 */
#include "logging/init.h"

#include "base/log.h"
#include "logging/filter.h"

#include "base/env.h"
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvanel::logging {
namespace {

constexpr std::string_view kInitLog = "corvanel_logging";
// The target of events sent to spdlog's default logger by code that does not use our facade.
constexpr std::string_view kDefaultLoggerTarget = "spdlog";

std::atomic<bool> installed = false;

spdlog::sink_ptr console_sink(Console console) {
  auto choice = choose_console(console, ::isatty(STDOUT_FILENO) == 1, base::env_text("NO_COLOR"));
  auto* stream = choice.stream == ConsoleStream::standard_output ? stdout : stderr;
  return std::make_shared<StreamSink>(stream, choice.colour);
}

void install(std::vector<spdlog::sink_ptr> sinks, LogFilter filter) {
  // The lambda owns the sinks and the filter, so the factory can build loggers long after install
  // returns.
  auto make = [sinks = std::move(sinks), filter = std::move(filter)](std::string_view target) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
    logger->set_level(filter.level_for(target));
    return logger;
  };
  // Must come before the factory is set, because the next line moves make away.
  spdlog::set_default_logger(make(kDefaultLoggerTarget));
  log::set_logger_factory(std::move(make));
}

}  // namespace

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    // Without this the old writer would run on inside its file sink, with no guard left to stop
    // it.
    release();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

void LogGuard::start_writer() {
  if (writer_) writer_->start();
}

void LogGuard::release() {
  if (writer_) writer_->stop();
  writer_.reset();
}

LogGuard init_logging(const std::optional<std::filesystem::path>& log_folder, Console console,
                      WriterStart writer_start) {
  // The exchange lets one caller through even when threads race, and the flag is never cleared, so
  // releasing the guard does not allow a second set-up.
  if (installed.exchange(true)) return {};
  std::shared_ptr<BackgroundWriter> writer;
  // Held back until the sinks are installed, since a warning logged earlier would not reach them.
  std::optional<LogError> failure;
  if (log_folder) {
    auto opened = open_log_writer(*log_folder, {}, writer_start);
    if (opened) writer = *std::move(opened);
    else failure = std::move(opened.error());
  }

  std::vector<spdlog::sink_ptr> sinks;
  if (writer) sinks.push_back(std::make_shared<FileSink>(writer));
  sinks.push_back(console_sink(console));
  install(std::move(sinks), log_filter());

  if (writer) {
    log::info(kInitLog, "diagnostic log dir={}", log_folder->string());
  } else if (failure) {
    log::warn(kInitLog, "the diagnostic log file could not be opened; logging to the console only dir={} error={}",
              log_folder->string(), failure->message);
  }
  return LogGuard(std::move(writer));
}

}  // namespace corvanel::logging
