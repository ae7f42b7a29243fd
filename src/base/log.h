#pragma once
// The logging facade every module uses. An event has a target (the module path, such as
// "corvanel_api::turns", or a topic target such as "corvanel::timing"), a lower-case message
// and named fields written as `name=value` after it:
//
//   log::warn("corvanel_store::jsonio", "corrupt JSON ignored (first-boot semantics) path={}", p);
//
// Until the logging module installs its sinks and filter, events go to spdlog's default logger.
//
// The format string is checked where the event is written, but the formatting itself happens
// in one function of log.cpp: spdlog stays out of every other translation unit, which
// compiled its logger templates once per call site before.
#include <fmt/core.h>

#include <functional>
#include <memory>
#include <string_view>

namespace spdlog {
class logger;
}

namespace corvanel::log {

// The logger for a target, made on first use by the installed factory and kept.
std::shared_ptr<spdlog::logger> for_target(std::string_view target);

// Installed by the logging module: makes the logger of a target (sinks, level from the filter).
// Forgets the loggers made so far.
using LoggerFactory = std::function<std::shared_ptr<spdlog::logger>(std::string_view target)>;
void set_logger_factory(LoggerFactory factory);

// The topic target of the turn and job timing events, which several modules write.
inline constexpr std::string_view kTimingTarget = "corvanel::timing";

enum class Level { trace, debug, info, warn, error };

// Whether an event of `level` on `target` would be written: for work done only to fill an
// event's fields (measuring a size), skipped when nobody reads the event.
bool enabled(std::string_view target, Level level);

namespace detail {
// Formats and writes the event when the target's logger lets `level` through.
void write(std::string_view target, Level level, fmt::string_view format, fmt::format_args args);
}  // namespace detail

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  detail::write(target, Level::trace, fmt, fmt::make_format_args(args...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  detail::write(target, Level::debug, fmt, fmt::make_format_args(args...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  detail::write(target, Level::info, fmt, fmt::make_format_args(args...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  detail::write(target, Level::warn, fmt, fmt::make_format_args(args...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  detail::write(target, Level::error, fmt, fmt::make_format_args(args...));
}

}  // namespace corvanel::log
