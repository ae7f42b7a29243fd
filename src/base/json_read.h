#pragma once
// The one JSON reader of the system, on simdjson. It refuses what the stored files must never
// hold: text that is not JSON, duplicate keys in any object, nesting deeper than
// kJsonMaxDepth, numbers that fit no 64-bit integer or double, and anything after the value.
// Integers wider than 64 bits are read as floats. Errors name where they are: line and column
// for the text, and the member path for a record that does not match its type.
//
//   std::expected<Json, JsonError> value = parse_json(text);
//
// Typed records are read through base/json_record.h (`read_json<T>`), straight from the parsed
// document into their structs.
#include "base/json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::base {

// Containers may nest this deep (the outermost array or object is level 1).
inline constexpr std::size_t kJsonMaxDepth = 128;

struct JsonError {
  // The whole text, such as "expected ',' or '}' at line 3, column 7" or
  // "missing field `id` at $.messages[2] (line 9, column 5)".
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when unknown
  std::size_t column = 0;  // 1-based, in bytes
};

// One value of a parsed document. Valid while its JsonDocument lives.
class JsonNode {
 public:
  // Integers read as unsigned when not negative, as signed when negative.
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_number() const noexcept;

  // Each getter requires the matching kind.
  bool get_bool() const noexcept;
  std::uint64_t get_unsigned() const noexcept;
  std::int64_t get_signed() const noexcept;
  double get_double() const noexcept;  // any number kind
  std::string_view get_string() const noexcept;

  Json to_json() const;

  struct Member;
  class ElementIterator;
  class MemberIterator;
  template <class It>
  struct Range {
    It first, last;
    It begin() const { return first; }
    It end() const { return last; }
  };
  Range<ElementIterator> elements() const noexcept;  // requires an array
  std::size_t element_count() const noexcept;        // requires an array
  Range<MemberIterator> members() const noexcept;    // requires an object

 private:
  friend struct JsonNodeAccess;
  alignas(8) std::array<std::byte, 16> element_{};  // simdjson's element, kept out of this header
};

struct JsonNode::Member {
  std::string_view key;
  JsonNode value;
};

class JsonNode::ElementIterator {
 public:
  JsonNode operator*() const noexcept;
  ElementIterator& operator++() noexcept;
  bool operator==(const ElementIterator& other) const noexcept;

 private:
  friend struct JsonNodeAccess;
  alignas(8) std::array<std::byte, 16> it_{};
};

class JsonNode::MemberIterator {
 public:
  Member operator*() const noexcept;
  MemberIterator& operator++() noexcept;
  bool operator==(const MemberIterator& other) const noexcept;

 private:
  friend struct JsonNodeAccess;
  alignas(8) std::array<std::byte, 16> it_{};
};

// Where a value sits in a document: member keys and array indices from the root.
using JsonPathSegment = std::variant<std::string, std::size_t>;
// "$.messages[2].id"; keys that are not plain words are quoted: $["a b"].
std::string json_path_text(const std::vector<JsonPathSegment>& path);

// The spare bytes a text handed to JsonDocument::parse_owned needs beyond its end to be parsed
// where it lies, without a copy (a file read with this much more capacity than its size).
inline constexpr std::size_t kJsonReadPadding = 64;

// A parsed document. The text it was parsed from must outlive it.
class JsonDocument {
 public:
  static std::expected<JsonDocument, JsonError> parse(std::string_view text);
  // The same for a text the document keeps; parsed in place when its capacity holds
  // kJsonReadPadding bytes more than its size.
  static std::expected<JsonDocument, JsonError> parse_owned(std::string text);
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  JsonNode root() const noexcept;
  // The error for a value that does not match what the reader expected: the message, the path
  // and, found in the text, its line and column.
  JsonError error_at(std::string_view message, const std::vector<JsonPathSegment>& path) const;

 private:
  struct State;
  explicit JsonDocument(std::unique_ptr<State> state);
  static std::expected<JsonDocument, JsonError> parse_state(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

std::expected<Json, JsonError> parse_json(std::string_view text);

}  // namespace corvanel::base
