/*
 * Takes typed values out of parsed JSON without ever failing on their shape. The look-ups accept
 * and return optionals, so a step that finds nothing passes its absence on to the next, and the
 * field rules at the end turn it into an absent field. Only parse_answer_json reports an error,
 * for a body that does not parse.
 */
#include "tools/scholar/fields.h"

#include "base/unicode.h"

#include <limits>

namespace corvanel::tools::scholar {

using base::JsonNode;

std::expected<base::JsonDocument, std::string> parse_answer_json(std::string_view body) {
  auto document = base::JsonDocument::parse(body);
  if (!document) return std::unexpected("unparseable response: " + document.error().message);
  return std::move(*document);
}

std::optional<JsonNode> json_member(const JsonNode& object, std::string_view key) {
  if (object.kind() != JsonNode::Kind::object) return std::nullopt;
  // A linear search in member order; should a key occur twice, its first value is taken.
  for (const JsonNode::Member& member : object.members()) {
    if (member.key == key) return member.value;
  }
  return std::nullopt;
}

std::optional<JsonNode> json_member(const std::optional<JsonNode>& object, std::string_view key) {
  if (!object) return std::nullopt;
  return json_member(*object, key);
}

std::optional<JsonNode> json_path(const JsonNode& root, std::initializer_list<std::string_view> keys) {
  // An empty key list returns the root itself.
  std::optional<JsonNode> at = root;
  for (std::string_view key : keys) {
    at = json_member(at, key);
    if (!at) return std::nullopt;
  }
  return at;
}

std::optional<std::string> text_field(const std::optional<JsonNode>& value) {
  if (!value || value->kind() != JsonNode::Kind::string) return std::nullopt;
  const std::string_view text = base::trim(value->get_string());
  // A blank string counts as absent, so callers need not test for empty text.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> first_nonempty_string(const std::optional<JsonNode>& array) {
  if (!is_json_array(array)) return std::nullopt;
  for (const JsonNode element : array->elements()) {
    // Elements that are blank or not strings are passed over: ["", 7, " A "] gives "A".
    if (auto text = text_field(element)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> first_nonempty_string(const JsonNode& object, std::string_view key) {
  return first_nonempty_string(json_member(object, key));
}

std::optional<std::uint64_t> count_field(const std::optional<JsonNode>& value) {
  if (!value || value->kind() != JsonNode::Kind::unsigned_integer) return std::nullopt;
  return value->get_unsigned();
}

std::optional<std::int64_t> year_field(const std::optional<JsonNode>& value) {
  if (!value) return std::nullopt;
  if (value->kind() == JsonNode::Kind::signed_integer) return value->get_signed();
  // Integers arrive in either kind, so both are accepted. An unsigned value above 2^63-1 would
  // turn negative in the cast and is treated as absent.
  if (value->kind() == JsonNode::Kind::unsigned_integer &&
      value->get_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get_unsigned());
  }
  return std::nullopt;
}

std::optional<bool> flag_field(const std::optional<JsonNode>& value) {
  if (!value || value->kind() != JsonNode::Kind::boolean) return std::nullopt;
  return value->get_bool();
}

bool is_json_array(const std::optional<JsonNode>& value) { return value && value->kind() == JsonNode::Kind::array; }

}  // namespace corvanel::tools::scholar
