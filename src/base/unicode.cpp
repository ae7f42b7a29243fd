/*
 * Walks UTF-8 text one character at a time through ICU's macros and builds the trimming,
 * splitting, counting and case rules on that walk. Decoding, counting and trimming lean on
 * next_scalar, which moves a byte index forward and turns ill-formed input into U+FFFD, so their
 * loops end on bad bytes too. Functions that return string_views hand out slices of the caller's
 * text, which must outlive them. ASCII input takes shortcuts past ICU in case mapping, validation
 * and white-space tests.
 */
#include "base/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvanel::base {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Start of the character that ends at `end` (exclusive).
std::size_t previous_start(std::string_view text, std::size_t end) {
  // U8_PREV steps back from `end`, so `end` must be above 0; on ill-formed bytes it stops where
  // that ill-formed piece begins.
  int32_t pos = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, pos, c);
  (void)c;
  return static_cast<std::size_t>(pos);
}

using CaseMapper = void (*)(const char* locale, uint32_t options, icu::StringPiece src, icu::ByteSink& sink,
                            icu::Edits* edits, UErrorCode& error);

// ASCII text maps byte for byte through `ascii`. Anything else is repaired first so that `mapper`
// sees well-formed input, and the repaired text is returned unmapped if ICU reports an error.
std::string map_case(std::string_view text, CaseMapper mapper, char (*ascii)(char)) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii(c);
    return out;
  }
  std::string valid = is_valid_utf8(text) ? std::string(text) : repair_utf8(text);
  std::string out;
  // Only a first guess: full mapping can change the byte length, and the sink then grows `out`.
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode error = U_ZERO_ERROR;
  // The root locale ("") gives the language-independent full mapping.
  mapper("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr, error);
  return U_SUCCESS(error) ? out : valid;
}

}  // namespace

// `i` must be below text.size(), because U8_NEXT reads a byte before it checks the length; the
// callers here test that first.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string to_lower(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToLower, [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
}

std::string to_upper(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToUpper, [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
}

bool is_white_space(char32_t c) {
  // ASCII without ICU: most text is ASCII, and its White_Space is tab to carriage return and space.
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, most of most texts, are passed over eight bytes at a time.
    std::uint64_t word = 0;
    if (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      // A set top bit in any of the eight bytes marks non-ASCII, so the mask works in either byte
      // order. With such a byte, or fewer than eight left, one character is decoded and the wide
      // check is tried again.
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
    if (c < 0) return false;
    i = static_cast<std::size_t>(pos);
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
    i = static_cast<std::size_t>(pos);
    // `i` has already passed the whole ill-formed piece, so one U+FFFD stands for it: 61 E2 82 62
    // becomes a, U+FFFD, b.
    if (c < 0) {
      out += replacement;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(next_scalar(text, i));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // U8_APPEND_UNSAFE checks nothing and would write ill-formed bytes for surrogates and for values
  // above U+10FFFF, so both are replaced first.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out += replacement;
    return;
  }
  uint8_t buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next_scalar(text, i);
  return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max) {
  std::size_t i = 0;
  // With "aéb" and max 2, `i` goes 0, 1, 3 and the prefix is the three bytes of "aé".
  for (std::size_t n = 0; n < max && i < text.size(); ++n) next_scalar(text, i);
  return text.substr(0, i);
}

std::string_view trim_start_if(std::string_view text, bool (*drop)(char32_t)) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!drop(next_scalar(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view trim_end_if(std::string_view text, bool (*drop)(char32_t)) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = previous_start(text, end);
    std::size_t i = start;
    // The view is cut at `end` so that decoding cannot run into bytes already dropped.
    if (!drop(next_scalar(text.substr(0, end), i))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_start(std::string_view text) { return trim_start_if(text, is_white_space); }

std::string_view trim_end(std::string_view text) { return trim_end_if(text, is_white_space); }

std::string_view trim(std::string_view text) {
  // Most texts begin and end with a visible ASCII character: then nothing needs decoding.
  auto visible_ascii = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && !is_white_space(byte);
  };
  if (!text.empty() && visible_ascii(text.front()) && visible_ascii(text.back())) return text;
  return trim_end(trim_start(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    if (is_white_space(next_scalar(text, i))) {
      // `start` is where the space begins and `i` where it ends. For "a  b" the second space finds
      // start 2 equal to piece_start 2, so no empty piece is added.
      if (start > piece_start) pieces.push_back(text.substr(piece_start, start - piece_start));
      piece_start = i;
    }
  }
  if (text.size() > piece_start) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    bool space = is_white_space(next_scalar(text, i));
    // A word counts at its first character, so a last word without trailing space is included.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned char, so this is the order of the UTF-8 bytes.
  return a <=> b;
}

std::strong_ordering compare_folded(std::string_view a, std::string_view b) {
  return compare_bytes(to_lower(a), to_lower(b));
}

}  // namespace corvanel::base
