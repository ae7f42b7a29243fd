#pragma once
// Stored records as JSON. Each record struct has one walk over its fields; the pretty and
// compact encoders, to_json_value and the reader all use it, so the forms cannot drift apart.
//
//   struct Attachment {
//     std::string id;
//     std::optional<std::string> mime;
//     std::vector<std::string> tags;
//     std::uint64_t size = 0;
//     JsonExtra extra;  // keys this build does not know: kept in read order, written last
//
//     template <class V> void fields(V& v) {
//       v("id", id);                                     // always written; required on read
//       v("mime", mime, Presence::null_when_absent);     // written as null when absent
//       v("tags", tags, Presence::omit_when_empty);      // missing reads as empty
//       v("size", size, Presence::always, Reading::defaulted);
//       v.extra(extra);                                  // leave out to ignore unknown keys
//     }
//   };
//
//   std::string text = encode_json_pretty(attachment);      // or encode_json_compact
//   Json value = to_json_value(attachment);
//   std::expected<Attachment, JsonError> back = read_json<Attachment>(text);
//
// Enumerations name their values; tagged unions put their tag key first:
//
//   enum class Relation { entails, contradicts };
//   constexpr std::array<std::pair<Relation, std::string_view>, 2> json_enum_names(Relation) {
//     return {{{Relation::entails, "entails"}, {Relation::contradicts, "contradicts"}}};
//   }
//   struct TextBlock { static constexpr std::string_view json_tag = "text"; ... fields ... };
//   using Block = KnownOrRaw<TaggedUnion<"type", TextBlock, ToolCallBlock>>;
//
// Field types: bool, unsigned and signed integers, double, std::string, Json (free-form),
// enumerations with a `json_enum_names` function found by argument-dependent lookup, records,
// std::optional, std::vector, LenientList, LenientListOrRaw, std::map<std::string, T> (written
// in byte order of its keys), TaggedUnion (tag key first) and KnownOrRaw (a value kept as raw
// JSON when it does not read). Other types plug in by specialising JsonCodec.
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_write.h"

#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvanel::base {

// Kept unknown keys of a record, in the order read.
using JsonExtra = Json::object_t;

// What is written for a field whose value is absent, empty or default.
enum class Presence {
  always,             // written whatever it holds (the default for plain fields)
  null_when_absent,   // optional: written as null when absent
  omit_when_absent,   // optional: left out when absent (the default for std::optional)
  omit_when_empty,    // a list or map: left out while empty
  omit_when_default,  // a number, enumeration or text: left out while it equals T{} (0, first enumerator, "")
};

// What the reader does with the field's key.
enum class Reading {
  usual,      // a missing key fails the record when the field is written always or as null,
              // otherwise leaves the field as constructed; null reads as absent for optionals
  required,   // a missing key fails the record
  defaulted,  // a missing key leaves the field as constructed
  tolerant,   // a value that does not read (null included) leaves the field absent, or as
              // constructed for a plain field, instead of failing the record
};

namespace detail {
struct JsonFoldedRead;
}

// The pieces a reader of a failed record puts together into a JsonError.
class JsonReadContext {
 public:
  // Records why the read failed; returns false for `return cx.fail(...)`.
  bool fail(std::string message);
  // "expected <what>, found <kind of node>"
  bool expected(std::string_view what, JsonNode found);
  // While a failure travels up: the member key or array index it came through.
  void add_key(std::string_view key) { reversed_path_.emplace_back(std::string(key)); }
  void add_index(std::size_t index) { reversed_path_.emplace_back(index); }
  // Forgets a failure that the caller absorbed.
  void clear() {
    message_.clear();
    reversed_path_.clear();
  }

  const std::string& message() const { return message_; }
  std::vector<JsonPathSegment> path() const { return {reversed_path_.rbegin(), reversed_path_.rend()}; }

