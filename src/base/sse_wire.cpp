/*
 * Builds one server-sent event as a single string, breaking its data into data fields at each
 * newline.
 */
#include "base/sse_wire.h"

namespace corvanel::base {

std::string format_sse_event(std::string_view event, std::string_view data) {
  std::string wire;
  wire.reserve(event.size() + data.size() + 16);
  if (!event.empty()) {
    wire += "event: ";
    for (char c : event)
      if (c != '\n' && c != '\r') wire += c;
    wire += '\n';
  }
  // Runs at least once, so empty data still yields one data line; "a\n" yields two.
  for (;;) {
    auto nl = data.find('\n');
    auto line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    wire += "data: ";
    wire += line;
    wire += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  wire += '\n';
  return wire;
}

}  // namespace corvanel::base
