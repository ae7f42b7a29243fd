#include "base/json_read.h"

#include "base/json_locate.h"
#include "base/json_write.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>

namespace corvanel::base {

namespace dom = simdjson::dom;

struct JsonNodeAccess {
  static_assert(sizeof(dom::element) == 16 && std::is_trivially_copyable_v<dom::element>);
  static_assert(sizeof(dom::array::iterator) == 16 && std::is_trivially_copyable_v<dom::array::iterator>);
  static_assert(sizeof(dom::object::iterator) == 16 && std::is_trivially_copyable_v<dom::object::iterator>);

  static dom::element element(const JsonNode& n) { return std::bit_cast<dom::element>(n.element_); }
  static JsonNode node(dom::element e) {
    JsonNode n;
    n.element_ = std::bit_cast<decltype(n.element_)>(e);
    return n;
  }
  static dom::array::iterator it(const JsonNode::ElementIterator& i) { return std::bit_cast<dom::array::iterator>(i.it_); }
  static JsonNode::ElementIterator wrap(dom::array::iterator i) {
    JsonNode::ElementIterator w;
    w.it_ = std::bit_cast<decltype(w.it_)>(i);
    return w;
  }
  static dom::object::iterator it(const JsonNode::MemberIterator& i) { return std::bit_cast<dom::object::iterator>(i.it_); }
  static JsonNode::MemberIterator wrap(dom::object::iterator i) {
    JsonNode::MemberIterator w;
    w.it_ = std::bit_cast<decltype(w.it_)>(i);
    return w;
  }
};

namespace {

using Access = JsonNodeAccess;

Json to_json(dom::element e) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      Json out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      dom::object object = e.get_object().value_unsafe();
      members.reserve(object.size());
      for (dom::key_value_pair member : object) append_member(members, std::string(member.key), to_json(member.value));
      return out;
    }
    case dom::element_type::ARRAY: {
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      dom::array array = e.get_array().value_unsafe();
      elements.reserve(array.size());
      for (dom::element element : array) elements.push_back(to_json(element));
      return out;
    }
    case dom::element_type::STRING: return Json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::INT64: {
      std::int64_t v = e.get_int64().value_unsafe();
      return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
    }
    case dom::element_type::UINT64: return Json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return Json(e.get_double().value_unsafe());
    case dom::element_type::BOOL: return Json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE: return Json(nullptr);
  }
  return Json(nullptr);
}

struct DuplicateKey {
  std::vector<JsonPathSegment> path;  // of the object
  std::string key;
};

enum class Fault { none, duplicate_key, too_deep };

// Finds the first object, in document order, that holds a key twice, and enforces the nesting
// limit exactly: simdjson's own count depends on what the innermost container holds, so its
// limit is set a little higher and only bounds this recursion. `keys` is scratch space shared
// by the whole walk.

