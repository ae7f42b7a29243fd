#include "base/log.h"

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

}  // namespace corvanel::log
