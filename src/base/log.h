#pragma once
// The logging facade every module uses. An event has a target (the module path, such as
// "corvanel_api::turns", or a topic target such as "corvanel::timing"), a lower-case message
// and named fields written as `name=value` after it:
//
//   log::warn("corvanel_store::jsonio", "corrupt JSON ignored (first-boot semantics) path={}", p);
//
// Until the logging module installs its sinks and filter, events go to spdlog's default logger.
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <string_view>

namespace corvanel::log {

// The logger for a target, made on first use by the installed factory and kept.
std::shared_ptr<spdlog::logger> for_target(std::string_view target);

// Installed by the logging module: makes the logger of a target (sinks, level from the filter).
// Forgets the loggers made so far.
using LoggerFactory = std::function<std::shared_ptr<spdlog::logger>(std::string_view target)>;
void set_logger_factory(LoggerFactory factory);

template <typename... Args>
void trace(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  for_target(target)->trace(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  for_target(target)->debug(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  for_target(target)->info(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  for_target(target)->warn(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  for_target(target)->error(fmt, std::forward<Args>(args)...);
}

}  // namespace corvanel::log
