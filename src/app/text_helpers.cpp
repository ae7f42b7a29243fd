/*
 * Compares rows by their text and converts text character by character, putting a substitute where
 * one cannot pass, so bad input alters the result but does not stop the work.
 */
#include "app/text_helpers.h"

#include "base/unicode.h"

namespace corvanel::app {
namespace {

// The view points into the row's own string and is valid only while that row stays unchanged.
std::string_view text_member(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

// The operands are swapped for descending order; equal texts give false both ways, as a sort
// requires.
bool newest_updated_first(const Json& a, const Json& b) {
  return text_member(b, "updatedAt") < text_member(a, "updatedAt");
}

bool newest_started_first(const Json& a, const Json& b) {
  return text_member(b, "startedAt") < text_member(a, "startedAt");
}

std::string decode_utf16_text(std::string_view bytes, bool big_endian) {
  std::string out;
  // 7 bytes give (7 - 2) / 2 = 2 units; the size test keeps the unsigned subtraction from
  // wrapping.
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
        // In hex, D83D DE00 gives 10000 + F400 + 200 = 1F600; the extra increment skips the low
        // half.
        base::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    base::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
  }
  return out;
}

void sanitize_header_filename(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    // The call itself advances i, by a whole character, so a two-byte é becomes one underscore.
    const char32_t c = base::next_scalar(text, i);
    const bool keep = c >= ' ' && c <= '~' && c != '"' && c != '\\';
    out += keep ? static_cast<char>(c) : '_';
  }
}

}  // namespace corvanel::app