  // While read_json walks a document whose soundness pass has not run: the walk checks the keys
  // and depth of what it reads, and notes what it could not check so that the pass runs then.
  bool checks_structure() const { return checking_; }
  // Containers open above the node being read.
  std::size_t depth() const { return depth_; }
  // A repeated key or nesting too deep was found; stays noted whatever the caller absorbs.
  bool structure_fault() {
    faulted_ = true;
    return fail("unsound document");
  }
  // Part of the document was read by a codec that does not check what it walks: the document's
  // pass will run, so the walk stops checking.
  void leave_unchecked() {
    unchecked_ = true;
    checking_ = false;
  }
  // For what is left unread (a skipped member, a value that did not read): checks it in place.
  void check_unread(JsonNode node) {
    if (checking_ && !node.is_sound_at(depth_)) faulted_ = true;
  }
  // The value as raw JSON, checked as it is built while the walk checks.
  Json raw_json(JsonNode node) {
    if (!checking_) return node.to_json();
    Json out;
    if (!node.to_checked_json(depth_, out)) faulted_ = true;
    return out;
  }

 private:
  friend class JsonDepthGuard;
  friend struct detail::JsonFoldedRead;
  std::string message_;
  std::vector<JsonPathSegment> reversed_path_;
  std::size_t depth_ = 0;
  bool checking_ = false;
  bool unchecked_ = false;
  bool faulted_ = false;
};

// Counts a container the walk enters.
class JsonDepthGuard {
 public:
  explicit JsonDepthGuard(JsonReadContext& cx) : cx_(cx) { ++cx.depth_; }
  ~JsonDepthGuard() { --cx_.depth_; }
  JsonDepthGuard(const JsonDepthGuard&) = delete;
  JsonDepthGuard& operator=(const JsonDepthGuard&) = delete;
  bool too_deep() const { return cx_.checking_ && cx_.depth_ > kJsonMaxDepth; }

 private:
  JsonReadContext& cx_;
};

// How one type is written and read. Specialisations provide
//   template <class W> static void write(W& w, const T& value);   // W: JsonTextWriter or JsonValueWriter
//   static bool read(JsonNode node, T& out, JsonReadContext& cx);  // false after cx.fail(...)
template <class T>
struct JsonCodec;

// A stored list read element by element: an element that does not read is kept as the JSON it
// was and written back at its place, so that a save never loses it. A member that is not an
// array reads as an empty list.
template <class T>
struct LenientList {
  std::vector<T> items;
  // Elements that did not read, each with the number of items that came before it.
  std::vector<std::pair<std::size_t, Json>> kept;

  bool empty() const { return items.empty() && kept.empty(); }
  bool operator==(const LenientList&) const = default;
};

// A LenientList whose member, when it is not an array (null included), is not taken for an
// empty list: it reads as one, but is kept as the JSON it was (`unread`) and written back as it
// was, so that a reader can tell "none" from "present but not readable" and a save never
// erases it. For a list whose elements own something outside the record (files), where an
// empty list would give them up.
template <class T>
struct LenientListOrRaw : LenientList<T> {
  std::optional<Json> unread;

  bool empty() const { return LenientList<T>::empty() && !unread; }
  bool operator==(const LenientListOrRaw&) const = default;
};

// A text usable as a template argument: the tag key of a TaggedUnion.
template <std::size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// A tagged union: an object whose first key, Key, names the variant; every alternative is a
// record with `static constexpr std::string_view json_tag`. The alternatives' `extra` never
// holds Key.
template <FixedString Key, class... Alternatives>
struct TaggedUnion : std::variant<Alternatives...> {
  using std::variant<Alternatives...>::variant;
  using std::variant<Alternatives...>::operator=;
  static constexpr std::string_view tag_key = Key.view();
};

// A value read as T when it fits, otherwise kept as the JSON it was and written back unchanged.
template <class T>
using KnownOrRaw = std::variant<T, Json>;

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_lenient_list = false;
template <class T>
inline constexpr bool is_lenient_list<LenientList<T>> = true;
template <class T>
inline constexpr bool is_lenient_list<LenientListOrRaw<T>> = true;

template <class T>
constexpr Presence default_presence() {
  return is_optional<T> ? Presence::omit_when_absent : Presence::always;
}

