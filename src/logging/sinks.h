#pragma once
// The destinations of log lines, as spdlog sinks that write our fixed line layout: a console
// stream written directly from the logging thread, and the log file's background writer.
#include "logging/log_file.h"

#include <spdlog/sinks/sink.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::logging {

// Which console stream the program logs to: the server's standard output (on) or the desktop
// program's standard error (off).
enum class Console { on, off };
enum class ConsoleStream { standard_output, standard_error };

struct ConsoleChoice {
  ConsoleStream stream;
  bool colour;
  bool operator==(const ConsoleChoice&) const = default;
};

// The server colours its standard output exactly when it is a terminal; the desktop program
// colours its standard error unless NO_COLOR is non-empty (`no_color` absent: unset or not
// valid UTF-8).
ConsoleChoice choose_console(Console console, bool stdout_is_terminal, const std::optional<std::string>& no_color);

// Formats each event with the line layout and hands the line on.
class LayoutSink : public spdlog::sinks::sink {
 public:
  explicit LayoutSink(bool colour) : colour_(colour) {}
  void log(const spdlog::details::log_msg& msg) final;
  // The layout is fixed: patterns and formatters are ignored.
  void set_pattern(const std::string&) final {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) final {}

 private:
  virtual void deliver(std::string line) = 0;
  bool colour_;
};

// Writes each line to a stdio stream and flushes it; failures (a stream that is closed or
// not attached) are ignored.
class StreamSink final : public LayoutSink {
 public:
  StreamSink(std::FILE* stream, bool colour) : LayoutSink(colour), stream_(stream) {}
  void flush() override;

 private:
  void deliver(std::string line) override;
  std::FILE* stream_;
};

// Hands each line to the log file's writer thread; a full queue drops the line.
class FileSink final : public LayoutSink {
 public:
  explicit FileSink(std::shared_ptr<BackgroundWriter> writer) : LayoutSink(false), writer_(std::move(writer)) {}
  void flush() override {}

 private:
  void deliver(std::string line) override { writer_->try_write(std::move(line)); }
  std::shared_ptr<BackgroundWriter> writer_;
};

}  // namespace corvanel::logging