Fault find_structure_fault(dom::element e, std::size_t depth, std::vector<std::string_view>& keys,
                           DuplicateKey& found) {
  bool is_array = e.type() == dom::element_type::ARRAY;
  if (!is_array && e.type() != dom::element_type::OBJECT) return Fault::none;
  if (++depth > kJsonMaxDepth) return Fault::too_deep;
  if (is_array) {
    std::size_t index = 0;
    dom::array array = e.get_array().value_unsafe();
    for (dom::element element : array) {
      if (Fault fault = find_structure_fault(element, depth, keys, found); fault != Fault::none) {
        found.path.emplace_back(index);
        return fault;
      }
      ++index;
    }
    return Fault::none;
  }
  dom::object object = e.get_object().value_unsafe();
  keys.clear();
  for (dom::key_value_pair member : object) keys.push_back(member.key);
  std::optional<std::string_view> duplicate;
  if (keys.size() <= 16) {
    for (std::size_t i = 1; i < keys.size() && !duplicate; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (keys[i] == keys[j]) {
          duplicate = keys[i];
          break;
        }
  } else {
    std::sort(keys.begin(), keys.end());
    if (auto it = std::adjacent_find(keys.begin(), keys.end()); it != keys.end()) duplicate = *it;
  }
  if (duplicate) {
    found.key = std::string(*duplicate);
    return Fault::duplicate_key;
  }
  for (dom::key_value_pair member : object) {
    if (Fault fault = find_structure_fault(member.value, depth, keys, found); fault != Fault::none) {
      found.path.emplace_back(std::string(member.key));
      return fault;
    }
  }
  return Fault::none;
}

// Whether the document holds no object with a repeated key and nests no deeper than
// kJsonMaxDepth: one linear pass over simdjson's tape (a word per value, strings in a buffer of
// their own), the cost of a sound document. A document that fails it is walked again by
// find_structure_fault, which names the first fault in document order.
bool tape_structure_is_sound(const dom::document& doc, std::vector<std::string_view>& keys) {
  const std::uint64_t* tape = doc.tape.get();
  const std::uint8_t* strings = doc.string_buf.get();
  constexpr std::uint64_t kPayload = 0x00FFFFFFFFFFFFFFull;
  struct Open {
    bool object;
    bool key_next;
    std::uint32_t keys_from;
  };
  std::array<Open, kJsonMaxDepth + 1> open;  // written before it is read: not zeroed for every small text
  std::size_t depth = 0;
  const std::size_t end = tape[0] & kPayload;  // the root's closing word
  std::size_t i = 1;
  auto repeats = [&](std::size_t from) {
    auto first = keys.begin() + static_cast<std::ptrdiff_t>(from);
    const std::size_t count = keys.size() - from;
    if (count <= 16) {
      for (std::size_t a = from + 1; a < keys.size(); ++a)
        for (std::size_t b = from; b < a; ++b)
          if (keys[a] == keys[b]) return true;
      return false;
    }
    std::sort(first, keys.end());
    return std::adjacent_find(first, keys.end()) != keys.end();
  };
  while (i < end) {
    const std::uint64_t word = tape[i];
    const char type = static_cast<char>(word >> 56);
    if (depth > 0 && open[depth - 1].object && open[depth - 1].key_next && type == '"') {
      std::uint32_t length;
      const std::uint8_t* at = strings + (word & kPayload);
      std::memcpy(&length, at, sizeof length);
      keys.emplace_back(reinterpret_cast<const char*>(at + sizeof length), length);
      open[depth - 1].key_next = false;
      ++i;
      continue;
    }
    switch (type) {
      case '{':
      case '[':
        if (depth == kJsonMaxDepth) return false;
        open[depth++] = {type == '{', true, static_cast<std::uint32_t>(keys.size())};
        ++i;
        continue;
      case '}':
        --depth;
        if (repeats(open[depth].keys_from)) return false;
        keys.resize(open[depth].keys_from);
        ++i;
        break;
      case ']':
        --depth;
        ++i;
        break;
      case 'l':
      case 'u':
      case 'd': i += 2; break;
      default: ++i; break;
    }
    if (depth > 0) open[depth - 1].key_next = true;
  }
  return true;
}

JsonError error_with_position(std::string_view text, std::size_t offset, std::string_view message) {
  auto [line, column] = detail::line_column_at(text, offset);
  return {fmt::format("{} at line {}, column {}", message, line, column), line, column};
}

JsonError syntax_error(std::string_view text, const detail::JsonScanResult& scan, simdjson::error_code code) {
  if (scan.fault) return error_with_position(text, scan.fault->offset, scan.fault->message);
  switch (code) {
    case simdjson::CAPACITY: return {"document too large"};
    case simdjson::MEMALLOC: return {"out of memory"};
    default: return {simdjson::error_message(code)};
  }
}

constexpr std::size_t kSimdjsonDepth = kJsonMaxDepth + 2;

// A parser and its padded input buffer are costly to set up for every document: each thread
// keeps one for its next document, unless it grew past documents of a few megabytes.
constexpr std::size_t kCachedCapacity = 4 << 20;

struct Workspace {
  dom::parser parser;
  std::string padded;  // the text followed by the zeroed padding simdjson reads past its end
};
thread_local std::unique_ptr<Workspace> cached_workspace;

std::unique_ptr<Workspace> take_workspace() {
  if (cached_workspace) return std::move(cached_workspace);
  return std::make_unique<Workspace>();
}

}  // namespace

static_assert(kJsonReadPadding == simdjson::SIMDJSON_PADDING);

struct JsonDocument::State {
  std::unique_ptr<Workspace> workspace = take_workspace();
  std::string owned;    // the text, when the document keeps it (parse_owned), followed by the padding
  bool in_place = false;  // parsed from `owned`
  std::string patched;  // the text with wide integers made floats, when it had any
  std::string_view text;
  dom::element root;

