#include "support/log_capture.h"

#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

namespace corvanel::testing {

LogCapture::LogCapture() {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
  log::set_logger_factory([sink](std::string_view target) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    logger->set_pattern("%n %l %v");
    logger->set_level(spdlog::level::trace);
    return logger;
  });
}

LogCapture::~LogCapture() { log::set_logger_factory(nullptr); }

std::string LogCapture::text() const {
  return out_.str();
}

}  // namespace corvanel::testing