template <class T>
constexpr bool is_required(Presence presence, Reading reading) {
  if (reading != Reading::usual) return reading == Reading::required;
  if constexpr (is_optional<T> || is_lenient_list<T>) return false;
  return presence == Presence::always || presence == Presence::null_when_absent;
}

// Only used to ask whether a type has a field walk.
struct FieldProbe {
  template <class T>
  void operator()(std::string_view, T&, Presence = Presence::always, Reading = Reading::usual) {}
  void extra(JsonExtra&) {}
};

// Answers whether a record declares a key.
struct KeyFinder {
  std::string_view key;
  bool found = false;
  template <class T>
  void operator()(std::string_view name, T&, Presence = Presence::always, Reading = Reading::usual) {
    found = found || name == key;
  }
  void extra(JsonExtra&) {}
};

}  // namespace detail

template <class T>
concept JsonRecord = requires(T& record, detail::FieldProbe& probe) { record.fields(probe); };

template <class T>
concept JsonTaggedRecord = JsonRecord<T> && requires {
  { T::json_tag } -> std::convertible_to<std::string_view>;
};

template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(T value) { json_enum_names(value); };

namespace detail {

template <class W, class Record>
class FieldWriter {
 public:
  FieldWriter(W& w, Record& record, std::optional<std::string_view> tag_key)
      : w_(w), record_(record), tag_key_(tag_key) {}

  template <class T>
  void operator()(std::string_view key, const T& field, Presence presence = default_presence<T>(),
                  Reading = Reading::usual) {
    if constexpr (is_optional<T>) {
      if (!field) {
        if (presence == Presence::null_when_absent) {
          w_.key(key);
          w_.null();
        }
        return;
      }
      w_.key(key);
      JsonCodec<typename T::value_type>::write(w_, *field);
    } else {
      if (presence == Presence::omit_when_empty) {
        if constexpr (requires { field.empty(); }) {
          if (field.empty()) return;
        } else {
          assert(!"omit_when_empty needs a list or map");
        }
      }
      if (presence == Presence::omit_when_default) {
        // Only plain values: the check is compiled for every field, and containers of
        // incomparable records would claim to be comparable.
        if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::same_as<T, std::string>) {
          if (field == T{}) return;
        } else {
          assert(!"omit_when_default needs a number, an enumeration or a text");
        }
      }
      w_.key(key);
      JsonCodec<T>::write(w_, field);
    }
  }

  // Kept keys come last. One that collides with a declared key is not written: a duplicate key
  // would make the whole file unreadable.
  void extra(const JsonExtra& extra) {
    for (const auto& [key, value] : extra) {
      if (is_declared(key)) continue;
      w_.key(key);
      w_.value(value);
    }
  }

 private:
  bool is_declared(std::string_view key) {
    if (tag_key_ && key == *tag_key_) return true;
    KeyFinder finder{key};
    record_.fields(finder);
    return finder.found;
  }

  W& w_;
  Record& record_;
  std::optional<std::string_view> tag_key_;
};

template <class W, class Record>
void write_fields(W& w, const Record& record, std::optional<std::string_view> tag_key = std::nullopt) {
  // The walk is shared with the reader, so it takes a mutable record; writing only reads it.
  auto& walked = const_cast<Record&>(record);
  FieldWriter<W, Record> writer(w, walked, tag_key);
  walked.fields(writer);
}

// Reads through T's codec; one of another module may not check what it walks (see
// JsonReadContext::checks_structure), and then the document's own pass runs after the read.
template <class T>
bool read_value(JsonNode node, T& out, JsonReadContext& cx) {
  if constexpr (!requires { JsonCodec<T>::checks_structure; }) cx.leave_unchecked();
  return JsonCodec<T>::read(node, out, cx);
}

template <class T>
bool read_field(JsonNode node, T& field, Reading reading, JsonReadContext& cx) {
  if constexpr (is_optional<T>) {
    if (node.is_null()) {
      field.reset();
      return true;
    }
    field.emplace();
    if (read_value(node, *field, cx)) return true;
    field.reset();
    if (reading != Reading::tolerant) return false;
    cx.clear();
    cx.check_unread(node);
    return true;
  } else {
    if (reading != Reading::tolerant) return read_value(node, field, cx);
    T value{};
    if (read_value(node, value, cx)) {
      field = std::move(value);
    } else {
      cx.clear();
      cx.check_unread(node);
    }
    return true;
  }
}

