#pragma once
// The shared rules by which the scholarly readers take single values out of an index's JSON
// answer. A missing key, a step through something that is not an object, or a value of the
// wrong type makes the field absent; no rule ever fails a reader.
//
//   auto doc = parse_answer_json(body);                 // "unparseable response: ..." on error
//   auto title = text_field(json_path(doc->root(), {"title"}));
#include "base/json_read.h"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::scholar {

// The whole body as one JSON document; the error is "unparseable response: " and the reason.
std::expected<base::JsonDocument, std::string> parse_answer_json(std::string_view body);

// The value under `key` of an object; none for a missing key or a value that is no object.
std::optional<base::JsonNode> json_member(const base::JsonNode& object, std::string_view key);
std::optional<base::JsonNode> json_member(const std::optional<base::JsonNode>& object, std::string_view key);
// The value at a path of keys.
std::optional<base::JsonNode> json_path(const base::JsonNode& root, std::initializer_list<std::string_view> keys);

// A string that is not blank: its trimmed text.
std::optional<std::string> text_field(const std::optional<base::JsonNode>& value);
// The trimmed text of the first string element of an array whose trimmed text is not empty.
std::optional<std::string> first_nonempty_string(const base::JsonNode& object, std::string_view key);
std::optional<std::string> first_nonempty_string(const std::optional<base::JsonNode>& array);
// An integer number from 0 to 2^64-1 (never a fraction, not even 12.0).
std::optional<std::uint64_t> count_field(const std::optional<base::JsonNode>& value);
// An integer number that fits a signed 64-bit value.
std::optional<std::int64_t> year_field(const std::optional<base::JsonNode>& value);
// true or false.
std::optional<bool> flag_field(const std::optional<base::JsonNode>& value);

bool is_json_array(const std::optional<base::JsonNode>& value);

}  // namespace corvanel::tools::scholar
