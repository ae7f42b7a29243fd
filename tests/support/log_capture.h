#pragma once
// Captures every log event made while it lives, one line each: "<target> <level> <message>".
// Only one capture may live at a time; it replaces the installed logger factory.
#include <sstream>
#include <string>

namespace corvanel::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;

 private:
  std::ostringstream out_;
};

}  // namespace corvanel::testing
