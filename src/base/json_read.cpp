#include "base/json_read.h"

#include "base/json_locate.h"
#include "base/json_write.h"
#include "platform/memory_advice.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>

namespace corvanel::base {

namespace dom = simdjson::dom;

namespace {

// The tape's type bytes, as the nodes read them.
static_assert(static_cast<char>(simdjson::internal::tape_type::ROOT) == 'r');
static_assert(static_cast<char>(simdjson::internal::tape_type::START_ARRAY) == '[');
static_assert(static_cast<char>(simdjson::internal::tape_type::START_OBJECT) == '{');
static_assert(static_cast<char>(simdjson::internal::tape_type::STRING) == '"');
static_assert(static_cast<char>(simdjson::internal::tape_type::INT64) == 'l');
static_assert(static_cast<char>(simdjson::internal::tape_type::UINT64) == 'u');
static_assert(static_cast<char>(simdjson::internal::tape_type::DOUBLE) == 'd');
static_assert(static_cast<char>(simdjson::internal::tape_type::TRUE_VALUE) == 't');
static_assert(static_cast<char>(simdjson::internal::tape_type::FALSE_VALUE) == 'f');
static_assert(static_cast<char>(simdjson::internal::tape_type::NULL_VALUE) == 'n');
static_assert(detail::kJsonTapePayload == simdjson::internal::JSON_VALUE_MASK);
static_assert(detail::kJsonTapeCountCap == simdjson::internal::JSON_COUNT_MASK);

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

// A key as the soundness pass compares it: its length and a word of its first and last bytes
// tell almost all different keys apart without comparing their texts.
struct TapeKey {
  std::uint64_t head;
  std::string_view text;

