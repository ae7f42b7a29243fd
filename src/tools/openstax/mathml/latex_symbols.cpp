/*
 * Holds the tables that map characters, operators, accents and font variants to LaTeX, together
 * with the functions that look them up and join the results. A character goes first to the symbol
 * table, then to the escapes for its mode, and push_latex adds it to the output. Later tests, such
 * as the one for spaced operators, compare the LaTeX that these tables produce, so the spellings
 * in the tables have to agree. The tables are constant, and views returned from them last for the
 * whole run of the program.
 */
#include "tools/openstax/mathml/latex_symbols.h"

#include "base/unicode.h"

#include <algorithm>
#include <array>

namespace corvanel::tools::openstax::mathml {

namespace {

// One row of the symbol table: a code point and the math-mode LaTeX that stands for it. Several
// code points may share the same LaTeX, as the two angle-bracket forms at U+2329 and U+27E8 do.
struct LatexSymbol {
  char32_t code;
  std::string_view latex;
};

// Sorted by code point (checked once below, so a misplaced entry fails loudly in tests).
constexpr std::array<LatexSymbol, 188> kLatexSymbols{{
    {0x00A0, "\\,"}, {0x00AC, "\\neg"}, {0x00B0, "\\degree"}, {0x00B1, "\\pm"}, {0x00B5, "\\mu"},
    {0x00B7, "\\cdot"}, {0x00BA, "\\degree"}, {0x00C5, "\\text{\xC3\x85}"}, {0x00D7, "\\times"},
    {0x00F7, "\\div"}, {0x019F, "\\theta"}, {0x01C1, "\\|"},
    {0x0391, "A"}, {0x0392, "B"}, {0x0393, "\\Gamma"}, {0x0394, "\\Delta"}, {0x0395, "E"},
    {0x0396, "Z"}, {0x0397, "H"}, {0x0398, "\\Theta"}, {0x0399, "I"}, {0x039A, "K"},
    {0x039B, "\\Lambda"}, {0x039C, "M"}, {0x039D, "N"}, {0x039E, "\\Xi"}, {0x039F, "O"},
    {0x03A0, "\\Pi"}, {0x03A1, "P"}, {0x03A3, "\\Sigma"}, {0x03A4, "T"}, {0x03A5, "\\Upsilon"},
    {0x03A6, "\\Phi"}, {0x03A7, "X"}, {0x03A8, "\\Psi"}, {0x03A9, "\\Omega"},
    {0x03B1, "\\alpha"}, {0x03B2, "\\beta"}, {0x03B3, "\\gamma"}, {0x03B4, "\\delta"},
    {0x03B5, "\\varepsilon"}, {0x03B6, "\\zeta"}, {0x03B7, "\\eta"}, {0x03B8, "\\theta"},
    {0x03B9, "\\iota"}, {0x03BA, "\\kappa"}, {0x03BB, "\\lambda"}, {0x03BC, "\\mu"},
    {0x03BD, "\\nu"}, {0x03BE, "\\xi"}, {0x03BF, "o"}, {0x03C0, "\\pi"}, {0x03C1, "\\rho"},
    {0x03C2, "\\varsigma"}, {0x03C3, "\\sigma"}, {0x03C4, "\\tau"}, {0x03C5, "\\upsilon"},
    {0x03C6, "\\varphi"}, {0x03C7, "\\chi"}, {0x03C8, "\\psi"}, {0x03C9, "\\omega"},
    {0x03D1, "\\vartheta"}, {0x03D5, "\\phi"}, {0x03D6, "\\varpi"}, {0x03F1, "\\varrho"},
    {0x03F5, "\\epsilon"},
    {0x2009, "\\,"}, {0x200B, ""}, {0x2010, "-"}, {0x2011, "-"}, {0x2013, "-"}, {0x2016, "\\|"},
    {0x2020, "\\dagger"}, {0x2022, "\\bullet"}, {0x2026, "\\ldots"}, {0x202F, "\\,"},
    {0x2032, "'"}, {0x2033, "''"}, {0x2034, "'''"}, {0x2044, "/"}, {0x2061, ""}, {0x2062, ""},
    {0x2063, ""}, {0x2064, ""},
    {0x2102, "\\mathbb{C}"}, {0x210F, "\\hbar"}, {0x2111, "\\Im"}, {0x2113, "\\ell"},
    {0x2115, "\\mathbb{N}"}, {0x211A, "\\mathbb{Q}"}, {0x211C, "\\Re"}, {0x211D, "\\mathbb{R}"},
    {0x2124, "\\mathbb{Z}"}, {0x2126, "\\Omega"}, {0x212B, "\\text{\xC3\x85}"}, {0x2135, "\\aleph"},
    {0x2190, "\\leftarrow"}, {0x2191, "\\uparrow"}, {0x2192, "\\to"}, {0x2193, "\\downarrow"},
    {0x2194, "\\leftrightarrow"}, {0x21A6, "\\mapsto"}, {0x21C0, "\\rightharpoonup"},
    {0x21C4, "\\rightleftarrows"}, {0x21CB, "\\leftrightharpoons"},
    {0x21CC, "\\rightleftharpoons"}, {0x21D0, "\\Leftarrow"}, {0x21D2, "\\Rightarrow"},
    {0x21D4, "\\Leftrightarrow"},
    {0x2200, "\\forall"}, {0x2202, "\\partial"}, {0x2203, "\\exists"}, {0x2205, "\\emptyset"},
    {0x2206, "\\Delta"}, {0x2207, "\\nabla"}, {0x2208, "\\in"}, {0x2209, "\\notin"},
    {0x220B, "\\ni"}, {0x220F, "\\prod"}, {0x2210, "\\coprod"}, {0x2211, "\\sum"}, {0x2212, "-"},
    {0x2213, "\\mp"}, {0x2215, "/"}, {0x2217, "*"}, {0x2218, "\\circ"}, {0x2219, "\\cdot"},
    {0x221A, "\\surd"}, {0x221D, "\\propto"}, {0x221E, "\\infty"}, {0x2220, "\\angle"},
    {0x2223, "\\mid"}, {0x2225, "\\parallel"}, {0x2227, "\\wedge"}, {0x2228, "\\vee"},
    {0x2229, "\\cap"}, {0x222A, "\\cup"}, {0x222B, "\\int"}, {0x222C, "\\iint"},
    {0x222D, "\\iiint"}, {0x222E, "\\oint"}, {0x223C, "\\sim"}, {0x2243, "\\simeq"},
    {0x2245, "\\cong"}, {0x2248, "\\approx"}, {0x225C, "\\triangleq"}, {0x2260, "\\ne"},
    {0x2261, "\\equiv"}, {0x2264, "\\le"}, {0x2265, "\\ge"}, {0x226A, "\\ll"}, {0x226B, "\\gg"},
    {0x2272, "\\lesssim"}, {0x2273, "\\gtrsim"}, {0x2282, "\\subset"}, {0x2283, "\\supset"},
    {0x2286, "\\subseteq"}, {0x2287, "\\supseteq"}, {0x2295, "\\oplus"}, {0x2297, "\\otimes"},
    {0x2299, "\\odot"}, {0x22A5, "\\perp"}, {0x22C2, "\\bigcap"}, {0x22C3, "\\bigcup"},
    {0x22C5, "\\cdot"}, {0x22EE, "\\vdots"}, {0x22EF, "\\cdots"}, {0x22F1, "\\ddots"},
    {0x2308, "\\lceil"}, {0x2309, "\\rceil"}, {0x230A, "\\lfloor"}, {0x230B, "\\rfloor"},
    {0x2329, "\\langle"}, {0x232A, "\\rangle"}, {0x23DE, "\\overbrace{}"},
    {0x23DF, "\\underbrace{}"}, {0x25B3, "\\triangle"}, {0x25E6, "\\circ"},
    {0x27E8, "\\langle"}, {0x27E9, "\\rangle"}, {0x27F5, "\\longleftarrow"},
    {0x27F6, "\\longrightarrow"}, {0x27F9, "\\implies"}, {0x27FA, "\\iff"}, {0x2A7D, "\\le"},
    {0x2A7E, "\\ge"}, {0x3008, "\\langle"}, {0x3009, "\\rangle"},
}};

// unicode_to_latex_symbol uses a binary search, which would miss entries in an unordered table.
// The check runs at compile time, so a misplaced row stops the build. It also catches an array
// size set too large, because the unfilled rows at the end have code 0.
static_assert(std::ranges::is_sorted(kLatexSymbols, {}, &LatexSymbol::code));

// Written without the backslash, since they are compared with source text; callers add the
// backslash after a match. The match is exact, so "Pr" is a function name and "pr" is not. The
// array size must equal the number of names: a spare slot would be an empty view and match an
// empty word.
constexpr std::array<std::string_view, 32> kFunctionNames{
    "sin", "cos", "tan", "cot", "sec", "csc", "sinh", "cosh", "tanh", "coth", "arcsin",
    "arccos", "arctan", "log", "ln", "lg", "exp", "lim", "max", "min", "sup", "inf",
    "det", "dim", "gcd", "deg", "arg", "ker", "hom", "Pr", "liminf", "limsup"};

// These are compared with converted LaTeX, not with source characters. The spellings must
// therefore be those that the symbol table gives: U+2192 arrives here as "\to" and U+2264 as
// "\le". An operator missing from the list is still written, but row_item_to_latex puts no spaces
// around it.
constexpr std::array<std::string_view, 39> kSpacedOperators{
    "=", "+", "-", "<", ">", "\\times", "\\cdot", "\\pm", "\\mp", "\\div", "\\le", "\\ge", "\\ne",
    "\\approx", "\\equiv", "\\sim", "\\cong", "\\propto", "\\to", "\\rightarrow",
    "\\longrightarrow", "\\leftarrow", "\\leftrightarrow", "\\Rightarrow", "\\Leftrightarrow",
    "\\rightleftharpoons", "\\implies", "\\iff", "\\in", "\\notin", "\\subset", "\\subseteq",
    "\\cup", "\\cap", "\\ll", "\\gg", "\\simeq", "\\leftrightharpoons", "\\rightleftarrows"};

// Tried in this order: the first that matches and is not followed by a letter counts.
constexpr std::array<std::string_view, 23> kRelationOperators{
    "=", "<", ">", "\\le", "\\ge", "\\ne", "\\approx", "\\equiv", "\\sim", "\\cong", "\\propto",
    "\\to", "\\rightarrow", "\\longrightarrow", "\\Rightarrow", "\\Leftrightarrow",
    "\\rightleftharpoons", "\\leftarrow", "\\implies", "\\ll", "\\gg", "\\simeq", "\\iff"};

// Entries carry the backslash, unlike kFunctionNames, because they are matched against finished
// LaTeX. "\lim" is found here, while "lim" is not.
constexpr std::array<std::string_view, 23> kBigOperators{
    "\\Pr", "\\sum", "\\int", "\\lim", "\\max", "\\min", "\\sup", "\\inf", "\\det", "\\gcd",
    "\\prod", "\\iint", "\\oint", "\\iiint", "\\coprod", "\\bigcup", "\\bigcap", "\\liminf",
    "\\limsup", "\\bigvee", "\\bigoplus", "\\bigwedge", "\\bigotimes"};

// An accent as it appears in the source, with a command for a narrow base and one for a wide base.
// Where both fields hold the same command, as with \dot, the width makes no difference.
struct OverAccent {
  std::string_view text;
  std::string_view narrow;
  std::string_view wide;
};

// Different characters used for the same mark have rows of their own leading to the same commands.
// The whole text is compared, so ".." finds its own row and not the one for ".".
constexpr std::array<OverAccent, 40> kOverAccents{{
    {"-", "\\bar", "\\overline"}, {"_", "\\bar", "\\overline"},
    {"\xC2\xAF", "\\bar", "\\overline"}, {"\xCC\x84", "\\bar", "\\overline"},
    {"\xE2\x80\xBE", "\\bar", "\\overline"}, {"\xE2\x88\x92", "\\bar", "\\overline"},
    {"\xE2\x80\x95", "\\bar", "\\overline"}, {"\xE2\x80\x94", "\\bar", "\\overline"},
    {"\xE2\x80\x93", "\\bar", "\\overline"},
    {"^", "\\hat", "\\widehat"}, {"\xCB\x86", "\\hat", "\\widehat"},
    {"\xCC\x82", "\\hat", "\\widehat"}, {"\xE2\x88\xA7", "\\hat", "\\widehat"},
    {"~", "\\tilde", "\\widetilde"}, {"\xCB\x9C", "\\tilde", "\\widetilde"},
    {"\xCC\x83", "\\tilde", "\\widetilde"}, {"\xE2\x88\xBC", "\\tilde", "\\widetilde"},
    {".", "\\dot", "\\dot"}, {"\xCB\x99", "\\dot", "\\dot"}, {"\xCC\x87", "\\dot", "\\dot"},
    {"\xC2\xB7", "\\dot", "\\dot"},
    {"..", "\\ddot", "\\ddot"}, {"\xC2\xA8", "\\ddot", "\\ddot"}, {"\xCC\x88", "\\ddot", "\\ddot"},
    {"\xCB\x87", "\\check", "\\check"}, {"\xCC\x8C", "\\check", "\\check"},
    {"\xCB\x98", "\\breve", "\\breve"}, {"\xCC\x86", "\\breve", "\\breve"},
    {"\xC2\xB0", "\\mathring", "\\mathring"}, {"\xCB\x9A", "\\mathring", "\\mathring"},
    {"\xCC\x8A", "\\mathring", "\\mathring"},
    {"\xE2\x86\x92", "\\vec", "\\overrightarrow"}, {"\xE2\x83\x97", "\\vec", "\\overrightarrow"},
    {"\xE2\x9F\xB6", "\\vec", "\\overrightarrow"},
    {"\xE2\x86\x90", "\\overleftarrow", "\\overleftarrow"},
    {"\xE2\x9F\xB5", "\\overleftarrow", "\\overleftarrow"},
    {"\xE2\x86\x94", "\\overleftrightarrow", "\\overleftrightarrow"},
    {"\xE2\x9F\xB7", "\\overleftrightarrow", "\\overleftrightarrow"},
    {"\xE2\x8F\x9E", "\\overbrace", "\\overbrace"},
    {"\xEF\xB8\xB7", "\\overbrace", "\\overbrace"},
}};

// Unlike the accents above, these have one command each, whatever the width of the base.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kUnderAccents{{
    {"_", "\\underline"}, {"-", "\\underline"}, {"\xC2\xAF", "\\underline"},
    {"\xCC\xB2", "\\underline"}, {"\xE2\x80\xBE", "\\underline"}, {"\xE2\x88\x92", "\\underline"},
    {"\xE2\x80\x95", "\\underline"},
    {"\xE2\x8F\x9F", "\\underbrace"}, {"\xEF\xB8\xB8", "\\underbrace"},
    {"\xE2\x86\x92", "\\underrightarrow"}, {"\xE2\x9F\xB6", "\\underrightarrow"},
    {"\xE2\x86\x90", "\\underleftarrow"}, {"\xE2\x9F\xB5", "\\underleftarrow"},
}};

