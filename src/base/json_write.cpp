#include "base/json_write.h"

#include <unicode/utf8.h>

#include <array>
#include <bit>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvanel::base {
namespace {

// Every token is written straight into the output's spare capacity: one size check per token
// instead of one per appended piece. Writers may store up to kSlack bytes past what they keep,
// so that short pieces are copied in whole blocks.
constexpr std::size_t kSlack = 32;

// Reserves `room` bytes at the end of `out` (growing it geometrically), lets `write` fill them
// from the pointer it gets, and keeps what lies before the pointer it returns.
template <class Write>
inline void write_into(std::string& out, std::size_t room, Write&& write) {
  const std::size_t size = out.size();
  out.resize_and_overwrite(size + room, [&](char* data, std::size_t) -> std::size_t {
    return static_cast<std::size_t>(write(data + size) - data);
  });
}

// The length of the UTF-8 sequence at `b` (with `available` bytes left), negative for the
// ill-formed subsequence that one U+FFFD replaces (the maximal subpart, as Unicode recommends).
inline int utf8_sequence(const unsigned char* b, std::size_t available) {
  // The well-formed two- and three-byte sequences, most of a text's non-ASCII, without the
  // general decoder.
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (b[0] >= 0xC2 && b[0] <= 0xDF && available >= 2 && continuation(b[1])) return 2;
  if (b[0] >= 0xE1 && b[0] <= 0xEF && b[0] != 0xED && available >= 3 && continuation(b[1]) && continuation(b[2]))
    return 3;
  int32_t length = static_cast<int32_t>(std::min<std::size_t>(available, 4));
  int32_t pos = 0;
  UChar32 c;
  U8_NEXT(b, pos, length, c);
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

// The escape of each byte of class 1, padded to eight bytes so that it is copied in one store.
struct Escape {
  char text[7];
  std::uint8_t size;
};
constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> table{};
  constexpr char hex[] = "0123456789abcdef";
  for (int c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]}, 6};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  return table;
}();
static_assert(sizeof(Escape) == 8);

// The lowest byte of `word` (in memory order) that is a control character, '"', '\\' or not
// ASCII, as a bit index; 64 when there is none. Borrows can only mark bytes above the first
// true one, so the lowest mark is exact.
inline unsigned first_care_in_word(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  const std::uint64_t marks =
      (word & kHigh) | below_space | zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\'));
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(marks));
  } else {
    return static_cast<unsigned>(std::countl_zero(marks));
  }
}

#if defined(__SSE2__)
// Bit j set when byte j of the sixteen needs care.
inline unsigned care_mask(__m128i block) {
  // A signed compare below 0x20 also catches every byte from 0x80 up.
  const __m128i care = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                    _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                 _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(care));
}
inline constexpr std::size_t kBlock = 16;
#else
inline constexpr std::size_t kBlock = 8;
#endif

// Four bytes as a word whose other bytes need no care.
inline std::uint64_t padded_word(const char* p) {
  std::uint32_t low;
  std::memcpy(&low, p, 4);
  constexpr std::uint64_t kPlain = 0x6161616161616161ull;  // 'a' in every byte
  if constexpr (std::endian::native == std::endian::little) {
    return (kPlain << 32) | low;
  } else {
    return (static_cast<std::uint64_t>(low) << 32) | (kPlain >> 32);
  }
}

// How many of the `rest` (< kBlock) bytes at in[i] need no care, with loads that stay inside
// the text (overlapping what came before) instead of a byte at a time.
inline std::size_t plain_tail(const char* in, std::size_t size, std::size_t i) {
  const std::size_t rest = size - i;
#if defined(__SSE2__)
  if (size >= 16) {
    const unsigned mask = care_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size - 16))) >> (16 - rest);
    return mask == 0 ? rest : static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  if (rest >= 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    if (unsigned bit = first_care_in_word(word); bit < 64) return bit / 8;
    std::memcpy(&word, in + size - 8, 8);
    const unsigned bit = first_care_in_word(word);
    return bit < 64 ? rest - 8 + bit / 8 : rest;
  }
  if (rest >= 4) {
    if (unsigned bit = first_care_in_word(padded_word(in + i)); bit < 64) return bit / 8;
    const unsigned bit = first_care_in_word(padded_word(in + size - 4));
    return bit < 64 ? rest - 4 + bit / 8 : rest;
  }
  std::size_t plain = 0;
  while (plain < rest && kByteClass[static_cast<unsigned char>(in[i + plain])] == 0) ++plain;
  return plain;
}