  static TapeKey of(const char* at, std::size_t length) noexcept {
    std::uint64_t head = length;
    if (length >= 8) {
      std::uint64_t first, last;
      std::memcpy(&first, at, 8);
      std::memcpy(&last, at + length - 8, 8);
      head ^= first ^ std::rotl(last, 29);
    } else if (length >= 4) {
      std::uint32_t first, last;
      std::memcpy(&first, at, 4);
      std::memcpy(&last, at + length - 4, 4);
      head ^= (std::uint64_t{first} << 8) ^ (std::uint64_t{last} << 32);
    } else if (length > 0) {
      head ^= (std::uint64_t{static_cast<unsigned char>(at[0])} << 8) ^
              (std::uint64_t{static_cast<unsigned char>(at[length / 2])} << 16) ^
              (std::uint64_t{static_cast<unsigned char>(at[length - 1])} << 24);
    }
    return {head, {at, length}};
  }
  bool operator==(const TapeKey& other) const noexcept { return head == other.head && text == other.text; }
  bool operator<(const TapeKey& other) const noexcept {
    return head != other.head ? head < other.head : text < other.text;
  }
};

// Whether the values in [begin, end) of the tape (whole values) hold no object with a repeated
// key and nest no deeper than kJsonMaxDepth with `depth` containers open above them: one linear
// pass over simdjson's tape (a word per value, strings in a buffer of their own), the cost of a
// sound document. A document that fails it is walked again by find_structure_fault, which names
// the first fault in document order. `keys` is scratch space, left as it was found.
bool tape_structure_is_sound(const detail::JsonTape& tape_ref, std::size_t begin, std::size_t end,
                             std::size_t depth, std::vector<TapeKey>& keys) {
  const std::uint64_t* tape = tape_ref.words;
  const std::uint8_t* strings = tape_ref.strings;
  constexpr std::uint64_t kPayload = 0x00FFFFFFFFFFFFFFull;
  struct Open {
    bool object;
    std::uint32_t keys_from;
  };
  std::array<Open, kJsonMaxDepth + 1> open;  // written before it is read: not zeroed for every small text
  const std::size_t outer = depth;  // the containers open above the range are not in `open`
  const std::size_t keys_base = keys.size();
  std::size_t i = begin;
  bool key_next = false;  // in an object, before a key or its end
  auto repeats = [&](std::size_t from) {
    const std::size_t count = keys.size() - from;
    if (count <= 16) {
      for (std::size_t a = from + 1; a < keys.size(); ++a)
        for (std::size_t b = from; b < a; ++b)
          if (keys[a] == keys[b]) return true;
      return false;
    }
    auto first = keys.begin() + static_cast<std::ptrdiff_t>(from);
    std::sort(first, keys.end());
    return std::adjacent_find(first, keys.end()) != keys.end();
  };
  auto fails = [&] {
    keys.resize(keys_base);
    return false;
  };
  while (i < end) {
    const std::uint64_t word = tape[i];
    const char type = static_cast<char>(word >> 56);
    if (key_next && type == '"') {
      std::uint32_t length;
      const std::uint8_t* at = strings + (word & kPayload);
      std::memcpy(&length, at, sizeof length);
      keys.push_back(TapeKey::of(reinterpret_cast<const char*>(at + sizeof length), length));
      key_next = false;
      ++i;
      continue;
    }
    switch (type) {
      case '{':
      case '[':
        if (depth >= kJsonMaxDepth) return fails();
        open[depth++] = {type == '{', static_cast<std::uint32_t>(keys.size())};
        key_next = type == '{';
        ++i;
        continue;
      case '}':
        --depth;
        if (repeats(open[depth].keys_from)) return fails();
        keys.resize(open[depth].keys_from);
        ++i;
        key_next = depth > outer && open[depth - 1].object;
        continue;
      case ']':
        --depth;
        ++i;
        key_next = depth > outer && open[depth - 1].object;
        continue;
      case 'l':
      case 'u':
      case 'd': i += 2; break;
      default: ++i; break;
    }
    key_next = depth > outer && open[depth - 1].object;
  }
  return true;
}

bool tape_structure_is_sound(const dom::document& doc, std::vector<TapeKey>& keys) {
  const detail::JsonTape tape{doc.tape.get(), doc.string_buf.get()};
  keys.clear();
  return tape_structure_is_sound(tape, 1, doc.tape[0] & detail::kJsonTapePayload, 0, keys);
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

// Whether the bytes simdjson may read past a text's end can be read where the text lies. It
// reads up to SIMDJSON_PADDING bytes past the end (a string's bytes a block at a time) but never
// uses them: in a text it accepts, every value but a lone top-level one ends before the end, and
// that one it copies itself. Memory is mapped in whole pages, so bytes in the page of the text's
// last byte can be read; a text that ends closer than that to its page's end is copied.
constexpr std::uintptr_t kSmallestPage = 4096;
bool padding_is_readable(std::string_view text) {
  if (text.empty()) return false;
  const auto last = reinterpret_cast<std::uintptr_t>(text.data()) + text.size() - 1;
  return last % kSmallestPage + simdjson::SIMDJSON_PADDING < kSmallestPage;
}

struct Workspace {
  dom::parser parser;
  std::string padded;  // the text followed by the zeroed padding simdjson reads past its end
  std::vector<TapeKey> keys;  // scratch space of the soundness pass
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
  // The text with wide integers made floats (and unheld numbers null, lone surrogate escapes
  // U+FFFD), when it had any.
  std::string patched;
  bool unheld_as_null = false;  // a number no double holds reads as null instead of failing the text
  bool lone_as_replacement = false;  // a lone surrogate escape reads as U+FFFD instead of failing the text
  std::string_view given;  // the text as given, once `text` is the patched one
  std::string_view text;
  dom::element root;
  detail::JsonTape tape;  // of the parser's document, once parsed

  ~State() {
    if (workspace->keys.capacity() > 4096) workspace->keys = {};
    if (workspace->parser.capacity() <= kCachedCapacity && workspace->padded.capacity() <= kCachedCapacity + 64 &&
        !cached_workspace)
      cached_workspace = std::move(workspace);
  }

  detail::JsonScanListing listing() const { return {unheld_as_null, lone_as_replacement}; }

  simdjson::error_code parse(std::string_view input) {
    if (padding_is_readable(input)) return workspace->parser.parse(input.data(), input.size(), false).get(root);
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

std::expected<JsonDocument, JsonError> JsonDocument::parse(std::string_view text) { return parse_text(text, true); }

std::expected<JsonDocument, JsonError> JsonDocument::parse_owned(std::string text) {
  return parse_owned_text(std::move(text), true);
}

std::expected<JsonDocument, JsonError> JsonDocument::parse_text(std::string_view text, bool check) {
  auto state = std::make_unique<State>();
  state->text = text;
  return parse_state(std::move(state), check);
}

std::expected<JsonDocument, JsonError> JsonDocument::parse_owned_text(std::string text, bool check) {
  auto state = std::make_unique<State>();
  const std::size_t size = text.size();
  state->owned = std::move(text);
  state->owned.append(simdjson::SIMDJSON_PADDING, '\0');
  state->text = std::string_view(state->owned.data(), size);
  state->in_place = true;
  return parse_state(std::move(state), check);
}

std::expected<JsonDocument, JsonError> JsonDocument::parse_state(std::unique_ptr<State> state, bool check) {
  if (auto error = parse_tape(*state)) return std::unexpected(std::move(*error));
  if (!check) return JsonDocument(std::move(state));
  return checked(std::move(state));
}

std::expected<JsonDocument, JsonError> detail::JsonUncheckedDocument::parse(std::string_view text) {
  return JsonDocument::parse_text(text, false);
}

std::expected<JsonDocument, JsonError> detail::JsonUncheckedDocument::parse_owned(std::string text) {
  return JsonDocument::parse_owned_text(std::move(text), false);
}

std::optional<JsonError> detail::JsonUncheckedDocument::structure_error(const JsonDocument& document) {
  return document.structure_error();
}

std::optional<JsonError> JsonDocument::parse_tape(State& state_ref) {
  State* state = &state_ref;
  const std::string_view text = state->text;
  dom::parser& parser = state->workspace->parser;
  if (parser.max_depth() != kSimdjsonDepth || (text.size() > kCachedCapacity && parser.capacity() < text.size())) {
    if (auto code = parser.allocate(std::max<std::size_t>(text.size(), 64), kSimdjsonDepth))
      return syntax_error(text, {}, code);
  }
  if (text.size() > kCachedCapacity) {
    // A large document's buffers are not kept (kCachedCapacity): they are fresh pages for every
    // parse, tens of thousands of page faults in small pages. The parse would allocate the
    // document's tape and strings itself, after this advice: they are allocated here, at the
    // size it would give them, so that the advice reaches them. Each buffer is at least as long
    // as advised (its capacity in bytes of text, a word per byte for the tape, four bytes per
    // byte for the structural indexes).
    if (parser.doc.capacity() < text.size()) {
      if (auto code = parser.doc.allocate(text.size())) return syntax_error(text, {}, code);
    }
    const std::size_t doc_capacity = parser.doc.capacity();
    platform::advise_huge_pages(parser.doc.tape.get(), doc_capacity * sizeof(std::uint64_t));
    platform::advise_huge_pages(parser.doc.string_buf.get(), doc_capacity);
    const std::size_t capacity = parser.capacity();
    if (parser.implementation)
      platform::advise_huge_pages(parser.implementation->structural_indexes.get(), capacity * sizeof(std::uint32_t));
  }
  auto code = state->in_place ? state->parse_owned() : state->parse(text);
  if (code) {
    detail::JsonScanResult scan = detail::scan_json(text, kJsonMaxDepth, state->listing());
    if ((code != simdjson::NUMBER_ERROR && code != simdjson::STRING_ERROR) || scan.fault ||
        (scan.wide_integer_ends.empty() && scan.unheld_numbers.empty() && scan.lone_surrogates.empty()))
      return syntax_error(text, scan, code);
    // A lone surrogate escape reads as U+FFFD where the caller asked for it: an escape of the
    // same length, so the offsets of the numbers below stay.
    std::string replaced;
    std::string_view source = text;
    if (!scan.lone_surrogates.empty()) {
      replaced.assign(text);
      for (const std::size_t at : scan.lone_surrogates) replaced.replace(at + 2, 4, "fffd");
      source = replaced;
    }
    // Integers wider than 64 bits read as floats, as they do in most JSON readers; numbers no
    // double holds read as null where the caller asked for it. Both lists are in text order.
    std::size_t from = 0;
    auto wide = scan.wide_integer_ends.begin();
    auto unheld = scan.unheld_numbers.begin();
    while (wide != scan.wide_integer_ends.end() || unheld != scan.unheld_numbers.end()) {
      if (unheld == scan.unheld_numbers.end() || (wide != scan.wide_integer_ends.end() && *wide < unheld->begin)) {
        state->patched.append(source.substr(from, *wide - from));
        state->patched.append(".0");
        from = *wide++;
      } else {
        state->patched.append(source.substr(from, unheld->begin - from));
        state->patched.append("null");
        from = unheld++->end;
      }
    }
    state->patched.append(source.substr(from));
    state->given = text;
    state->text = state->patched;
    code = state->parse(state->patched);
    if (code) return syntax_error(text, {}, code);
  }
  const dom::document& doc = state->workspace->parser.doc;
  state->tape = {doc.tape.get(), doc.string_buf.get()};
  return std::nullopt;
}

std::expected<JsonDocument, JsonError> JsonDocument::checked(std::unique_ptr<State> state) {
  JsonDocument document(std::move(state));
  if (auto error = document.structure_error()) return std::unexpected(std::move(*error));
  return document;
}

std::optional<JsonError> JsonDocument::structure_error() const {
  State& state = *state_;
  if (tape_structure_is_sound(state.workspace->parser.doc, state.workspace->keys)) return std::nullopt;
  // Positions of a syntax error are those of the text as given, before any patching.
  const std::string_view text = state.patched.empty() ? state.text : state.given;
  std::vector<std::string_view> scratch;
  DuplicateKey duplicate;
  Fault fault = find_structure_fault(state.root, 0, scratch, duplicate);
  if (fault == Fault::too_deep) {
    detail::JsonScanResult scan = detail::scan_json(text, kJsonMaxDepth, state.listing());
    if (scan.fault) return syntax_error(text, scan, {});
    return JsonError{fmt::format("nesting deeper than {} levels", kJsonMaxDepth)};
  }
  if (fault == Fault::duplicate_key) {
    std::reverse(duplicate.path.begin(), duplicate.path.end());
    return error_at(fmt::format("duplicate key {}", encode_json_compact(Json(duplicate.key))), duplicate.path);
  }
  return std::nullopt;
}

JsonDocument::JsonDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonNode JsonDocument::root() const noexcept { return JsonNode(&state_->tape, 1); }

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

namespace {

// The Json values of a parsed tape, each built in its place: a container reserved to its tape
// count, members and elements constructed where they stay (no temporary moved in), scalars
// without a call each. When kCheck, it checks as it goes what the document's soundness pass
// checks, while the keys are at hand, and answers false when an object repeats a key or
// containers nest deeper than kJsonMaxDepth.
template <bool kCheck>
class TapeJsonBuilder {
 public:
  TapeJsonBuilder(const detail::JsonTape* tape, std::vector<TapeKey>* scratch) : tape_(tape), scratch_(scratch) {}

  // The container whose word is at `index` into `out` (null); `depth` levels are open above it.
  bool container(std::size_t index, std::size_t depth, Json& out) {
    const std::uint64_t word = tape_->words[index];
    if constexpr (kCheck) {
      if (++depth > kJsonMaxDepth) return false;
    }
    const auto count = static_cast<std::uint32_t>((word >> 32) & detail::kJsonTapeCountCap);
    const std::size_t end = static_cast<std::uint32_t>(word) - 1;
    if (static_cast<char>(word >> 56) == '[') {
      out = Json(Json::value_t::array);
      auto& elements = *out.get_ptr<Json::array_t*>();
      elements.reserve(count);
      for (std::size_t i = index + 1; i < end;) {
        const std::uint64_t element = tape_->words[i];
        const char type = static_cast<char>(element >> 56);
        if (type == '{' || type == '[') {
          if (!container(i, depth, elements.emplace_back())) return false;
          i = static_cast<std::uint32_t>(element);
        } else {
          elements.push_back(scalar(i, type));
          i += type == 'l' || type == 'u' || type == 'd' ? 2 : 1;
        }
      }
      return true;
    }
    out = Json(Json::value_t::object);
    using Members = Json::object_t::Container;  // appended to without the ordered map's search
    Members& members = *out.get_ptr<Json::object_t*>();
    members.reserve(count);
    [[maybe_unused]] std::array<TapeKey, kCheck ? kFewKeys : 1> few;
    const std::size_t from = kCheck && count > kFewKeys ? scratch_->size() : 0;
    std::size_t key_count = 0;
    for (std::size_t i = index + 1; i < end;) {
      const std::string_view key = detail::json_tape_string(tape_, i);
      if constexpr (kCheck) {
        if (count <= kFewKeys) {
          const TapeKey tape_key = TapeKey::of(key.data(), key.size());
          for (std::size_t b = 0; b < key_count; ++b)
            if (few[b] == tape_key) return false;
          few[key_count] = tape_key;
        } else {
          scratch_->push_back(TapeKey::of(key.data(), key.size()));
        }
        ++key_count;
      }
      ++i;
      const std::uint64_t value = tape_->words[i];
      const char type = static_cast<char>(value >> 56);
      if (type == '{' || type == '[') {
        Json& slot = members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple()).second;
        if (!container(i, depth, slot)) return false;
        i = static_cast<std::uint32_t>(value);
      } else {
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(scalar(i, type)));
        i += type == 'l' || type == 'u' || type == 'd' ? 2 : 1;
      }
    }
    if constexpr (kCheck) {
      if (count > kFewKeys) {
        // Nested objects pushed and popped their own keys above `from`.
        auto first = scratch_->begin() + static_cast<std::ptrdiff_t>(from);
        std::sort(first, scratch_->end());
        const bool repeats = std::adjacent_find(first, scratch_->end()) != scratch_->end();
        scratch_->resize(from);
        if (repeats) return false;
      }
    }
    return true;
  }

  Json scalar(std::size_t index, char type) const {
    const std::uint64_t payload = tape_->words[index + 1];
    switch (type) {
      case '"': return Json(detail::json_tape_string(tape_, index));
      case 'l': {
        const auto v = static_cast<std::int64_t>(payload);
        return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
      }
      case 'u': return Json(payload);
      case 'd': return Json(std::bit_cast<double>(payload));
      case 't': return Json(true);
      case 'f': return Json(false);
      default: return Json(nullptr);
    }
  }

 private:
  // Objects of up to this many keys are checked pairwise on the stack; larger ones sorted.
  static constexpr std::size_t kFewKeys = 16;
  const detail::JsonTape* tape_;
  std::vector<TapeKey>* scratch_;
};

Json tape_to_json(const detail::JsonTape* tape, std::size_t index) {
  TapeJsonBuilder<false> builder(tape, nullptr);
  const char type = detail::json_tape_type(tape, index);
  if (type != '{' && type != '[') return builder.scalar(index, type);
  Json out;
  builder.container(index, 0, out);
  return out;
}

}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text) { return parse_json(text, UnheldNumbers::refuse); }

// The value is built as the tape is checked: one walk over the keys instead of two.
std::expected<Json, JsonError> parse_json(std::string_view text, UnheldNumbers unheld) {
  return parse_json(text, unheld, LoneSurrogates::refuse);
}

std::expected<Json, JsonError> parse_json(std::string_view text, UnheldNumbers unheld, LoneSurrogates lone) {
  auto state = std::make_unique<JsonDocument::State>();
  state->text = text;
  state->unheld_as_null = unheld == UnheldNumbers::as_null;
  state->lone_as_replacement = lone == LoneSurrogates::as_replacement;
  if (auto error = JsonDocument::parse_tape(*state)) return std::unexpected(std::move(*error));
  const detail::JsonTape* tape = &state->tape;
  const char type = detail::json_tape_type(tape, 1);
  TapeJsonBuilder<true> builder(tape, &state->workspace->keys);
  if (type != '{' && type != '[') return builder.scalar(1, type);
  Json out;
  state->workspace->keys.clear();
  if (builder.container(1, 0, out)) return out;
  // The document names the first fault in document order.
  auto document = JsonDocument::checked(std::move(state));
  if (!document) return std::unexpected(std::move(document.error()));
  return document->root().to_json();
}

Json JsonNode::to_json() const { return tape_to_json(tape_, index_); }

namespace {
// Scratch space of the checks the record reader asks for as it walks (objects of many keys).
thread_local std::vector<TapeKey> walk_keys;
struct WalkKeys {
  std::vector<TapeKey>& keys = walk_keys;
  ~WalkKeys() {
    if (keys.capacity() > 4096) keys = {};
  }
};
}  // namespace

bool JsonNode::to_checked_json(std::size_t depth, Json& out) const {
  const char type = this->type();
  WalkKeys scratch;
  TapeJsonBuilder<true> builder(tape_, &scratch.keys);
  if (type != '{' && type != '[') {
    out = builder.scalar(index_, type);
    return true;
  }
  const std::size_t from = scratch.keys.size();
  const bool sound = builder.container(index_, depth, out);
  scratch.keys.resize(from);
  return sound;
}

bool JsonNode::is_sound_at(std::size_t depth) const {
  const char type = this->type();
  if (type != '{' && type != '[') return true;
  WalkKeys scratch;
  return tape_structure_is_sound(*tape_, index_, detail::json_tape_after(tape_, index_), depth, scratch.keys);
}

}  // namespace corvanel::base