struct MathVariantFont {
  std::string_view variant;
  std::string_view font;          // for content that does not begin with a backslash
  std::string_view command_font;  // for content that does ("" leaves it unchanged)
};

// The two bold columns differ because \mathbf has no effect on commands such as \alpha: "x"
// becomes \mathbf{x}, but "\alpha" becomes \boldsymbol{\alpha}. Some variants share a font, so
// bold-script comes out the same as script.
constexpr std::array<MathVariantFont, 13> kMathVariantFonts{{
    {"bold", "mathbf", "boldsymbol"},
    {"bold-italic", "boldsymbol", "boldsymbol"},
    {"normal", "mathrm", ""},
    {"italic", "mathit", "mathit"},
    {"script", "mathcal", "mathcal"},
    {"bold-script", "mathcal", "mathcal"},
    {"fraktur", "mathfrak", "mathfrak"},
    {"bold-fraktur", "mathfrak", "mathfrak"},
    {"double-struck", "mathbb", "mathbb"},
    {"monospace", "mathtt", "mathtt"},
    {"sans-serif", "mathsf", "mathsf"},
    {"bold-sans-serif", "mathsf", "mathsf"},
    {"sans-serif-italic", "mathsf", "mathsf"},
}};

template <std::size_t N>
bool latex_word_in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

