#pragma once
// The stored JSON text layouts, byte for byte:
//   pretty  - two spaces per level, every member and element on its own line, `"key": value`,
//             empty containers as `{}` and `[]`, no line feed after the outermost value;
//   compact - no white space at all, so one value is always one line.
// Texts escape only `"`, `\` and control characters (\b \t \n \f \r, else \u00xx in lower case);
// ill-formed UTF-8 is written as U+FFFD, so encoding never fails. Unsigned and signed integers
// are written as integers; floats as the shortest text that reads back to the same double, with
// ".0" or an exponent so that they stay floats ("1.0", "1e+16"); NaN and infinities as null.
//
// JsonTextWriter and JsonValueWriter take the same token calls, so the record encoders of
// base/json_record.h produce text and in-memory values from one field walk.
#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::base {

enum class JsonLayout { pretty, compact };

std::string encode_json_pretty(const Json& value);
std::string encode_json_compact(const Json& value);
// The text nlohmann's `dump()` gives (compact, and its own layout of floating-point numbers),
// for texts that peers have always been sent in that form; strings are written at this
// writer's speed, with invalid UTF-8 replaced as everywhere here (dump() would throw).
std::string encode_json_as_dumped(const Json& value);

// Appends the tokens of one value to `out`. Calls must form one well-nested value: a key before
// every object member, matching begin/end calls.
class JsonTextWriter {
 public:
  JsonTextWriter(std::string& out, JsonLayout layout) : out_(out), pretty_(layout == JsonLayout::pretty) {}
  // A writer that goes on inside containers the text already has open, from the outermost in
  // (true: an array), each holding a member already: what it writes next starts with a comma.
  // Nothing is written here.
  JsonTextWriter(std::string& out, JsonLayout layout, std::initializer_list<bool> open_arrays)
      : JsonTextWriter(out, layout) {
    for (bool is_array : open_arrays) levels_.push_back({is_array, true});
  }

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void floating(double value);
  // False when the text was not valid UTF-8: each byte that begins no sequence is written as
  // U+FFFD.
  bool string(std::string_view text);
  void value(const Json& value);

  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

 private:
  struct Level {
    bool is_array;
    bool has_members;
  };
  // The comma and, when pretty, the line break and indent before a member or element.
  void next_item();
  void before_value();
  void open(char bracket, bool is_array);
  void close(char bracket);
  void newline_indent(std::size_t depth);

  std::string& out_;
  bool pretty_;
  std::vector<Level> levels_;
};

// Builds a Json from the same token calls as JsonTextWriter.
class JsonValueWriter {
 public:
  void null() { put(Json(nullptr)); }
  void boolean(bool value) { put(Json(value)); }
  void unsigned_integer(std::uint64_t value) { put(Json(value)); }
  void signed_integer(std::int64_t value) { put(Json(value)); }
  void floating(double value) { put(std::isfinite(value) ? Json(value) : Json(nullptr)); }
  void string(std::string_view text) { put(Json(std::string(text))); }
  void value(const Json& value) { put(value); }

  void begin_object() { open(Json::object()); }
  void key(std::string_view key) { key_.assign(key); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(Json::array()); }
  void end_array() { stack_.pop_back(); }

  Json take() { return std::move(root_); }

 private:
  Json* put(Json value);
  void open(Json container) { stack_.push_back(put(std::move(container))); }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

// The length of the text nlohmann's `dump()` gives for the value that the same token calls
// build with JsonValueWriter, counted without building the value or writing the text (a long
// chat's messages are measured this way on every request). Not `valid` when a text is not
// valid UTF-8, where dump() throws instead (its ill-formed bytes then count as they are).
class JsonDumpSizer {
 public:
  void null() { add_value(4); }
  void boolean(bool value) { add_value(value ? 4 : 5); }
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void floating(double value);
  void string(std::string_view text);
  void value(const Json& value);

  void begin_object() { open(); }
  void key(std::string_view key);
  void end_object() { close(); }
  void begin_array() { open(); }
  void end_array() { close(); }

  std::size_t size() const { return size_; }
  bool valid() const { return valid_; }

 private:
  // One bool is enough to place commas: a container's close leaves its parent holding a member.
  void item() {
    if (after_key_) {
      after_key_ = false;
    } else {
      size_ += first_ ? 0 : 1;
      first_ = false;
    }
  }
  void add_value(std::size_t bytes) {
    item();
    size_ += bytes;
  }
  void open() {
    add_value(1);
    first_ = true;
  }
  void close() {
    size_ += 1;
    first_ = false;
  }

  std::size_t size_ = 0;
  bool first_ = true;
  bool after_key_ = false;
  bool valid_ = true;
};

// The length of `value.dump()`, or nothing where dump() throws (a text that is not UTF-8).
std::optional<std::size_t> dumped_size(const Json& value);

// The value, and the text, that one set of token calls makes: `write(w)` is called with a
// JsonValueWriter, or with a JsonTextWriter over the answer.
template <class Write>
Json json_value_from(Write&& write) {
  JsonValueWriter w;
  write(w);
  return w.take();
}

// `reserve`: the room made first, for a long text whose size the caller can tell roughly (a
// text grown by doubling is copied, and its fresh pages touched, several times over).
template <class Write>
std::string json_text_from(Write&& write, JsonLayout layout = JsonLayout::compact, std::size_t reserve = 0) {
  std::string out;
  if (reserve > 0) out.reserve(reserve);
  JsonTextWriter w(out, layout);
  write(w);
  return out;
}

// Appends an object member without the ordered map's linear search for an equal key; callers
// know the key is new (a reader that refused duplicates, or a record's distinct keys).
Json& append_member(Json::object_t& object, std::string key, Json value);

}  // namespace corvanel::base
