/*
 * Reads a level from plain text or from JSON and reports a bad value as an error text instead of
 * throwing. The JSON form is reduced to a name and passed through the text lookup, so both forms
 * accept the same names and word an unknown one alike.
 */
#include "agents/tools/thinking_level.h"

#include "base/json_write.h"

namespace corvanel::agents::tools {
namespace {

// Feeds only the list of choices in the error text, in this order; the lookup itself asks the
// store. A level added to the store alone would be accepted but missing from that list.
constexpr ThinkingLevel kLevels[] = {ThinkingLevel::off,  ThinkingLevel::minimal, ThinkingLevel::low, ThinkingLevel::medium,
                                     ThinkingLevel::high, ThinkingLevel::xhigh,   ThinkingLevel::max};

// What a wrongly typed value is, in the error texts: its kind, with the value where it is short.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + base::encode_json_compact(value) + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + base::encode_json_compact(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + base::encode_json_compact(value) + "`";
    case Json::value_t::string:
      // The JSON encoding brings its own quotes and escapes, so no backticks are added.
      return "string " + base::encode_json_compact(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace

std::expected<ThinkingLevel, std::string> thinking_level_from_text(std::string_view text) {
  if (auto level = store::thinking_level_from_name(text)) return *level;
  std::string choices;
  for (auto level : kLevels) {
    if (!choices.empty()) choices += ", ";
    choices += "`" + std::string(store::thinking_level_name(level)) + "`";
  }
  return std::unexpected("unknown variant `" + std::string(text) + "`, expected one of " + choices);
}

std::expected<ThinkingLevel, std::string> thinking_level_from_json(const Json& value) {
  if (value.is_string()) return thinking_level_from_text(value.get_ref<const std::string&>());
  if (!value.is_object()) return std::unexpected(invalid_type(value, "string or map"));
  // Must come before `begin()` is read: an empty object has no first member.
  if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
  auto only = value.begin();
  auto level = thinking_level_from_text(only.key());
  // The key is judged before the value: {"High": 3} reports an unknown variant, {"high": 3}
  // reports "invalid type: integer `3`, expected unit".
  if (!level) return level;
  if (!only.value().is_null()) return std::unexpected(invalid_type(only.value(), "unit"));
  return level;
}

}  // namespace corvanel::agents::tools