bool latex_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends one character through its symbol-table entry, else its math-mode escape.
void push_math_char(std::string& out, char32_t c) {
  // The table comes first, so the escapes apply just to characters without an entry. Both ways end
  // in push_latex, which keeps a letter apart from a command before it.
  if (auto symbol = unicode_to_latex_symbol(c)) push_latex(out, *symbol);
  else push_latex(out, escape_math_char(c));
}

}  // namespace

// lower_bound gives the first entry not below c, which may be a later code point or the end, so
// both are checked. No value means that the table has no entry; the caller then decides how to
// write the character.
std::optional<std::string_view> unicode_to_latex_symbol(char32_t c) {
  const auto it = std::ranges::lower_bound(kLatexSymbols, c, {}, &LatexSymbol::code);
  if (it == kLatexSymbols.end() || it->code != c) return std::nullopt;
  return it->latex;
}

// Escapes for math mode. The space after \backslash and \sim ends the command name, so a letter
// appended directly can't become part of it; TeX ignores that space. The empty group after \hat
// gives the accent a base. Characters not listed are written as UTF-8.
std::string escape_math_char(char32_t c) {
  switch (c) {
    case '#': return "\\#";
    case '$': return "\\$";
    case '%': return "\\%";
    case '&': return "\\&";
    case '_': return "\\_";
    case '{': return "\\{";
    case '}': return "\\}";
    case '\\': return "\\backslash ";
    case '^': return "\\hat{}";
    case '~': return "\\sim ";
    default: break;
  }
  std::string out;
  base::append_utf8(out, c);
  return out;
}