// Copies `count` (< 16) bytes with a few fixed-size, possibly overlapping copies.
inline void copy_short(char* o, const char* from, std::size_t count) {
  if (count >= 8) {
    std::memcpy(o, from, 8);
    std::memcpy(o + count - 8, from + count - 8, 8);
  } else if (count >= 4) {
    std::memcpy(o, from, 4);
    std::memcpy(o + count - 4, from + count - 4, 4);
  } else if (count > 0) {
    o[0] = from[0];
    o[count / 2] = from[count / 2];
    o[count - 1] = from[count - 1];
  }
}

// Writes the inside of a quoted text for input bytes [i, end) of `in` (reading at most up to
// `size`), needing at most 6 * (end - i) + kSlack bytes of room; returns the new output end and
// leaves `i` at the first byte not yet written (at or past `end`, always a sequence start). A
// byte that begins no UTF-8 sequence is written as U+FFFD and sets `repaired`.
char* put_quoted_span(char* o, const char* in, std::size_t size, std::size_t& i, std::size_t end, bool& repaired) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(in);
  while (i < end) {
    if (i + kBlock <= size) {
      // Copy a block, then keep only the bytes before the first that needs care.
#if defined(__SSE2__)
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
      const unsigned mask = care_mask(block);
      const unsigned plain = mask == 0 ? 16 : static_cast<unsigned>(std::countr_zero(mask));
#else
      std::uint64_t word;
      std::memcpy(&word, in + i, 8);
      std::memcpy(o, &word, 8);
      const unsigned plain = first_care_in_word(word) / 8;
#endif
      i += plain;
      o += plain;
      if (plain == kBlock) continue;
    } else {
      const std::size_t plain = plain_tail(in, size, i);
      copy_short(o, in + i, plain);
      i += plain;
      o += plain;
      if (i == size) break;
    }
    // bytes[i] needs care.
    const unsigned char c = bytes[i];
    if (kByteClass[c] == 1) {
      std::memcpy(o, &kEscapes[c], 8);
      o += kEscapes[c].size;
      ++i;
      continue;
    }
    const int length = utf8_sequence(bytes + i, size - i);
    if (length > 0) {
      copy_short(o, in + i, static_cast<std::size_t>(length));
      o += length;
      i += static_cast<std::size_t>(length);
    } else {
      std::memcpy(o, "\xEF\xBF\xBD", 3);
      o += 3;
      i += static_cast<std::size_t>(-length);
      repaired = true;
    }
  }
  return o;
}

// Texts up to this size are written with one reservation; longer ones in windows of it, so the
// room held for the worst case stays small.
constexpr std::size_t kTextWindow = 4096;

inline std::size_t quoted_room(std::size_t size) { return 6 * size + 2 + kSlack; }

// A short text, quoted, at `o` (room: quoted_room(text.size())).
inline char* put_quoted(char* o, std::string_view text, bool& repaired) {
  *o++ = '"';
  std::size_t i = 0;
  o = put_quoted_span(o, text.data(), text.size(), i, text.size(), repaired);
  *o++ = '"';
  return o;
}

