#pragma once
// The wire form of one server-sent event. It lives below the HTTP layer so that a producer of
// events (a turn's live channel) can write an event's bytes once and share them among every
// stream that sends it.
#include <string>
#include <string_view>

namespace corvanel::base {

// "event: <name>\n" (left out for an empty name), one "data: <line>\n" per line of `data`,
// then an empty line. Line breaks in the name are dropped.
std::string format_sse_event(std::string_view event, std::string_view data);

}  // namespace corvanel::base