// Whether a member's key is a declared name: the name's length is known where the walk is
// compiled, so the bytes are compared inline rather than through a library call per field.
[[gnu::always_inline]] inline bool is_key(std::string_view name, std::string_view key) {
  return name.size() == key.size() && std::memcmp(name.data(), key.data(), name.size()) == 0;
}

// Offers one member of an object to the record's walk; the declared field with its key reads it.
class MemberReader {
 public:
  MemberReader(std::string_view key, JsonNode value, JsonReadContext& cx) : key_(key), value_(value), cx_(cx) {}

  template <class T>
  // Inlined into the record's walk, where each name is a literal of known length.
  [[gnu::always_inline]] void operator()(std::string_view name, T& field, Presence = default_presence<T>(),
                                         Reading reading = Reading::usual) {
    std::size_t index = index_++;
    if (matched_ || !is_key(name, key_)) return;
    assert(index < 64 && "a record has at most 64 declared keys");
    matched_ = index;
    ok_ = read_field(value_, field, reading, cx_);
  }
  void extra(JsonExtra& extra) { extra_ = &extra; }

  std::optional<std::size_t> matched() const { return matched_; }
  bool ok() const { return ok_; }
  JsonExtra* extra_map() const { return extra_; }

 private:
  std::string_view key_;
  JsonNode value_;
  JsonReadContext& cx_;
  std::size_t index_ = 0;
  std::optional<std::size_t> matched_;
  bool ok_ = true;
  JsonExtra* extra_ = nullptr;
};

// After the members: fails on the first required field whose key was not there.
class MissingChecker {
 public:
  MissingChecker(std::uint64_t seen, JsonReadContext& cx) : seen_(seen), cx_(cx) {}

  template <class T>
  void operator()(std::string_view name, T&, Presence presence = default_presence<T>(),
                  Reading reading = Reading::usual) {
    std::size_t index = index_++;
    if (!ok_ || index >= 64 || ((seen_ >> index) & 1) != 0) return;
    if (is_required<T>(presence, reading)) ok_ = cx_.fail("missing field `" + std::string(name) + "`");
  }
  void extra(JsonExtra&) {}
  bool ok() const { return ok_; }

 private:
  std::uint64_t seen_;
  JsonReadContext& cx_;
  std::size_t index_ = 0;
  bool ok_ = true;
};

// The keys of an object that no declared field took, while the walk checks that none repeats.
// More than fit here leave the check to the document's pass.
class UnmatchedKeys {
 public:
  // False when `key` was already there.
  bool add(std::string_view key, JsonReadContext& cx) {
    for (std::size_t i = 0; i < count_; ++i)
      if (keys_.at[i] == key) return false;
    if (count_ == kCapacity) {
      cx.leave_unchecked();
    } else {
      keys_.at[count_++] = key;
    }
    return true;
  }

 private:
  static constexpr std::size_t kCapacity = 16;
  // Left unset: most objects have no unknown key, and every read record builds one of these.
  union Keys {
    Keys() {}
    std::string_view at[kCapacity];
  } keys_;
  std::size_t count_ = 0;
};