// False when a byte had to be repaired (put_quoted_span).
bool append_quoted(std::string& out, std::string_view text) {
  bool repaired = false;
  if (text.size() <= kTextWindow) {
    write_into(out, quoted_room(text.size()), [&](char* o) { return put_quoted(o, text, repaired); });
    return !repaired;
  }
  std::size_t i = 0;
  write_into(out, 1, [](char* o) {
    *o = '"';
    return o + 1;
  });
  while (i < text.size()) {
    const std::size_t end = std::min(text.size(), i + kTextWindow);
    // A sequence begun before `end` may run three bytes past it.
    write_into(out, 6 * (end - i + 3) + kSlack,
               [&](char* o) { return put_quoted_span(o, text.data(), text.size(), i, end, repaired); });
  }
  write_into(out, 1, [](char* o) {
    *o = '"';
    return o + 1;
  });
  return !repaired;
}

// The length of a text quoted as dump() writes it (escapes as append_quoted's), added to
// `size`; false when the text is not valid UTF-8 (its ill-formed bytes then count as they are).
// Nothing is written, so a block of sixteen bytes is counted whole, its escapes included, up to
// the first byte that begins a multi-byte sequence.
bool add_quoted_size(std::string_view text, std::size_t& size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t total = n + 2;  // each byte as it is, then what escapes add
  bool valid = true;
  std::size_t i = 0;
  auto sequence = [&] {
    const int length = utf8_sequence(bytes + i, n - i);
    valid = valid && length > 0;
    i += static_cast<std::size_t>(length > 0 ? length : std::max(-length, 1));
  };
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
    const auto equal = [&](char c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(c)); };
    const unsigned high = mask(block);  // bytes from 0x80 up
    const unsigned before = high == 0 ? 0xFFFFu : (1u << std::countr_zero(high)) - 1;
    // The signed compare also takes the high bytes, which `before` leaves out.
    const unsigned control = mask(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20))) & before;
    const __m128i quote_or_backslash = _mm_or_si128(equal('"'), equal('\\'));
    const __m128i short_control = _mm_or_si128(_mm_or_si128(equal('\b'), equal('\t')),
                                               _mm_or_si128(equal('\n'), _mm_or_si128(equal('\f'), equal('\r'))));
    const unsigned two = mask(_mm_or_si128(quote_or_backslash, short_control)) & before;  // written as two bytes
    // Two bytes for each of those, six for the other control characters.
    total += static_cast<std::size_t>(std::popcount(two)) + 5u * static_cast<std::size_t>(std::popcount(control & ~two));
    if (high == 0) {
      i += 16;
      continue;
    }
    i += static_cast<std::size_t>(std::countr_zero(high));
    sequence();
  }
#endif
  while (i < n) {
    const unsigned char c = bytes[i];
    if (kByteClass[c] == 2) {
      sequence();
      continue;
    }
    if (kByteClass[c] == 1) total += kEscapes[c].size - 1u;
    ++i;
  }
  size += total;
  return valid;
}

template <class Int>
std::size_t integer_size(Int value) {
  char digits[24];
  return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
}

constexpr std::size_t kNumberRoom = 32;

template <class Int>
inline char* put_integer(char* o, Int value) {
  return std::to_chars(o, o + 24, value).ptr;
}

// Shortest round-trip digits laid out like Python's repr: plain decimals for exponents from -4
// to 15, else d.ddde±x. A whole value in plain form keeps ".0". At most 25 bytes.
char* put_double(char* o, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // d[.ddd]e±xx
  char digits[20];
  std::size_t count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // sign
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent >= 16 || exponent < -4) {
    *o++ = digits[0];
    if (count > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, count - 1);
      o += count - 1;
    }
    *o++ = 'e';
    *o++ = negative_exponent ? '-' : '+';
    return std::to_chars(o, o + 4, negative_exponent ? -exponent : exponent).ptr;
  }
  if (exponent >= 0) {
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
      std::memcpy(o, digits, count);
      o += count;
      std::memset(o, '0', whole - count);
      o += whole - count;
      std::memcpy(o, ".0", 2);
      return o + 2;
    }
    std::memcpy(o, digits, whole);
    o += whole;
    *o++ = '.';
    std::memcpy(o, digits + whole, count - whole);
    return o + (count - whole);
  }
  const std::size_t zeros = static_cast<std::size_t>(-exponent - 1);
  std::memcpy(o, "0.", 2);
  o += 2;
  std::memset(o, '0', zeros);
  o += zeros;
  std::memcpy(o, digits, count);
  return o + count;
}

