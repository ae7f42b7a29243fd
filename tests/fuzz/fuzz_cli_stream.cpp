// The bridge's reading of the Claude Code program's output on any bytes, line by line: the
// stream-json lines and the control protocol's lines come from a child process the model
// drives. No line may crash the reader; a line that reads as a control request names it, and
// the answer the bridge writes back is one line of JSON.
#include "base/json_read.h"
#include "bridge/stream_lines.h"
#include "fuzz/fuzz_check.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::string_view line : fuzz::split_input(fuzz::as_text(data, size), "\n")) {
    if (auto event = bridge::parse_cli_stream_event(line)) {
      if (event->kind == bridge::CliStreamLine::Kind::stream_event) {
        (void)bridge::check_stop_reason(event->event.stop_reason);
      }
    }
    if (auto value = base::parse_json(line)) {
      (void)bridge::assistant_error_text(*value);
      if (value->is_object()) {
        if (const Json* usage = find_member(*value, "usage")) (void)bridge::read_cli_usage(*usage);
      }
    }
    if (auto control = bridge::parse_control_line(line)) {
      if (control->payload) (void)bridge::read_context_max_tokens(*control->payload);
      if (control->kind == bridge::ControlLine::Kind::request) {
        const std::string answer = bridge::reject_control_request(control->request_id);
        FUZZ_REQUIRE(answer.find('\n') == std::string::npos || answer.find('\n') == answer.size() - 1);
        FUZZ_REQUIRE(base::parse_json(std::string_view(answer).substr(0, answer.find('\n'))).has_value());
      }
    }
  }
  return 0;
}