template <class Record>
bool read_members(JsonNode object, Record& record, JsonReadContext& cx,
                  std::optional<std::string_view> tag_key = std::nullopt) {
  JsonDepthGuard depth(cx);
  if (depth.too_deep()) return cx.structure_fault();
  const bool checking = cx.checks_structure();
  std::uint64_t seen = 0;
  bool tag_seen = false;
  UnmatchedKeys unmatched;
  for (JsonNode::Member member : object.members()) {
    if (tag_key && is_key(*tag_key, member.key)) {
      // The tag's value is a text, read by the union; only a repeat of its key is left to find.
      if (checking && std::exchange(tag_seen, true)) return cx.structure_fault();
      continue;
    }
    MemberReader reader(member.key, member.value, cx);
    record.fields(reader);
    if (auto index = reader.matched()) {
      if (!reader.ok()) {
        cx.add_key(member.key);
        return false;
      }
      if (*index < 64) {
        const std::uint64_t bit = std::uint64_t{1} << *index;
        if (checking && (seen & bit) != 0) return cx.structure_fault();
        seen |= bit;
      } else {
        cx.leave_unchecked();
      }
      continue;
    }
    if (checking && !unmatched.add(member.key, cx)) return cx.structure_fault();
    if (JsonExtra* extra = reader.extra_map()) {
      append_member(*extra, std::string(member.key), cx.raw_json(member.value));
    } else {
      cx.check_unread(member.value);
    }
  }
  MissingChecker checker(seen, cx);
  record.fields(checker);
  return checker.ok();
}

// The array form of a record: its field values in declaration order, exactly one per field.
class FieldCounter {
 public:
  template <class T>
  void operator()(std::string_view, T&, Presence = default_presence<T>(), Reading = Reading::usual) {
    ++count_;
  }
  void extra(JsonExtra&) {}
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

class ElementReader {
 public:
  ElementReader(const std::vector<JsonNode>& elements, JsonReadContext& cx) : elements_(elements), cx_(cx) {}

  template <class T>
  void operator()(std::string_view, T& field, Presence = default_presence<T>(), Reading reading = Reading::usual) {
    std::size_t index = index_++;
    if (!ok_) return;
    ok_ = read_field(elements_[index], field, reading, cx_);
    if (!ok_) cx_.add_index(index);
  }
  void extra(JsonExtra&) {}
  bool ok() const { return ok_; }

 private:
  const std::vector<JsonNode>& elements_;
  JsonReadContext& cx_;
  std::size_t index_ = 0;
  bool ok_ = true;
};

template <class Record>
bool read_elements(JsonNode array, Record& record, JsonReadContext& cx, std::string_view name) {
  JsonDepthGuard depth(cx);
  if (depth.too_deep()) return cx.structure_fault();
  FieldCounter counter;
  record.fields(counter);
  std::vector<JsonNode> elements;
  for (JsonNode element : array.elements()) elements.push_back(element);
  if (elements.size() != counter.count()) {
    return cx.fail("invalid length " + std::to_string(elements.size()) + ", expected " + std::string(name) + " with " +
                   std::to_string(counter.count()) + (counter.count() == 1 ? " element" : " elements"));
  }
  ElementReader reader(elements, cx);
  record.fields(reader);
  return reader.ok();
}

}  // namespace detail

// A record that stands as an object or as an array of its field values in declaration order
// (`name` is the expectation text of a refusal: "struct BoundKey").
template <class Record>
bool read_object_or_elements(JsonNode node, Record& record, JsonReadContext& cx, std::string_view name) {
  if (node.kind() == JsonNode::Kind::object) return detail::read_members(node, record, cx);
  if (node.kind() == JsonNode::Kind::array) return detail::read_elements(node, record, cx, name);
  return cx.expected(name, node);
}

// --- codecs ---

template <>
struct JsonCodec<Json> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const Json& value) { w.value(value); }
  static bool read(JsonNode node, Json& out, JsonReadContext& cx) {
    out = cx.raw_json(node);
    return true;
  }
};

template <>
struct JsonCodec<bool> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, bool value) { w.boolean(value); }
  static bool read(JsonNode node, bool& out, JsonReadContext& cx) {
    if (node.kind() != JsonNode::Kind::boolean) return cx.expected("a boolean", node);
    out = node.get_bool();
    return true;
  }
};

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct JsonCodec<T> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, T value) { w.unsigned_integer(value); }
  static bool read(JsonNode node, T& out, JsonReadContext& cx) {
    if (node.kind() != JsonNode::Kind::unsigned_integer) return cx.expected("an unsigned integer", node);
    std::uint64_t value = node.get_unsigned();
    if (value > std::numeric_limits<T>::max()) return cx.fail("integer out of range");
    out = static_cast<T>(value);
    return true;
  }
};

