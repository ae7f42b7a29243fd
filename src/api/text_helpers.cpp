/*
 * Gives listings their sort keys and comparators, decodes UTF-16 bytes, and turns plain or
 * marked-up text into LaTeX. ICU decides what counts as a letter, digit or white space. Nothing is
 * kept between calls: flush_latex_text and latex_paragraph_lines work on buffers the caller owns
 * and empty the input buffer once its content is passed on.
 */
#include "api/text_helpers.h"

#include "api/latex/inline.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace corvanel::api {
namespace {

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The view points into the string held by row, so it is valid only while row lives unchanged; an
// absent or non-string member gives an empty view.
std::string_view text_member(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Writes a lead byte, then six bits per continuation byte: U+20AC becomes E2 82 AC. Surrogates are
// not checked here, so the caller has to replace lone ones first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view trim_white_space(std::string_view text) {
  // The same White_Space set as the collapsing, so that a paragraph line trims like a quote.
  std::size_t begin = 0;
  std::size_t end = text.size();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  while (begin < end) {
    std::int32_t i = static_cast<std::int32_t>(begin);
    UChar32 c = 0;
    U8_NEXT(bytes, i, static_cast<std::int32_t>(end), c);
    // An ill-formed sequence gives a negative c and ends the trimming, so broken bytes stay in the
    // text.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = static_cast<std::size_t>(i);
  }
  while (end > begin) {
    std::int32_t i = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(bytes, static_cast<std::int32_t>(begin), i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = static_cast<std::size_t>(i);
  }
  return text.substr(begin, end - begin);
}

}  // namespace

// Drops punctuation, symbols and ill-formed bytes, then lowercases: "C++ (Intro)" gives "c intro".
// The root locale keeps the key independent of the machine's language settings.
std::string name_sort_key(std::string_view text) {
  std::string kept;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;
    if (is_alphanumeric(c) || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) kept.append(text.substr(start, i - start));
  }
  std::string key;
  icu::UnicodeString::fromUTF8(kept).toLower(icu::Locale::getRoot()).toUTF8String(key);
  return key;
}

bool name_sorts_before(std::string_view a, std::string_view b) { return name_sort_key(a) < name_sort_key(b); }

// Compares byte strings, so the order is chronological only for timestamps of one uniform format.
// A row without the member counts as empty and sorts last.
bool newest_updated_first(const Json& a, const Json& b) {
  return text_member(b, "updatedAt") < text_member(a, "updatedAt");
}

bool newest_started_first(const Json& a, const Json& b) {
  return text_member(b, "startedAt") < text_member(a, "startedAt");
}

std::string decode_utf16_text(std::string_view bytes, bool big_endian) {
  std::string out;
  // The first two bytes are skipped unread and an odd last byte is dropped: seven bytes give (7 -
  // 2) / 2 = 2 units. The size check keeps the subtraction from wrapping.
  const std::size_t units = bytes.size() < 2 ? 0 : (bytes.size() - 2) / 2;
  out.reserve(units * 3 / 2);
  auto unit_at = [&](std::size_t index) -> char16_t {
    const auto hi = static_cast<unsigned char>(bytes[2 + 2 * index + (big_endian ? 0 : 1)]);
    const auto lo = static_cast<unsigned char>(bytes[2 + 2 * index + (big_endian ? 1 : 0)]);
    return static_cast<char16_t>((hi << 8) | lo);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t next = unit_at(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // The pair D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600 in hexadecimal; the extra step
        // of i consumes the low half.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
  }
  return out;
}

std::string latex_escaped_text(std::string_view text) {
  return "``" + latex::latex_escape_text(latex::collapse_whitespace(text)) + "''";
}

void flush_latex_text(std::string& pending, std::string& output) {
  if (pending.empty()) return;
  output += latex::latex_escape_text(pending);
  pending.clear();
}

void latex_paragraph_lines(std::vector<std::string>& lines, std::vector<std::string>& paragraphs) {
  if (lines.empty()) return;
  std::string paragraph;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool last = i + 1 == lines.size();
    // Decided on the untrimmed line, since the trimming below removes the two spaces that mark a
    // break. The last line gets no break, as nothing follows it in the paragraph.
    const bool hard_break = !last && (ends_with(line, "  ") || ends_with(line, "\\"));
    if (hard_break && ends_with(line, "\\") && !ends_with(line, "\\\\")) line.remove_suffix(1);
    if (i > 0) paragraph += '\n';
    paragraph += latex::inline_markdown_to_latex(trim_white_space(line));
    if (hard_break) paragraph += " \\\\";
  }
  paragraphs.push_back(std::move(paragraph));
  lines.clear();
}

}  // namespace corvanel::api
