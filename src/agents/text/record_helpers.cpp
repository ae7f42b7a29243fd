/*
 * Copies an engine's token counters into the stored usage type, and reads a JSON member so that a
 * wrong type and a missing key both give an empty text.
 */
#include "agents/text/record_helpers.h"

namespace corvanel::agents::text {

std::string string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

store::session::CallUsage call_usage_from_engine(const engine::EngineUsage& usage) {
  store::session::CallUsage call;
  call.input_tokens = usage.input_tokens;
  call.output_tokens = usage.output_tokens;
  call.cache_read_tokens = usage.cache_read_tokens;
  call.cache_write_tokens = usage.cache_write_tokens;
  return call;
}

}  // namespace corvanel::agents::text