// The counterpart for the inside of \text{...}, where math commands such as \backslash are not
// allowed and the \text... forms take their place.
std::string escape_text_char(char32_t c) {
  switch (c) {
    case '#': return "\\#";
    case '$': return "\\$";
    case '%': return "\\%";
    case '&': return "\\&";
    case '_': return "\\_";
    case '{': return "\\{";
    case '}': return "\\}";
    case '\\': return "\\textbackslash ";
    case '^': return "\\textasciicircum ";
    case '~': return "\\textasciitilde ";
    default: break;
  }
  std::string out;
  base::append_utf8(out, c);
  return out;
}

// A command name runs on over any letters that follow, so a space is needed between the two:
// "\alpha" and "x" join as "\alpha x". A digit can't extend the name, so "\alpha" and "2" join as
// "\alpha2".
void push_latex(std::string& text, std::string_view piece) {
  if (piece.empty()) return;
  if (latex_ascii_letter(piece.front())) {
    std::size_t run = text.size();
    while (run > 0 && latex_ascii_letter(text[run - 1])) --run;
    // After stepping back over the trailing letters, a single backslash before them marks an open
    // command. With two backslashes the pair is a line break and the letters are plain text, so no
    // space is added.
    if (run < text.size() && run > 0 && text[run - 1] == '\\' && (run == 1 || text[run - 2] != '\\')) {
      text += ' ';
    }
  }
  text += piece;
}

