#pragma once
// The one JSON reader of the system, on simdjson. It refuses what the stored files must never
// hold: text that is not JSON, duplicate keys in any object, nesting deeper than
// kJsonMaxDepth, numbers that fit no 64-bit integer or double (unless the caller reads them as
// null, UnheldNumbers), \u escapes of half a surrogate pair (unless the caller reads them as
// U+FFFD, LoneSurrogates), and anything after the value.
// Integers wider than 64 bits are read as floats. Errors name where they are: line and column
// for the text, and the member path for a record that does not match its type.
//
//   std::expected<Json, JsonError> value = parse_json(text);
//
// Typed records are read through base/json_record.h (`read_json<T>`), straight from the parsed
// document into their structs.
#include "base/json.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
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

namespace detail {

// The parsed form the nodes read (simdjson's tape): one word per value, its type in the top
// byte; a container's word holds the index just past its closing word and, above bit 32, its
// element count (capped at kJsonTapeCountCap); a number's value is the word after it; a string's
// word is the offset of its length (4 bytes) and bytes in `strings`. Read in place, so that
// reading a record costs no call per value.
struct JsonTape {
  const std::uint64_t* words = nullptr;
  const std::uint8_t* strings = nullptr;
};
inline constexpr std::uint64_t kJsonTapePayload = 0x00FFFFFFFFFFFFFFull;
inline constexpr std::uint32_t kJsonTapeCountCap = 0xFFFFFF;

inline char json_tape_type(const JsonTape* tape, std::size_t index) noexcept {
  return static_cast<char>(tape->words[index] >> 56);
}
// The index of the value after the one at `index`.
inline std::size_t json_tape_after(const JsonTape* tape, std::size_t index) noexcept {
  const std::uint64_t word = tape->words[index];
  switch (static_cast<char>(word >> 56)) {
    case '{':
    case '[': return static_cast<std::uint32_t>(word);
    case 'l':
    case 'u':
    case 'd': return index + 2;
    default: return index + 1;
  }
}
inline std::string_view json_tape_string(const JsonTape* tape, std::size_t index) noexcept {
  const std::uint8_t* at = tape->strings + (tape->words[index] & kJsonTapePayload);
  std::uint32_t length;
  std::memcpy(&length, at, sizeof length);
  return {reinterpret_cast<const char*>(at + sizeof length), length};
}

}  // namespace detail

// One value of a parsed document. Valid while its JsonDocument lives.
class JsonNode {
 public:
  // Integers read as unsigned when not negative, as signed when negative.
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

  JsonNode() = default;  // no value: only to be assigned

  Kind kind() const noexcept {
    const char t = type();
    if (t == 'l') return static_cast<std::int64_t>(next_word()) >= 0 ? Kind::unsigned_integer : Kind::signed_integer;
    return kKindOfType[static_cast<unsigned char>(t)];
  }
  bool is_null() const noexcept { return type() == 'n'; }
  bool is_number() const noexcept {
    const char t = type();
    return t == 'l' || t == 'u' || t == 'd';
  }

  // Each getter requires the matching kind.
  bool get_bool() const noexcept { return type() == 't'; }
  std::uint64_t get_unsigned() const noexcept { return next_word(); }
  std::int64_t get_signed() const noexcept { return static_cast<std::int64_t>(next_word()); }
  double get_double() const noexcept {  // any number kind
    switch (type()) {
      case 'l': return static_cast<double>(static_cast<std::int64_t>(next_word()));
      case 'u': return static_cast<double>(next_word());
      default: return std::bit_cast<double>(next_word());
    }
  }
  std::string_view get_string() const noexcept { return detail::json_tape_string(tape_, index_); }

  Json to_json() const;
  // The same, checking as it builds what a document's soundness pass checks: no object repeats
  // a key, nothing nests deeper than kJsonMaxDepth with `depth` containers open above this value.
  // False when either fails (`out` then holds part of the value).
  bool to_checked_json(std::size_t depth, Json& out) const;
  // Only that check, without building anything.
  bool is_sound_at(std::size_t depth) const;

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
  friend class JsonDocument;
  friend struct JsonNodeAccess;
  // A table, small enough to be read inline wherever a kind is asked for (signed integers apart).
  static constexpr std::array<Kind, 256> kKindOfType = [] {
    std::array<Kind, 256> kinds{};  // null
    kinds['{'] = Kind::object;
    kinds['['] = Kind::array;
    kinds['"'] = Kind::string;
    kinds['u'] = Kind::unsigned_integer;
    kinds['d'] = Kind::floating;
    kinds['t'] = Kind::boolean;
    kinds['f'] = Kind::boolean;
    return kinds;
  }();
  JsonNode(const detail::JsonTape* tape, std::size_t index) noexcept : tape_(tape), index_(index) {}
  char type() const noexcept { return detail::json_tape_type(tape_, index_); }
  std::uint64_t next_word() const noexcept { return tape_->words[index_ + 1]; }
  // The index of a container's closing word.
  std::size_t closing() const noexcept { return static_cast<std::uint32_t>(tape_->words[index_]) - 1; }

  const detail::JsonTape* tape_ = nullptr;
  std::size_t index_ = 0;
};

struct JsonNode::Member {
  std::string_view key;
  JsonNode value;
};

