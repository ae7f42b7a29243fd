/*
 * Turns each spdlog event into one finished line and passes it to the sink's own deliver, so
 * destinations share the layout.
 */
#include "logging/sinks.h"

#include "logging/layout.h"

namespace corvanel::logging {

ConsoleChoice choose_console(Console console, bool stdout_is_terminal, const std::optional<std::string>& no_color) {
  if (console == Console::on) return {ConsoleStream::standard_output, stdout_is_terminal};
  bool colour = !no_color || no_color->empty();
  return {ConsoleStream::standard_error, colour};
}

void LayoutSink::log(const spdlog::details::log_msg& msg) {
  deliver(format_line({msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       std::string_view(msg.payload.data(), msg.payload.size())},
                      colour_));
}

void StreamSink::deliver(std::string line) {
  // One call per line: stdio locks the stream for its length, so lines from different threads do
  // not mix.
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

void StreamSink::flush() { std::fflush(stream_); }

}  // namespace corvanel::logging