// Converts one character at a time and does not look for words, so "sin" stays three letters here;
// callers wanting \sin test is_function_name first.
std::string math_text_to_latex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) push_math_char(out, base::next_scalar(text, i));
  return out;
}

std::string char_text_to_latex(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty()) {
    const char32_t c = base::next_scalar(text, i);
    if (i == text.size()) {
      std::string out;
      push_math_char(out, c);
      return out;
    }
  }
  return math_text_to_latex(text);
}

// Whole-text cases come before the loop, which sees one character at a time: it would turn "lim"
// into three letters and "||" into two separate bars instead of "\|".
std::string operator_text_to_latex(std::string_view text) {
  text = base::trim(text);
  if (text.empty()) return {};
  if (is_function_name(text)) return "\\" + std::string(text);
  if (text == "{") return "\\{";
  if (text == "}") return "\\}";
  if (text == "||" || text == "\xC7\x81" || text == "\xE2\x80\x96" || text == "\xE2\x88\xA5" ||
      text == "\xE2\x94\x82\xE2\x94\x82") {
    return "\\|";
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    base::next_scalar(text, i);
    push_latex(out, char_text_to_latex(text.substr(start, i - start)));
  }
  return out;
}

// The side matters only for a text that is not in the table. A known fence is kept as it is, so
// "]" may open and "[" may close, as in "]0,1[".
std::string_view latex_fence(std::string_view text, bool opening) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kFences{{
      {"", "."}, {"(", "("}, {")", ")"}, {"[", "["}, {"]", "]"}, {"|", "|"}, {"{", "\\{"},
      {"}", "\\}"}, {"||", "\\|"}, {"\xE2\x80\x96", "\\|"}, {"\xE2\x88\xA5", "\\|"},
      {"\xE2\x9F\xA8", "\\langle"}, {"\xE2\x8C\xA9", "\\langle"}, {"\xE3\x80\x88", "\\langle"},
      {"\xE2\x9F\xA9", "\\rangle"}, {"\xE2\x8C\xAA", "\\rangle"}, {"\xE3\x80\x89", "\\rangle"},
      {"\xE2\x8C\x8A", "\\lfloor"}, {"\xE2\x8C\x8B", "\\rfloor"}, {"\xE2\x8C\x88", "\\lceil"},
      {"\xE2\x8C\x89", "\\rceil"},
  }};
  for (const auto& [fence, latex] : kFences) {
    if (fence == text) return latex;
  }
  // \left and \right need a delimiter after them, so an unknown fence becomes a parenthesis for
  // its side.
  return opening ? "(" : ")";
}