  ~State() {
    if (workspace->parser.capacity() <= kCachedCapacity && workspace->padded.capacity() <= kCachedCapacity + 64 &&
        !cached_workspace)
      cached_workspace = std::move(workspace);
  }

  simdjson::error_code parse(std::string_view input) {
    // Sized once: growing to fit the padding would copy a large text twice.
    workspace->padded.reserve(input.size() + simdjson::SIMDJSON_PADDING);
    workspace->padded.assign(input);
    workspace->padded.append(simdjson::SIMDJSON_PADDING, '\0');
    return workspace->parser.parse(workspace->padded.data(), input.size(), false).get(root);
  }

  // The owned text where it lies: a text of megabytes copied to a fresh buffer costs its size in
  // page faults as well as the copy.
  simdjson::error_code parse_owned() { return workspace->parser.parse(owned.data(), text.size(), false).get(root); }
};

std::expected<JsonDocument, JsonError> JsonDocument::parse(std::string_view text) {
  auto state = std::make_unique<State>();
  state->text = text;
  return parse_state(std::move(state));
}

std::expected<JsonDocument, JsonError> JsonDocument::parse_owned(std::string text) {
  auto state = std::make_unique<State>();
  const std::size_t size = text.size();
  state->owned = std::move(text);
  state->owned.append(simdjson::SIMDJSON_PADDING, '\0');
  state->text = std::string_view(state->owned.data(), size);
  state->in_place = true;
  return parse_state(std::move(state));
}

std::expected<JsonDocument, JsonError> JsonDocument::parse_state(std::unique_ptr<State> state) {
  const std::string_view text = state->text;
  dom::parser& parser = state->workspace->parser;
  if (parser.max_depth() != kSimdjsonDepth) {
    if (auto code = parser.allocate(std::max<std::size_t>(text.size(), 64), kSimdjsonDepth))
      return std::unexpected(syntax_error(text, {}, code));
  }
  auto code = state->in_place ? state->parse_owned() : state->parse(text);
  if (code) {
    detail::JsonScanResult scan = detail::scan_json(text, kJsonMaxDepth);
    if (code != simdjson::NUMBER_ERROR || scan.fault || scan.wide_integer_ends.empty())
      return std::unexpected(syntax_error(text, scan, code));
    // Integers wider than 64 bits read as floats, as they do in most JSON readers.
    std::size_t from = 0;
    for (std::size_t end : scan.wide_integer_ends) {
      state->patched.append(text.substr(from, end - from));
      state->patched.append(".0");
      from = end;
    }
    state->patched.append(text.substr(from));
    state->text = state->patched;
    code = state->parse(state->patched);
    if (code) return std::unexpected(syntax_error(text, {}, code));
  }
  std::vector<std::string_view> scratch;
  if (tape_structure_is_sound(state->workspace->parser.doc, scratch)) return JsonDocument(std::move(state));
  scratch.clear();
  DuplicateKey duplicate;
  JsonDocument document(std::move(state));
  Fault fault = find_structure_fault(document.state_->root, 0, scratch, duplicate);
  if (fault == Fault::too_deep) {
    detail::JsonScanResult scan = detail::scan_json(text, kJsonMaxDepth);
    if (scan.fault) return std::unexpected(syntax_error(text, scan, {}));
    return std::unexpected(JsonError{fmt::format("nesting deeper than {} levels", kJsonMaxDepth)});
  }
  if (fault == Fault::duplicate_key) {
    std::reverse(duplicate.path.begin(), duplicate.path.end());
    return std::unexpected(document.error_at(fmt::format("duplicate key {}", encode_json_compact(Json(duplicate.key))),
                                             duplicate.path));
  }
  return document;
}

JsonDocument::JsonDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonNode JsonDocument::root() const noexcept { return Access::node(state_->root); }

JsonError JsonDocument::error_at(std::string_view message, const std::vector<JsonPathSegment>& path) const {
  std::string where = json_path_text(path);
  std::optional<std::size_t> offset = detail::find_json_value(state_->text, path);
  if (!offset) return {fmt::format("{} at {}", message, where)};
  auto [line, column] = detail::line_column_at(state_->text, *offset);
  return {fmt::format("{} at {} (line {}, column {})", message, where, line, column), line, column};
}

