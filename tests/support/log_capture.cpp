#include "support/log_capture.h"

#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace corvanel::testing {

// The lines so far, behind the sink's own lock. Shared with the loggers made while the
// capture lived, so that one kept past it writes into a sink that still exists.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()) {
  log::set_logger_factory([sink = sink_](std::string_view target) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    logger->set_pattern("%n %l %v");
    logger->set_level(spdlog::level::trace);
    return logger;
  });
}

LogCapture::~LogCapture() { log::set_logger_factory(nullptr); }

std::string LogCapture::text() const { return sink_->text(); }

}  // namespace corvanel::testing
