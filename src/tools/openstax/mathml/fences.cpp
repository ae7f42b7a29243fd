/*
 * Converts mfenced elements and number text to LaTeX, and answers whether a piece of LaTeX is a
 * single unit. The converters rely on the symbol and fence tables for their output and on
 * push_latex where a command could run into a letter. The unit test looks at the finished LaTeX
 * string, matching braces while skipping escaped ones.
 */
#include "tools/openstax/mathml/latex_symbols.h"
#include "tools/openstax/mathml/mathml.h"

#include "base/unicode.h"

namespace corvanel::tools::openstax::mathml {

namespace {

bool atom_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The index of the "}" that closes the group opened at `open`, or npos when it stays open.
std::size_t closing_brace_of(std::string_view text, std::size_t open) {
  // Expects text[open] to be "{", which raises the depth to 1. A backslash skips the character
  // after it, so "\}" does not close anything.
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '{') ++depth;
    else if (text[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// A missing attribute falls back to parentheses and a comma, so a bare mfenced holding a and b
// gives \left(a, b\right).
std::string convert_mfenced(const XmlNode& element, MathVariant variant) {
  const auto open = find_view_by_local_name(element, "open").value_or("(");
  const auto close = find_view_by_local_name(element, "close").value_or(")");
  const auto separators = separator_chars(find_view_by_local_name(element, "separators").value_or(","));
  std::string content;
  std::size_t index = 0;
  for (const auto& child : element.children) {
    if (!child.is_element()) continue;
    if (index > 0 && !separators.empty()) {
      // When separators run out, the last one repeats: with ";,", four children are divided by
      // ";", "," and ",".
      content += operator_text_to_latex(separators[std::min(index - 1, separators.size() - 1)]);
      content += ' ';
    }
    // The fences are written by this function, so the table is told that it stands inside a pair.
    if (child.name == "mtable") content += mtable_to_latex(child, variant, true);
    else push_latex(content, collapse_spaces(mathml_to_latex(child, variant)));
    ++index;
  }
  // The content is pushed after the opening delimiter, so that "\langle" and a letter stay two
  // tokens.
  std::string out = "\\left" + std::string(latex_fence(open, true));
  push_latex(out, collapse_spaces(content));
  out += "\\right";
  out += latex_fence(close, false);
  return out;
}

// LaTeX puts a space after a comma in math, and braces prevent that: "1,000" becomes 1{,}000.
// Spaces used to group digits become "\,".
std::string convert_mn_text(std::string_view text) {
  text = base::trim(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = base::next_scalar(text, i);
    if (c == ' ' || c == 0xA0 || c == 0x2009 || c == 0x202F) out += "\\,";
    else if (c == ',') out += "{,}";
    else if (c == '.' || (c >= '0' && c <= '9')) out += static_cast<char>(c);
    // Pushed, so that a letter after a command such as \infty stays a token of its own.
    else push_latex(out, operator_text_to_latex(text.substr(start, i - start)));
  }
  return out;
}

// Accepts "x", "\alpha", "\%", "\mathbf{x}", "\frac{a}{b}" and "{a+b}"; refuses "x^2" and "\alpha
// x". A single prime, plus or minus is refused as well.
bool is_latex_atom(std::string_view latex) {
  if (latex.empty()) return false;
  std::size_t first_end = 0;
  base::next_scalar(latex, first_end);
  if (first_end == latex.size()) return latex != "'" && latex != "+" && latex != "-";
  if (latex.front() == '\\') {
    const auto after = latex.substr(1);
    if (std::ranges::all_of(after, atom_ascii_letter)) return true;
    std::size_t symbol_end = 0;
    base::next_scalar(after, symbol_end);
    if (symbol_end == after.size()) return true;
    std::size_t letters = 0;
    while (letters < after.size() && atom_ascii_letter(after[letters])) ++letters;
    // Zero letters here means a symbol command such as "\," with more text after it. Otherwise,
    // only brace groups may follow the command name.
    if (letters == 0 || letters == after.size() || after[letters] != '{') return false;
    return is_brace_group_sequence(after.substr(letters));
  }
  // The first group has to end at the last character, so "{a}{b}" is not one unit.
  if (latex.front() == '{') return closing_brace_of(latex, 0) == latex.size() - 1;
  return false;
}

// Appends to out without clearing it. The minus sign (U+2212) and the en dash (U+2013) become "-";
// the bytes of other characters are copied unchanged.
void normalise_dashes(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = base::next_scalar(text, i);
    if (c == 0x2212 || c == 0x2013) out += '-';
    else out += text.substr(start, i - start);
  }
}

}  // namespace corvanel::tools::openstax::mathml
