#include "base/log.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <string>

namespace corvanel::log {
namespace {

struct Registry {
  std::mutex mutex;
  LoggerFactory factory;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<spdlog::logger> default_factory(std::string_view target) {
  auto base = spdlog::default_logger();
  return base->clone(std::string(target));
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

}  // namespace

std::shared_ptr<spdlog::logger> for_target(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = r.factory ? r.factory(target) : default_factory(target);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void set_logger_factory(LoggerFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.factory = std::move(factory);
  r.loggers.clear();
}

bool enabled(std::string_view target, Level level) { return for_target(target)->should_log(to_spdlog(level)); }

namespace detail {

void write(std::string_view target, Level level, fmt::string_view format, fmt::format_args args) {
  auto logger = for_target(target);
  auto spd_level = to_spdlog(level);
  if (!logger->should_log(spd_level)) return;
  fmt::memory_buffer text;
  try {
    fmt::vformat_to(fmt::appender(text), format, args);
  } catch (const std::exception& e) {
    // A bad runtime argument (a width out of range) costs the event, never the caller.
    logger->log(spdlog::level::err, fmt::format("log event could not be formatted: {}", e.what()));
    return;
  }
  logger->log(spd_level, std::string_view(text.data(), text.size()));
}

}  // namespace detail

}  // namespace corvanel::log