template <std::signed_integral T>
struct JsonCodec<T> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, T value) { w.signed_integer(value); }
  static bool read(JsonNode node, T& out, JsonReadContext& cx) {
    std::int64_t value;
    if (node.kind() == JsonNode::Kind::signed_integer) {
      value = node.get_signed();
    } else if (node.kind() == JsonNode::Kind::unsigned_integer) {
      if (node.get_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return cx.fail("integer out of range");
      value = static_cast<std::int64_t>(node.get_unsigned());
    } else {
      return cx.expected("an integer", node);
    }
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
      return cx.fail("integer out of range");
    out = static_cast<T>(value);
    return true;
  }
};

template <>
struct JsonCodec<double> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, double value) { w.floating(value); }
  static bool read(JsonNode node, double& out, JsonReadContext& cx) {
    if (!node.is_number()) return cx.expected("a number", node);
    out = node.get_double();
    return true;
  }
};

template <>
struct JsonCodec<std::string> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const std::string& value) { w.string(value); }
  static bool read(JsonNode node, std::string& out, JsonReadContext& cx) {
    if (node.kind() != JsonNode::Kind::string) return cx.expected("a string", node);
    out = std::string(node.get_string());  // built at its size: cheaper than assigning over the old
    return true;
  }
};

template <JsonEnum T>
struct JsonCodec<T> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, T value) {
    for (const auto& [v, name] : json_enum_names(value)) {
      if (v == value) {
        w.string(name);
        return;
      }
    }
    assert(!"an enumeration value without a name");
    w.null();
  }
  static bool read(JsonNode node, T& out, JsonReadContext& cx) {
    if (node.kind() != JsonNode::Kind::string) return cx.expected("a string", node);
    std::string_view text = node.get_string();
    for (const auto& [v, name] : json_enum_names(out)) {
      if (name == text) {
        out = v;
        return true;
      }
    }
    return cx.fail("unknown value " + encode_json_compact(Json(std::string(text))));
  }
};

// Writes a record through its field walk; a JsonCodec specialisation whose reading needs a
// rule beyond the walk inherits its writing from here.
template <class T>
struct RecordWalkWriter {
  template <class W>
  static void write(W& w, const T& record) {
    w.begin_object();
    detail::write_fields(w, record);
    w.end_object();
  }
};

// A record may name itself for a refusal (`static constexpr std::string_view json_name =
// "struct CramSheet";`); otherwise it is "an object".
template <JsonRecord T>
struct JsonCodec<T> : RecordWalkWriter<T> {
  static constexpr bool checks_structure = true;
  static bool read(JsonNode node, T& out, JsonReadContext& cx) {
    if (node.kind() != JsonNode::Kind::object) {
      if constexpr (requires { T::json_name; }) {
        return cx.expected(T::json_name, node);
      } else {
        return cx.expected("an object", node);
      }
    }
    return detail::read_members(node, out, cx);
  }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const std::optional<T>& value) {
    if (value) {
      JsonCodec<T>::write(w, *value);
    } else {
      w.null();
    }
  }
  static bool read(JsonNode node, std::optional<T>& out, JsonReadContext& cx) {
    return detail::read_field(node, out, Reading::usual, cx);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& item : list) JsonCodec<T>::write(w, item);
    w.end_array();
  }
  static bool read(JsonNode node, std::vector<T>& out, JsonReadContext& cx) {
    if (node.kind() != JsonNode::Kind::array) return cx.expected("an array", node);
    JsonDepthGuard depth(cx);
    if (depth.too_deep()) return cx.structure_fault();
    out.clear();
    out.reserve(node.element_count());
    std::size_t index = 0;
    for (JsonNode element : node.elements()) {
      if (!detail::read_value(element, out.emplace_back(), cx)) {
        cx.add_index(index);
        return false;
      }
      ++index;
    }
    return true;
  }
};

