#pragma once
// Captures every log event made while it lives, one line each: "<target> <level> <message>".
// Only one capture may live at a time; it replaces the installed logger factory. The text may
// be read while other threads still log.
#include <memory>
#include <string>

namespace corvanel::testing {

class CaptureSink;

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace corvanel::testing