void append_as_dumped(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : *value.get_ptr<const Json::object_t*>()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, k);
        out += ':';
        append_as_dumped(out, v);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : *value.get_ptr<const Json::array_t*>()) {
        if (!first) out += ',';
        first = false;
        append_as_dumped(out, v);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: append_quoted(out, *value.get_ptr<const Json::string_t*>()); return;
    // Everything else is short, and nlohmann's own layout of numbers is kept exactly.
    default: out += value.dump(); return;
  }
}

std::string encode(const Json& value, JsonLayout layout) {
  std::string out;
  // Past the inline capacity at once: most texts are longer, and growing from 15 bytes would
  // take several steps.
  out.reserve(128);
  JsonTextWriter writer(out, layout);
  writer.value(value);
  return out;
}

// A line feed and fifteen spaces, then spaces: indents are copied sixteen bytes at a time.
constexpr char kLineStart[16] = {'\n', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr char kSpaces[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// A line feed and `depth` levels of indent (room: 2 * depth + 1 + kSlack).
inline char* put_newline_indent(char* o, std::size_t depth) {
  const std::size_t length = depth * 2 + 1;
  std::memcpy(o, kLineStart, 16);
  for (std::size_t k = 16; k < length; k += 16) std::memcpy(o + k, kSpaces, 16);
  return o + length;
}

}  // namespace

std::string encode_json_pretty(const Json& value) { return encode(value, JsonLayout::pretty); }
std::string encode_json_compact(const Json& value) { return encode(value, JsonLayout::compact); }

std::string encode_json_as_dumped(const Json& value) {
  std::string out;
  out.reserve(128);
  append_as_dumped(out, value);
  return out;
}

void JsonTextWriter::newline_indent(std::size_t depth) {
  write_into(out_, depth * 2 + 1 + kSlack, [&](char* o) { return put_newline_indent(o, depth); });
}

void JsonTextWriter::next_item() {
  Level& level = levels_.back();
  const bool comma = level.has_members;
  level.has_members = true;
  const std::size_t depth = levels_.size();
  write_into(out_, depth * 2 + 2 + kSlack, [&](char* o) {
    *o = ',';
    o += comma;
    return pretty_ ? put_newline_indent(o, depth) : o;
  });
}

void JsonTextWriter::before_value() {
  if (levels_.empty() || !levels_.back().is_array) return;  // top level, or after a key
  next_item();
}

void JsonTextWriter::key(std::string_view key) {
  if (key.size() > kTextWindow) {
    next_item();
    append_quoted(out_, key);
    out_.append(pretty_ ? ": " : ":");
    return;
  }
  // The separator, the key and the colon in one reservation: keys are short and many.
  Level& level = levels_.back();
  const bool comma = level.has_members;
  level.has_members = true;
  const std::size_t depth = levels_.size();
  write_into(out_, depth * 2 + 2 + quoted_room(key.size()) + 2, [&](char* o) {
    *o = ',';
    o += comma;
    if (pretty_) o = put_newline_indent(o, depth);
    bool repaired = false;
    o = put_quoted(o, key, repaired);
    *o++ = ':';
    *o = ' ';
    return o + pretty_;
  });
}

void JsonTextWriter::open(char bracket, bool is_array) {
  before_value();
  out_.push_back(bracket);
  // One allocation for the levels of a usual text, not one per new depth.
  if (levels_.capacity() == 0) levels_.reserve(16);
  levels_.push_back({is_array, false});
}

void JsonTextWriter::close(char bracket) {
  const bool had_members = levels_.back().has_members;
  levels_.pop_back();
  const std::size_t depth = levels_.size();
  write_into(out_, depth * 2 + 2 + kSlack, [&](char* o) {
    if (pretty_ && had_members) o = put_newline_indent(o, depth);
    *o = bracket;
    return o + 1;
  });
}

void JsonTextWriter::begin_object() { open('{', false); }
void JsonTextWriter::end_object() { close('}'); }
void JsonTextWriter::begin_array() { open('[', true); }
void JsonTextWriter::end_array() { close(']'); }

void JsonTextWriter::null() {
  before_value();
  out_.append("null", 4);
}

void JsonTextWriter::boolean(bool value) {
  before_value();
  if (value) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void JsonTextWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  write_into(out_, kNumberRoom, [&](char* o) { return put_integer(o, value); });
}

void JsonTextWriter::signed_integer(std::int64_t value) {
  before_value();
  write_into(out_, kNumberRoom, [&](char* o) { return put_integer(o, value); });
}

void JsonTextWriter::floating(double value) {
  before_value();
  write_into(out_, kNumberRoom, [&](char* o) { return put_double(o, value); });
}

bool JsonTextWriter::string(std::string_view text) {
  before_value();
  return append_quoted(out_, text);
}

namespace {

// `value`'s token calls on `w`, member by member in the value's own order; `other` for the kinds
// this system never builds (binary, which nothing makes, and discarded, which only a parser
// callback makes).
template <class Writer, class Other>
void write_value_tokens(Writer& w, const Json& value, Other other) {
  switch (value.type()) {
    case Json::value_t::object:
      w.begin_object();
      for (const auto& [k, v] : *value.get_ptr<const Json::object_t*>()) {
        w.key(k);
        w.value(v);
      }
      w.end_object();
      return;
    case Json::value_t::array:
      w.begin_array();
      for (const auto& v : *value.get_ptr<const Json::array_t*>()) w.value(v);
      w.end_array();
      return;
    case Json::value_t::string: w.string(*value.get_ptr<const Json::string_t*>()); return;
    case Json::value_t::boolean: w.boolean(*value.get_ptr<const Json::boolean_t*>()); return;
    case Json::value_t::number_unsigned: w.unsigned_integer(*value.get_ptr<const Json::number_unsigned_t*>()); return;
    case Json::value_t::number_integer: w.signed_integer(*value.get_ptr<const Json::number_integer_t*>()); return;
    case Json::value_t::number_float: w.floating(*value.get_ptr<const Json::number_float_t*>()); return;
    case Json::value_t::null: w.null(); return;
    case Json::value_t::binary:
    case Json::value_t::discarded: other(); return;
  }
}

}  // namespace

void JsonTextWriter::value(const Json& value) {
  write_value_tokens(*this, value, [this] { null(); });
}

void JsonDumpSizer::unsigned_integer(std::uint64_t value) { add_value(integer_size(value)); }
void JsonDumpSizer::signed_integer(std::int64_t value) { add_value(integer_size(value)); }
// nlohmann's own layout of numbers (its exponents differ from put_double's); a non-finite
// value is null either way.
void JsonDumpSizer::floating(double value) { add_value(Json(value).dump().size()); }

void JsonDumpSizer::string(std::string_view text) {
  item();
  if (!add_quoted_size(text, size_)) valid_ = false;
}

void JsonDumpSizer::key(std::string_view key) {
  size_ += first_ ? 1 : 2;  // the colon, and the comma before all but the first member
  first_ = false;
  if (!add_quoted_size(key, size_)) valid_ = false;
  after_key_ = true;
}

void JsonDumpSizer::value(const Json& value) {
  write_value_tokens(*this, value, [&] { add_value(value.dump().size()); });
}

std::optional<std::size_t> dumped_size(const Json& value) {
  JsonDumpSizer sizer;
  sizer.value(value);
  if (!sizer.valid()) return std::nullopt;
  return sizer.size();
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
