/*
 * Prepares plain text for LaTeX by collapsing white space and escaping the characters LaTeX treats
 * specially. Both passes walk the text one code point at a time through a shared loop and copy
 * what they do not handle byte for byte, malformed UTF-8 included.
 */
#include "api/latex/inline.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvanel::api::latex {
namespace {

// The sign test keeps the -1 of a malformed sequence away from the property lookup.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Calls `visit(code_point, bytes)` for each character; a malformed sequence is passed with
// code point -1 and its bytes, so callers can copy it through.
template <typename Visit>
void for_each_char(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves `i` past at least one byte even on malformed input, so the loop ends.
    U8_NEXT(bytes, i, length, c);
    visit(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for_each_char(text, [&](UChar32 c, std::string_view bytes) {
    if (is_white_space(c)) {
      // A space is only noted here and written before the next visible character, which drops
      // leading and trailing runs: "  a \n b " becomes "a b". U+00A0 also counts as white space
      // and becomes a plain space.
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += bytes;
  });
  return out;
}

std::string latex_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](UChar32 c, std::string_view bytes) {
    switch (c) {
      case '#': case '$': case '%': case '&': case '_': case '{': case '}':
        out += '\\';
        out += bytes;
        return;
      case '\\': out += "\\textbackslash{}"; return;
      case '^': out += "\\textasciicircum{}"; return;
      case '~': out += "\\textasciitilde{}"; return;
      case '<': case '>': case '|':
        // \ensuremath works in both text and math mode.
        out += "\\ensuremath{";
        out += bytes;
        out += '}';
        return;
      // A bare ~ is LaTeX's own no-break space, which is why a typed tilde needs the command
      // above.
      case 0x00A0: out += '~'; return;
      case 0x00B0: out += "\\textdegree{}"; return;
      // The letter and the angstrom sign are separate code points that look alike.
      case 0x00C5: case 0x212B: out += "\\AA{}"; return;
      case 0x2212: out += "\\ensuremath{-}"; return;
      default: out += bytes; return;
    }
  });
  return out;
}

std::string inline_markdown_to_latex(std::string_view text) { return latex_escape_text(text); }

}  // namespace corvanel::api::latex
