#include "base/json_write.h"

#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace corvanel::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at the start of `rest`, negative for the ill-formed
// subsequence that one U+FFFD replaces (the maximal subpart, as Unicode recommends).
int utf8_sequence(std::string_view rest) {
  // The well-formed two- and three-byte sequences, most of a text's non-ASCII, without the
  // general decoder.
  const auto* b = reinterpret_cast<const unsigned char*>(rest.data());
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (b[0] >= 0xC2 && b[0] <= 0xDF && rest.size() >= 2 && continuation(b[1])) return 2;
  if (b[0] >= 0xE1 && b[0] <= 0xEF && b[0] != 0xED && rest.size() >= 3 && continuation(b[1]) && continuation(b[2]))
    return 3;
  int32_t length = static_cast<int32_t>(std::min<std::size_t>(rest.size(), 4));
  int32_t pos = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(rest.data()), pos, length, c);
  return c < 0 ? -pos : pos;
}

// 0: copy as is; 1: needs an escape; 2: start of a multi-byte sequence to check.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
      out.append(buf, 6);
    }
  }
}

// Whether any of the eight bytes of `word` is a control character, '"', '\\' or not ASCII:
// texts are mostly plain ASCII, and testing eight bytes at once skips them quickly.
bool json_word_needs_care(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | below_space | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\'))) != 0;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending span copied unchanged
  std::size_t i = 0;
  while (i < text.size()) {
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (json_word_needs_care(word)) break;
      i += 8;
    }
    if (i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint8_t cls = kByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      int length = utf8_sequence(text.substr(i));
      if (length > 0) {
        i += length;
        continue;
      }
      out.append(text.data() + run, i - run);
      out.append(kReplacement);
      i += -length;
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    append_escape(out, c);
    ++i;
    run = i;
  }
  out.append(text.data() + run, i - run);
  out.push_back('"');
}

// Shortest round-trip digits laid out like Python's repr: plain decimals for exponents from -4
// to 15, else d.ddde±x. A whole value in plain form keeps ".0".
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char sci[32];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;  // 32 bytes always suffice for a double
  std::string_view text(sci, end - sci);
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  if (negative) out.push_back('-');
  if (exponent >= 16 || exponent < -4) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(exponent)));
  } else if (exponent >= 0) {
    std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out.append(digits);
      out.append(whole - digits.size(), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, whole);
      out.push_back('.');
      out.append(digits, whole);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  }
}

template <class Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end - buf);
}

std::string encode(const Json& value, JsonLayout layout) {
  std::string out;
  JsonTextWriter writer(out, layout);
  writer.value(value);
  return out;
}

}  // namespace

std::string encode_json_pretty(const Json& value) { return encode(value, JsonLayout::pretty); }
std::string encode_json_compact(const Json& value) { return encode(value, JsonLayout::compact); }

void JsonTextWriter::newline_indent(std::size_t depth) {
  // A line feed and up to 64 levels of indent in one copy.
  static constexpr std::string_view kIndents =
      "\n                                                                "
      "                                                                ";
  static_assert(kIndents.size() == 129);
  std::size_t width = depth * 2;
  if (width < kIndents.size()) {
    out_.append(kIndents.data(), width + 1);
    return;
  }
  out_.push_back('\n');
  out_.append(width, ' ');
}

void JsonTextWriter::next_item() {
  Level& level = levels_.back();
  if (level.has_members) out_.push_back(',');
  level.has_members = true;
  if (pretty_) newline_indent(levels_.size());
}

void JsonTextWriter::before_value() {
  if (levels_.empty() || !levels_.back().is_array) return;  // top level, or after a key
  next_item();
}

void JsonTextWriter::key(std::string_view key) {
  next_item();
  append_quoted(out_, key);
  if (pretty_) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
}

void JsonTextWriter::open(char bracket, bool is_array) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back({is_array, false});
}

void JsonTextWriter::close(char bracket) {
  bool had_members = levels_.back().has_members;
  levels_.pop_back();
  if (pretty_ && had_members) newline_indent(levels_.size());
  out_.push_back(bracket);
}

void JsonTextWriter::begin_object() { open('{', false); }
void JsonTextWriter::end_object() { close('}'); }
void JsonTextWriter::begin_array() { open('[', true); }
void JsonTextWriter::end_array() { close(']'); }

void JsonTextWriter::null() {
  before_value();
  out_.append("null");
}

void JsonTextWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonTextWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void JsonTextWriter::signed_integer(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void JsonTextWriter::floating(double value) {
  before_value();
  append_double(out_, value);
}

void JsonTextWriter::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void JsonTextWriter::value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      begin_object();
      for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
        key(k);
        this->value(v);
      }
      end_object();
      return;
    case Json::value_t::array:
      begin_array();
      for (const auto& v : value.get_ref<const Json::array_t&>()) this->value(v);
      end_array();
      return;
    case Json::value_t::string: string(value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: boolean(value.get<bool>()); return;
    case Json::value_t::number_unsigned: unsigned_integer(value.get<std::uint64_t>()); return;
    case Json::value_t::number_integer: signed_integer(value.get<std::int64_t>()); return;
    case Json::value_t::number_float: floating(value.get<double>()); return;
    case Json::value_t::null:
    case Json::value_t::binary:     // never built by this system
    case Json::value_t::discarded:  // only a parser callback makes it
      null();
      return;
  }
}

Json& append_member(Json::object_t& object, std::string key, Json value) {
  using Members = Json::object_t::Container;
  Members& members = object;
  return members.emplace_back(std::move(key), std::move(value)).second;
}

Json* JsonValueWriter::put(Json value) {
  if (stack_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Json& top = *stack_.back();
  if (top.is_array()) {
    auto& elements = top.get_ref<Json::array_t&>();
    elements.push_back(std::move(value));
    return &elements.back();
  }
  return &append_member(top.get_ref<Json::object_t&>(), std::move(key_), std::move(value));
}

}  // namespace corvanel::base