template <class T>
struct JsonCodec<LenientList<T>> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const LenientList<T>& list) {
    w.begin_array();
    auto kept = list.kept.begin();
    for (std::size_t i = 0; i <= list.items.size(); ++i) {
      for (; kept != list.kept.end() && (kept->first <= i || i == list.items.size()); ++kept) w.value(kept->second);
      if (i < list.items.size()) JsonCodec<T>::write(w, list.items[i]);
    }
    w.end_array();
  }
  static bool read(JsonNode node, LenientList<T>& out, JsonReadContext& cx) {
    out.items.clear();
    out.kept.clear();
    if (node.kind() != JsonNode::Kind::array) {
      cx.check_unread(node);
      return true;
    }
    JsonDepthGuard depth(cx);
    if (depth.too_deep()) return cx.structure_fault();
    for (JsonNode element : node.elements()) {
      T item{};
      if (detail::read_value(element, item, cx)) {
        out.items.push_back(std::move(item));
      } else {
        cx.clear();
        out.kept.emplace_back(out.items.size(), cx.raw_json(element));
      }
    }
    return true;
  }
};

template <class T>
struct JsonCodec<LenientListOrRaw<T>> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const LenientListOrRaw<T>& list) {
    if (list.unread) {
      w.value(*list.unread);
    } else {
      JsonCodec<LenientList<T>>::write(w, list);
    }
  }
  static bool read(JsonNode node, LenientListOrRaw<T>& out, JsonReadContext& cx) {
    out.unread.reset();
    if (node.kind() == JsonNode::Kind::array) return JsonCodec<LenientList<T>>::read(node, out, cx);
    out.items.clear();
    out.kept.clear();
    out.unread = cx.raw_json(node);
    return true;
  }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const std::map<std::string, T>& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
      w.key(key);
      JsonCodec<T>::write(w, value);
    }
    w.end_object();
  }
  static bool read(JsonNode node, std::map<std::string, T>& out, JsonReadContext& cx) {
    if (node.kind() != JsonNode::Kind::object) return cx.expected("an object", node);
    JsonDepthGuard depth(cx);
    if (depth.too_deep()) return cx.structure_fault();
    out.clear();
    for (JsonNode::Member member : node.members()) {
      auto [slot, added] = out.try_emplace(std::string(member.key));
      if (!added && cx.checks_structure()) return cx.structure_fault();
      if (!detail::read_value(member.value, slot->second, cx)) {
        cx.add_key(member.key);
        return false;
      }
    }
    return true;
  }
};

template <FixedString Key, JsonTaggedRecord... Alternatives>
struct JsonCodec<TaggedUnion<Key, Alternatives...>> {
  static constexpr bool checks_structure = true;
  using Union = TaggedUnion<Key, Alternatives...>;
  static constexpr std::string_view kKey = Key.view();

  template <class W>
  static void write(W& w, const Union& value) {
    std::visit(
        [&](const auto& alternative) {
          w.begin_object();
          w.key(kKey);
          w.string(std::remove_cvref_t<decltype(alternative)>::json_tag);
          detail::write_fields(w, alternative, kKey);
          w.end_object();
        },
        static_cast<const std::variant<Alternatives...>&>(value));
  }

  static bool read(JsonNode node, Union& out, JsonReadContext& cx) {
    if (node.kind() != JsonNode::Kind::object) return cx.expected("an object", node);
    std::optional<std::string_view> tag;
    for (JsonNode::Member member : node.members()) {
      if (!detail::is_key(kKey, member.key)) continue;
      if (member.value.kind() != JsonNode::Kind::string) {
        cx.expected("a string", member.value);
        cx.add_key(kKey);
        return false;
      }
      tag = member.value.get_string();
      break;
    }
    if (!tag) return cx.fail("missing field `" + std::string(kKey) + "`");
    bool known = false, ok = false;
    // Read in place: a failed read leaves `out` partly filled, and every caller discards it then.
    auto try_alternative = [&]<class A>(A*) {
      if (known || !detail::is_key(A::json_tag, *tag)) return;
      known = true;
      ok = detail::read_members(node, out.template emplace<A>(), cx, kKey);
    };
    (try_alternative(static_cast<Alternatives*>(nullptr)), ...);
    if (known) return ok;
    cx.fail("unknown variant " + encode_json_compact(Json(std::string(*tag))));
    cx.add_key(kKey);
    return false;
  }
};