class JsonNode::ElementIterator {
 public:
  JsonNode operator*() const noexcept { return {tape_, index_}; }
  ElementIterator& operator++() noexcept {
    index_ = detail::json_tape_after(tape_, index_);
    return *this;
  }
  bool operator==(const ElementIterator& other) const noexcept { return index_ == other.index_; }

 private:
  friend class JsonNode;
  ElementIterator(const detail::JsonTape* tape, std::size_t index) noexcept : tape_(tape), index_(index) {}
  const detail::JsonTape* tape_;
  std::size_t index_;
};

// The key's word comes first, then the value's.
class JsonNode::MemberIterator {
 public:
  Member operator*() const noexcept { return {detail::json_tape_string(tape_, index_), JsonNode(tape_, index_ + 1)}; }
  MemberIterator& operator++() noexcept {
    index_ = detail::json_tape_after(tape_, index_ + 1);
    return *this;
  }
  bool operator==(const MemberIterator& other) const noexcept { return index_ == other.index_; }

 private:
  friend class JsonNode;
  MemberIterator(const detail::JsonTape* tape, std::size_t index) noexcept : tape_(tape), index_(index) {}
  const detail::JsonTape* tape_;
  std::size_t index_;
};

inline JsonNode::Range<JsonNode::ElementIterator> JsonNode::elements() const noexcept {
  return {ElementIterator(tape_, index_ + 1), ElementIterator(tape_, closing())};
}

inline std::size_t JsonNode::element_count() const noexcept {
  const auto count = static_cast<std::uint32_t>((tape_->words[index_] >> 32) & detail::kJsonTapeCountCap);
  if (count < detail::kJsonTapeCountCap) return count;
  std::size_t counted = 0;
  for (auto it = ElementIterator(tape_, index_ + 1), end = ElementIterator(tape_, closing()); it != end; ++it)
    ++counted;
  return counted;
}

inline JsonNode::Range<JsonNode::MemberIterator> JsonNode::members() const noexcept {
  return {MemberIterator(tape_, index_ + 1), MemberIterator(tape_, closing())};
}

// Where a value sits in a document: member keys and array indices from the root.
using JsonPathSegment = std::variant<std::string, std::size_t>;
// "$.messages[2].id"; keys that are not plain words are quoted: $["a b"].
std::string json_path_text(const std::vector<JsonPathSegment>& path);

// The spare bytes a text handed to JsonDocument::parse_owned needs beyond its end to be parsed
// where it lies, without a copy (a file read with this much more capacity than its size).
inline constexpr std::size_t kJsonReadPadding = 64;

class JsonDocument;

// What the reader makes of a number that no double holds (1e400, -1e400): by default the text
// is refused, since a stored file never holds one; a peer's text whose numbers are counts
// (a provider's token usage) may ask for such a number to read as null, an unknown count.
enum class UnheldNumbers { refuse, as_null };

// What the reader makes of a \u escape of half a UTF-16 pair without its other half (\ud83d
// alone, or before an escape that does not complete it): by default the text is refused, since
// this program never writes one; a peer's streamed text may ask for U+FFFD in its place, as
// for bytes that cannot be UTF-8, so that one broken character does not cost the rest.
enum class LoneSurrogates { refuse, as_replacement };

namespace detail {

// For the typed record reader, which checks the structure of what it walks itself and runs the
// document's whole soundness pass only for what it did not cover (base/json_record.h):
// a document parsed without that pass, and the pass with the error it gives.
struct JsonUncheckedDocument {
  static std::expected<JsonDocument, JsonError> parse(std::string_view text);
  static std::expected<JsonDocument, JsonError> parse_owned(std::string text);
  // What JsonDocument::parse would have refused the document for: a repeated key or nesting
  // too deep, with the same text; nothing when it is sound.
  static std::optional<JsonError> structure_error(const JsonDocument& document);
};

}  // namespace detail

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
  friend std::expected<Json, JsonError> parse_json(std::string_view text, UnheldNumbers unheld, LoneSurrogates lone);
  friend struct detail::JsonUncheckedDocument;
  struct State;
  explicit JsonDocument(std::unique_ptr<State> state);
  // parse and parse_owned, with the soundness pass (`check`) or without it (JsonUncheckedDocument).
  static std::expected<JsonDocument, JsonError> parse_text(std::string_view text, bool check);
  static std::expected<JsonDocument, JsonError> parse_owned_text(std::string text, bool check);
  static std::expected<JsonDocument, JsonError> parse_state(std::unique_ptr<State> state, bool check);
  // The text into simdjson's tape: an error for text that is not JSON.
  static std::optional<JsonError> parse_tape(State& state);
  // The parsed tape as a document once no object repeats a key and nothing nests too deep.
  static std::expected<JsonDocument, JsonError> checked(std::unique_ptr<State> state);
  std::optional<JsonError> structure_error() const;
  std::unique_ptr<State> state_;
};

std::expected<Json, JsonError> parse_json(std::string_view text);
std::expected<Json, JsonError> parse_json(std::string_view text, UnheldNumbers unheld);
std::expected<Json, JsonError> parse_json(std::string_view text, UnheldNumbers unheld, LoneSurrogates lone);

}  // namespace corvanel::base