std::string json_path_text(const std::vector<JsonPathSegment>& path) {
  std::string out = "$";
  for (const JsonPathSegment& segment : path) {
    if (const auto* index = std::get_if<std::size_t>(&segment)) {
      out += fmt::format("[{}]", *index);
      continue;
    }
    const std::string& key = std::get<std::string>(segment);
    bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9') &&
                 std::all_of(key.begin(), key.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                 });
    if (plain) {
      out += '.';
      out += key;
    } else {
      out += '[';
      out += encode_json_compact(Json(key));
      out += ']';
    }
  }
  return out;
}

std::expected<Json, JsonError> parse_json(std::string_view text) {
  auto document = JsonDocument::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return document->root().to_json();
}

// --- JsonNode ---

JsonNode::Kind JsonNode::kind() const noexcept {
  dom::element e = Access::element(*this);
  switch (e.type()) {
    case dom::element_type::OBJECT: return Kind::object;
    case dom::element_type::ARRAY: return Kind::array;
    case dom::element_type::STRING: return Kind::string;
    case dom::element_type::INT64:
      return e.get_int64().value_unsafe() >= 0 ? Kind::unsigned_integer : Kind::signed_integer;
    case dom::element_type::UINT64: return Kind::unsigned_integer;
    case dom::element_type::DOUBLE: return Kind::floating;
    case dom::element_type::BOOL: return Kind::boolean;
    case dom::element_type::NULL_VALUE: return Kind::null;
  }
  return Kind::null;
}

bool JsonNode::is_number() const noexcept {
  Kind k = kind();
  return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
}

bool JsonNode::get_bool() const noexcept { return Access::element(*this).get_bool().value_unsafe(); }

std::uint64_t JsonNode::get_unsigned() const noexcept {
  dom::element e = Access::element(*this);
  if (e.type() == dom::element_type::UINT64) return e.get_uint64().value_unsafe();
  return static_cast<std::uint64_t>(e.get_int64().value_unsafe());
}

std::int64_t JsonNode::get_signed() const noexcept {
  dom::element e = Access::element(*this);
  if (e.type() == dom::element_type::UINT64) return static_cast<std::int64_t>(e.get_uint64().value_unsafe());
  return e.get_int64().value_unsafe();
}

double JsonNode::get_double() const noexcept {
  dom::element e = Access::element(*this);
  switch (e.type()) {
    case dom::element_type::INT64: return static_cast<double>(e.get_int64().value_unsafe());
    case dom::element_type::UINT64: return static_cast<double>(e.get_uint64().value_unsafe());
    default: return e.get_double().value_unsafe();
  }
}

std::string_view JsonNode::get_string() const noexcept { return Access::element(*this).get_string().value_unsafe(); }

Json JsonNode::to_json() const { return base::to_json(Access::element(*this)); }

JsonNode::Range<JsonNode::ElementIterator> JsonNode::elements() const noexcept {
  dom::array array = Access::element(*this).get_array().value_unsafe();
  return {Access::wrap(array.begin()), Access::wrap(array.end())};
}

std::size_t JsonNode::element_count() const noexcept { return Access::element(*this).get_array().value_unsafe().size(); }

JsonNode::Range<JsonNode::MemberIterator> JsonNode::members() const noexcept {
  dom::object object = Access::element(*this).get_object().value_unsafe();
  return {Access::wrap(object.begin()), Access::wrap(object.end())};
}

JsonNode JsonNode::ElementIterator::operator*() const noexcept { return Access::node(*Access::it(*this)); }
JsonNode::ElementIterator& JsonNode::ElementIterator::operator++() noexcept {
  *this = Access::wrap(++Access::it(*this));
  return *this;
}
bool JsonNode::ElementIterator::operator==(const ElementIterator& other) const noexcept {
  return Access::it(*this) == Access::it(other);
}

JsonNode::Member JsonNode::MemberIterator::operator*() const noexcept {
  dom::object::iterator it = Access::it(*this);
  return {it.key(), Access::node(it.value())};
}
JsonNode::MemberIterator& JsonNode::MemberIterator::operator++() noexcept {
  *this = Access::wrap(++Access::it(*this));
  return *this;
}
bool JsonNode::MemberIterator::operator==(const MemberIterator& other) const noexcept {
  return Access::it(*this) == Access::it(other);
}

}  // namespace corvanel::base