template <class T>
struct JsonCodec<KnownOrRaw<T>> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const KnownOrRaw<T>& value) {
    if (const T* known = std::get_if<T>(&value)) {
      JsonCodec<T>::write(w, *known);
    } else {
      w.value(std::get<Json>(value));
    }
  }
  static bool read(JsonNode node, KnownOrRaw<T>& out, JsonReadContext& cx) {
    if (!detail::read_value(node, out.template emplace<0>(), cx)) {
      cx.clear();
      out = cx.raw_json(node);
    }
    return true;
  }
};

// --- entry points ---

template <class T>
std::string encode_json_pretty(const T& value) {
  return json_text_from([&](auto& w) { JsonCodec<T>::write(w, value); }, JsonLayout::pretty);
}

template <class T>
std::string encode_json_compact(const T& value) {
  return json_text_from([&](auto& w) { JsonCodec<T>::write(w, value); });
}

// The in-memory form with the same keys, order and presence rules as the text.
template <class T>
Json to_json_value(const T& value) {
  return json_value_from([&](auto& w) { JsonCodec<T>::write(w, value); });
}

// The length of `to_json_value(value).dump()`, counted from the same walk without building the
// value; nothing where dump() would throw (a text that is not UTF-8).
template <class T>
std::optional<std::size_t> dumped_size(const T& value) {
  JsonDumpSizer sizer;
  JsonCodec<T>::write(sizer, value);
  if (!sizer.valid()) return std::nullopt;
  return sizer.size();
}

// Parses a text holding exactly one T. Errors name the member path and its line and column.
template <class T>
std::expected<T, JsonError> read_json_document(const std::expected<JsonDocument, JsonError>& document) {
  if (!document) return std::unexpected(document.error());
  T out{};
  JsonReadContext cx;
  if (!JsonCodec<T>::read(document->root(), out, cx)) return std::unexpected(document->error_at(cx.message(), cx.path()));
  return out;
}

namespace detail {

// Reads a T from a document parsed without its soundness pass, the walk checking the keys and
// depth of what it reads: the pass costs a walk of its own over every key. It still runs when
// the walk could not check everything it read, or when the read failed, and first, so that the
// refusal is the same as for a checked document (the text's structure before the record's).
struct JsonFoldedRead {
  template <class T>
  static std::expected<T, JsonError> read(const std::expected<JsonDocument, JsonError>& document) {
    if (!document) return std::unexpected(document.error());
    T out{};
    JsonReadContext cx;
    cx.checking_ = true;
    const bool ok = read_value(document->root(), out, cx);
    if (ok && !cx.unchecked_ && !cx.faulted_) return out;
    if (auto error = JsonUncheckedDocument::structure_error(*document)) return std::unexpected(std::move(*error));
    if (cx.faulted_) return read_json_document<T>(document);  // the pass found none: read as a checked document
    if (!ok) return std::unexpected(document->error_at(cx.message(), cx.path()));
    return out;
  }
};

}  // namespace detail

// A record whose own codec checks nothing is read from a document checked as a whole first.
template <class T>
std::expected<T, JsonError> read_json(std::string_view text) {
  if constexpr (requires { JsonCodec<T>::checks_structure; }) {
    return detail::JsonFoldedRead::read<T>(detail::JsonUncheckedDocument::parse(text));
  } else {
    return read_json_document<T>(JsonDocument::parse(text));
  }
}

// The same for a text the reader keeps while it reads: a large file read with
// kJsonReadPadding bytes of spare capacity is parsed without a copy.
template <class T>
std::expected<T, JsonError> read_json_owned(std::string text) {
  if constexpr (requires { JsonCodec<T>::checks_structure; }) {
    return detail::JsonFoldedRead::read<T>(detail::JsonUncheckedDocument::parse_owned(std::move(text)));
  } else {
    return read_json_document<T>(JsonDocument::parse_owned(std::move(text)));
  }
}

}  // namespace corvanel::base