// Returns the narrow command first and the wide one second, leaving the choice to the caller. No
// value means that the text is not a known accent.
std::optional<std::pair<std::string_view, std::string_view>> over_accent_commands(std::string_view text) {
  for (const auto& accent : kOverAccents) {
    if (accent.text == text) return std::pair{accent.narrow, accent.wide};
  }
  return std::nullopt;
}

std::optional<std::string_view> under_accent_command(std::string_view text) {
  for (const auto& [accent, command] : kUnderAccents) {
    if (accent == text) return command;
  }
  return std::nullopt;
}

// An unknown variant leaves the content unchanged.
std::string apply_mathvariant(std::string_view variant, std::string_view content) {
  for (const auto& entry : kMathVariantFonts) {
    if (entry.variant != variant) continue;
    // The first character decides for the whole content: "x\alpha" in bold is wrapped in \mathbf,
    // and "\alpha x" in \boldsymbol.
    const auto font = content.starts_with('\\') ? entry.command_font : entry.font;
    if (font.empty()) break;
    return "\\" + std::string(font) + "{" + std::string(content) + "}";
  }
  return std::string(content);
}

// True for "{a}{b}", false for "{a}b" and for "{a", whose group is never closed. is_latex_atom
// uses it on the arguments of a command.
bool is_brace_group_sequence(std::string_view text) {
  if (!text.starts_with('{')) return false;
  std::size_t i = 0;
  while (true) {
    // Each group starts again from depth 0, with i on its opening brace.
    int depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\') ++i;
      else if (c == '{') ++depth;
      else if (c == '}' && --depth == 0) break;
    }
    // A backslash at the very end moves i one past the size, so the test has to be >= and not ==.
    if (i >= text.size()) return false;
    if (i + 1 == text.size()) return true;
    // Steps from the closing brace to the next character, which must open another group.
    ++i;
    if (text[i] != '{') return false;
  }
}

// The results are views into text and last no longer than its storage. White space is skipped, so
// " ; , " gives two separators.
std::vector<std::string_view> separator_chars(std::string_view text) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!base::is_white_space(base::next_scalar(text, i))) chars.push_back(text.substr(start, i - start));
  }
  return chars;
}

bool is_function_name(std::string_view word) { return latex_word_in(kFunctionNames, word); }
bool is_spaced_operator(std::string_view latex) { return latex_word_in(kSpacedOperators, latex); }
bool is_big_operator(std::string_view latex) { return latex_word_in(kBigOperators, latex); }

bool begins_with_relation(std::string_view text) {
  text = base::trim_start(text);
  // The letter test lets a longer command get past a shorter one: "\leftarrow" starts with "\le",
  // but "f" follows, so the loop goes on and matches "\leftarrow" itself. "\left(" matches no
  // entry.
  for (const auto relation : kRelationOperators) {
    if (!text.starts_with(relation)) continue;
    if (text.size() == relation.size() || !latex_ascii_letter(text[relation.size()])) return true;
  }
  return false;
}

// Decides what may stand inside \text{...}. Printable ASCII and the accented Latin letters stay,
// while the multiplication and division signs in the same range (0xD7 and 0xF7) are left out so
// that they become \times and \div.
bool is_text_kept(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c >= 0xC0 && c <= 0xFF) return c != 0xD7 && c != 0xF7;
  switch (c) {
    case 0xA3: case 0xA7: case 0xA9: case 0xB0: case 0xB6:
    case 0x2013: case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D:
      return true;
    default:
      return false;
  }
}

}  // namespace corvanel::tools::openstax::mathml
