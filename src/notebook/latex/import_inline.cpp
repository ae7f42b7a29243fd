/*
 * Turns LaTeX text into Markdown in one left-to-right scan. convert_latex_text copies plain runs
 * and hands each backslash to convert_latex_macros, which picks a handler by the command's name;
 * handlers read arguments with the read_ functions and call back into the scan for nested text,
 * one depth deeper. A handler returns the position where scanning goes on and writes to the shared
 * MarkdownBuilder, inline text to `pending` and display material as a block. Typewriter text takes
 * its own path, append_code_text, which yields literal characters. The lookup tables are built on
 * first use and only read afterwards.
 */
#include "notebook/latex/import_inline.h"

#include "base/async/cancel.h"
#include "base/unicode.h"
#include "notebook/latex/import.h"
#include "tools/openstax/mathml/latex_symbols.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvanel::notebook::latex {
namespace {

// ASCII letters alone form a command name, whatever the locale, so a digit, "@" or accented letter
// ends it: "\alpha2" is "\alpha" followed by "2".
bool is_latex_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes of the character starting at `at`: that byte plus the continuation bytes (10xxxxxx) after
// it, so "é" (C3 A9) gives 2. The first byte is not checked, and the result is at least 1, which
// keeps the scanning loops moving on malformed UTF-8. `at` must lie inside the text.
std::size_t utf8_length_at(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end - at;
}

// Goes left to right without looking again at what it has written, so a `to` that contains `from`
// does not loop. `from` must not be empty: an empty match would leave `at` where it is for ever.
std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return text;
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(text, at, found - at);
    out.append(to);
  }
  out.append(text, at);
  return out;
}

// strip_latex_labels also trims, so the formula sits directly between the two "$$" lines with no
// blank line inside the block.
std::string display_math_block(std::string_view content) { return "$$\n" + strip_latex_labels(content) + "\n$$"; }

// Every backslash and brace as a space: too deep to interpret.
std::string without_markup(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\' || c == '{' || c == '}') c = ' ';
  }
  return out;
}

// One value per way of writing a command. Command names that are written alike share a value; the
// few that differ in detail ("path", "cvtt", "ensuremath") are told apart by name in
// convert_listed_command.
enum class MacroKind : std::uint8_t {
  unit, heading, begin, end, item, emphasis, bold, plain, code, verb, url, href, ref, eqref, cite, footnote,
  color, caption, bibitem, highlight
};
struct MacroRow {
  MacroKind kind;
  int count = 0;  // required arguments of a unit macro; the level of a heading
};

// Keyed by the name without backslash or star. The keys are views of string literals, so they stay
// valid, and the table is allocated once and not freed, which leaves no destruction order to care
// about at exit. emplace keeps the first entry if a name is added twice.
const std::unordered_map<std::string_view, MacroRow>& command_table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, MacroRow>;
    const std::pair<std::string_view, int> units[] = {{"ce", 1}, {"SI", 2}, {"si", 1}, {"unit", 1},
                                                      {"qty", 2}, {"num", 1}, {"ang", 1}};
    for (const auto& [name, count] : units) t->emplace(name, MacroRow{MacroKind::unit, count});
    const std::string_view headings[] = {"part", "chapter", "section", "subsection", "subsubsection", "paragraph",
                                         "subparagraph"};
    // The index is the heading level convert_latex_heading expects: "part" is 0, "section" 2,
    // "subparagraph" 6. Reordering the names changes the levels.
    for (int level = 0; level < 7; ++level) t->emplace(headings[level], MacroRow{MacroKind::heading, level});
    const auto add = [t](std::initializer_list<std::string_view> names, MacroKind kind) {
      for (const std::string_view name : names) t->emplace(name, MacroRow{kind, 0});
    };
    add({"begin"}, MacroKind::begin);
    add({"end"}, MacroKind::end);
    add({"item"}, MacroKind::item);
    add({"emph", "textit", "textsl"}, MacroKind::emphasis);
    add({"textbf", "mathbf"}, MacroKind::bold);
    add({"text", "mbox", "hbox", "fbox", "makebox", "framebox", "textsc", "textrm", "textsf", "textup", "textmd",
         "textnormal", "underline", "uppercase", "lowercase", "MakeUppercase", "MakeLowercase", "intertext",
         "centerline"},
        MacroKind::plain);
    add({"texttt", "cvtt", "path"}, MacroKind::code);
    add({"verb"}, MacroKind::verb);
    add({"url", "nolinkurl"}, MacroKind::url);
    add({"href"}, MacroKind::href);
    add({"ref", "cref", "Cref", "vref", "autoref", "pageref", "nameref"}, MacroKind::ref);
    add({"eqref"}, MacroKind::eqref);
    add({"cite", "citep", "citet", "citeauthor", "citeyear", "textcite", "autocite", "parencite"}, MacroKind::cite);
    add({"footnote", "footnotetext"}, MacroKind::footnote);
    add({"textcolor", "colorbox"}, MacroKind::color);
    add({"caption"}, MacroKind::caption);
    add({"bibitem"}, MacroKind::bibitem);
    add({"hl", "ensuremath"}, MacroKind::highlight);
    return t;
  }();
  return *table;
}

// Commands dropped with this many braced arguments.
const std::unordered_map<std::string_view, int>& dropped_with_arguments() {
  // The counts are upper limits, since drop_with_arguments stops at the first missing group.
  // Starred names have entries of their own where listed; other starred forms fall back to the
  // plain name in convert_latex_macros.
  static const std::unordered_map<std::string_view, int> table = {
      {"usepackage", 1}, {"RequirePackage", 1}, {"documentclass", 1}, {"vspace", 1}, {"vspace*", 1},
      {"hspace", 1}, {"hspace*", 1}, {"label", 1}, {"setlength", 2}, {"addtolength", 2}, {"setcounter", 2},
      {"addtocounter", 2}, {"newcommand", 2}, {"renewcommand", 2}, {"providecommand", 2}, {"newcommand*", 2},
      {"renewcommand*", 2}, {"DeclareMathOperator", 2}, {"DeclareMathOperator*", 2}, {"newenvironment", 3},
      {"renewenvironment", 3}, {"newtheorem", 2}, {"newtheorem*", 2}, {"bibliographystyle", 1},
      {"bibliography", 1}, {"addbibresource", 1}, {"includegraphics", 1}, {"pagestyle", 1}, {"thispagestyle", 1},
      {"pagenumbering", 1}, {"addcontentsline", 3}, {"graphicspath", 1}, {"captionsetup", 1}, {"hypersetup", 1},
      {"definecolor", 3}, {"color", 1}, {"geometry", 1}, {"author", 1}, {"date", 1}, {"title", 1}, {"thanks", 1},
      {"vskip", 0}, {"hskip", 0}, {"phantom", 1}, {"hphantom", 1}, {"vphantom", 1}, {"rule", 2}, {"linespread", 1},
      {"input", 1}, {"include", 1}, {"includeonly", 1}, {"nocite", 1}, {"setstretch", 1}, {"tableofcontents", 0},
      {"maketitle", 0}, {"listoffigures", 0}, {"listoftables", 0}, {"sethlcolor", 1},
  };
  return table;
}

// Names that vanish without touching what follows, so the text after "\centering" or "\bfseries"
// stays and is converted as usual. A command that takes a braced argument belongs in
// dropped_with_arguments; here its argument would be left behind as text.
bool dropped_alone(std::string_view name) {
  static const std::unordered_map<std::string_view, bool> names = [] {
    std::unordered_map<std::string_view, bool> m;
    for (const std::string_view n :
         {"newpage", "clearpage", "cleardoublepage", "pagebreak", "nopagebreak", "linebreak", "nolinebreak",
          "noindent", "indent", "centering", "raggedright", "raggedleft", "smallskip", "medskip", "bigskip", "hfill",
          "vfill", "small", "footnotesize", "large", "Large", "LARGE", "huge", "Huge", "normalsize", "tiny",
          "scriptsize", "bfseries", "itshape", "rmfamily", "sffamily", "ttfamily", "normalfont", "mdseries",
          "upshape", "slshape", "scshape", "appendix", "frontmatter", "mainmatter", "backmatter", "protect", "relax",
          "null", "today", "hline", "toprule", "midrule", "bottomrule", "noalign", "displaystyle",
          "onehalfspacing", "doublespacing", "singlespacing", "sloppy", "fussy", "FloatBarrier", "selectfont",
          "printbibliography", "nonumber", "notag"}) {
      m.emplace(n, true);
    }
    return m;
  }();
  return names.contains(name);
}

// Symbols for running text, as Markdown. That is why "textbackslash" gives two backslashes, an
// escaped one; code_symbol has its own entry with a single one and looks there first.
const std::unordered_map<std::string_view, std::string_view>& text_symbols() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"L", "Ł"}, {"l", "ł"}, {"O", "Ø"}, {"o", "ø"}, {"i", "ı"}, {"P", "¶"}, {"S", "§"},
      {"ss", "ß"}, {"ae", "æ"}, {"AE", "Æ"}, {"oe", "œ"}, {"OE", "Œ"}, {"aa", "å"}, {"AA", "Å"},
      {"TeX", "TeX"}, {"LaTeX", "LaTeX"}, {"LaTeXe", "LaTeX2e"}, {"dots", "…"}, {"ldots", "…"},
      {"textellipsis", "…"}, {"dag", "†"}, {"ddag", "‡"}, {"euro", "€"}, {"pounds", "£"}, {"copyright", "©"},
      {"textdegree", "°"}, {"textbullet", "•"}, {"quad", " "}, {"qquad", " "}, {"enspace", " "},
      {"thinspace", " "}, {"textbar", "|"}, {"textless", "<"}, {"textgreater", ">"}, {"textasciitilde", "~"},
      {"textasciicircum", "^"}, {"textbackslash", "\\\\"}, {"textendash", "–"}, {"textemdash", "—"},
      {"textquoteleft", "‘"}, {"textquoteright", "’"}, {"textquotedblleft", "“"}, {"textquotedblright", "”"},
  };
  return table;
}

// Combining marks, which in Unicode follow the letter they modify. An empty view means the symbol
// is no accent.
std::string_view accent_mark(char symbol) {
  switch (symbol) {
    case '"': return "\u0308";
    case '\'': return "\u0301";
    case '.': return "\u0307";
    case '=': return "\u0304";
    case '^': return "\u0302";
    case '`': return "\u0300";
    case '~': return "\u0303";
    default: return {};
  }
}

// The accent's argument with the mark after its first letter; other arguments as they are.
std::size_t write_accent(std::string_view text, std::size_t position, char symbol, MarkdownBuilder& out) {
  const BracedArg arg = read_braced_arg(text, position);
  // Extra braces around the argument are peeled off, so "\'{{e}}" is read like "\'{e}" and "\'e".
  std::string_view content = arg.content;
  while (!content.empty() && content.front() == '{') content.remove_prefix(1);
  while (!content.empty() && content.back() == '}') content.remove_suffix(1);
  // An accent over nothing, as in "\^{}", writes nothing.
  if (content.empty()) return arg.end;
  std::size_t next = 0;
  // next_scalar moves `next` past the first character, so the mark lands behind the whole
  // character even when it takes several bytes: "\'{ab}" becomes "a", U+0301, "b".
  const char32_t first = base::next_scalar(content, next);
  // ASCII is decided without ICU. U+00AA is the first letter above ASCII, so the lower bound only
  // saves the ICU call for characters that cannot be letters.
  const bool letter = first < 0x80 ? is_latex_letter(static_cast<char>(first)) : first >= 0xAA && u_isalpha(static_cast<UChar32>(first));
  if (letter) {
    out.pending += content.substr(0, next);
    out.pending += accent_mark(symbol);
    out.pending += content.substr(next);
  } else {
    out.pending += content;
  }
  return arg.end;
}

// "$...$" or a "$$" block of the math between `open_end` and the closing `close` marker.
std::size_t write_math_until(std::string_view text, std::size_t open_end, std::string_view close, bool display,
                             MarkdownBuilder& out) {
  // The marker is found by plain search, with no nesting. In "\(x\) y" `open_end` is 2 and the
  // marker is found at 3, so the content is "x" and scanning goes on at 5. Without a closing
  // marker the rest of the text becomes the formula and the end of the text is returned.
  const std::size_t found = text.find(close, open_end);
  const std::string_view content = text.substr(open_end, found == std::string_view::npos ? std::string_view::npos : found - open_end);
  if (display) {
    push_block(out, display_math_block(content));
  } else {
    out.pending += '$';
    out.pending += strip_latex_labels(content);
    out.pending += '$';
  }
  return found == std::string_view::npos ? text.size() : found + close.size();
}

// `position` is on the backslash, and a character must follow it; convert_latex_macros checks that
// before the call.
std::size_t convert_control_symbol(std::string_view text, std::size_t position, MarkdownBuilder& out) {
  const char symbol = text[position + 1];
  const std::size_t after = position + 2;
  switch (symbol) {
    case ' ': case '!': case ',': case '/': case ':': case ';': case '@':
      out.pending += ' ';
      return after;
    case '"': case '\'': case '.': case '=': case '^': case '`': case '~':
      return write_accent(text, after, symbol, out);
    // The backslash stays for "$" and "_" because a bare one could open a formula or emphasis in
    // the Markdown.
    case '$': out.pending += "\\$"; return after;
    case '_': out.pending += "\\_"; return after;
    case '-': return after;
    case '(': return write_math_until(text, after, "\\)", false, out);
    case '[': return write_math_until(text, after, "\\]", true, out);
    // A forced line break becomes a line feed inside the paragraph. Its optional spacing, as in
    // "\\[2pt]", is skipped; otherwise "[2pt]" would show up in the text.
    case '\\': {
      const OptionalArg spacing = read_optional_latex_arg(text, after);
      out.pending += '\n';
      return spacing.content ? spacing.end : after;
    }
    default: {
      // Escaped characters such as "\%", "\&" or "\{" become the character itself. The length is
      // measured so that a multi-byte character after the backslash is copied whole.
      const std::size_t length = utf8_length_at(text, position + 1);
      out.pending += text.substr(position + 1, length);
      return position + 1 + length;
    }
  }
}

// Where no "[...]" follows, the position comes back unchanged, before any spaces, so those spaces
// stay part of the text.
std::size_t after_optional(std::string_view text, std::size_t position) {
  const OptionalArg optional = read_optional_latex_arg(text, position);
  return optional.content ? optional.end : position;
}

// The braced group after spaces, only when one follows.
std::optional<BracedArg> group_after_space(std::string_view text, std::size_t position) {
  // Unlike read_braced_arg this does not accept a single character or command as the argument. A
  // dropped command with a missing group therefore does not swallow the first letter of the prose
  // behind it.
  const std::size_t at = skip_latex_space(text, position);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  return read_braced_group(text, at);
}

// Rebuilds the command as it was, wrapped as inline math, without converting its arguments:
// "\SI{5}{kg}" gives "$\SI{5}{kg}$". Spaces between the groups are lost, and a missing group ends
// the reading early.
std::size_t convert_unit_macro(std::string_view text, std::size_t position, std::string_view name, int count,
                               MarkdownBuilder& out) {
  std::string tex = "\\" + std::string(name);
  const OptionalArg optional = read_optional_latex_arg(text, position);
  if (optional.content) {
    tex += '[';
    tex += *optional.content;
    tex += ']';
    position = optional.end;
  }
  for (int i = 0; i < count; ++i) {
    const auto group = group_after_space(text, position);
    if (!group) break;
    tex += '{';
    tex += group->content;
    tex += '}';
    position = group->end;
  }
  out.pending += '$' + tex + '$';
  return position;
}

std::size_t drop_with_arguments(std::string_view text, std::size_t position, std::string_view name, int count) {
  position = after_optional(text, position);
  // These take a bare length instead of a braced one. The word after the spaces is skipped up to
  // white space or a backslash, so "\vskip 10pt Text" leaves " Text".
  if (name == "vskip" || name == "hskip") {
    position = skip_latex_space(text, position);
    while (position < text.size() && text[position] != '\\' && !base::is_white_space(static_cast<unsigned char>(text[position]))) ++position;
    return position;
  }
  for (int i = 0; i < count; ++i) {
    const auto group = group_after_space(text, position);
    if (!group) break;
    position = group->end;
  }
  // Definitions may have options between their groups. In "\newcommand{\x}[2][d]{body}" the loop
  // above takes "{\x}" and stops at "[", then the two options and the body go here. In
  // "\newtheorem{thm}{Theorem}[section]" the loop takes both groups and the trailing option goes
  // here.
  if (name.starts_with("new") || name.starts_with("renew") || name.starts_with("provide")) {
    position = after_optional(text, position);
    position = after_optional(text, position);
    if (const auto body = group_after_space(text, position)) position = body->end;
  }
  return position;
}

// Splits at commas, trims each key and leaves out blank ones: "a , ,b" gives "[a, b]", and an
// empty list gives "[]".
std::string joined_cite_keys(std::string_view keys) {
  std::string out = "[";
  bool first = true;
  std::size_t start = 0;
  while (start <= keys.size()) {
    const std::size_t comma = keys.find(',', start);
    const std::string_view key = base::trim(keys.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!key.empty()) {
      if (!first) out += ", ";
      out += key;
      first = false;
    }
    // Leaving at the last key matters: adding 1 to npos would wrap to 0 and start the list again.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out + "]";
}

// The character a symbol command stands for where the export's text writer wrote one for it
// (α as "\ensuremath{\alpha}"): the first character the symbol table gives that command.
std::optional<std::string> symbol_character(std::string_view command) {
  // The symbol table maps characters to commands, so the reverse map is made once by asking it for
  // each value from 0x80 to 0xFFFF. try_emplace keeps the first hit, so where several characters
  // share a command the lowest code point wins. Names without a backslash are left out.
  static const auto* characters = [] {
    auto* table = new std::unordered_map<std::string, char32_t>;
    for (char32_t c = 0x80; c < 0x10000; ++c) {
      const auto name = tools::openstax::mathml::unicode_to_latex_symbol(c);
      if (name && name->starts_with('\\')) table->try_emplace(std::string(*name), c);
    }
    return table;
  }();
  const auto found = characters->find(std::string(base::trim(command)));
  if (found == characters->end()) return std::nullopt;
  std::string out;
  base::append_utf8(out, found->second);
  return out;
}

// What "\ensuremath{...}" writes when the export's text writer made it of one character: "<",
// ">" and "|" (the text fonts have none), the minus sign, a symbol ("\alpha"); none otherwise.
std::optional<std::string> ensuremath_character(std::string_view content) {
  const std::string_view math = base::trim(content);
  if (math == "<" || math == ">" || math == "|") return std::string(math);
  if (math == "-") return std::string("\u2212");
  // The size check comes first because all_of is true for an empty range, and a lone backslash
  // would pass as a command. "\alpha" qualifies; "\alpha_1" and "x" do not, and "\ensuremath" in
  // running text then keeps them as formulas.
  if (math.size() > 1 && math[0] == '\\' && std::ranges::all_of(math.substr(1), is_latex_letter)) return symbol_character(math);
  return std::nullopt;
}

// The character a text command names in typewriter text, as the export's code writer uses them.
std::optional<std::string_view> code_symbol(std::string_view name) {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"textbackslash", "\\"}, {"textquotesingle", "'"}, {"textasciigrave", "`"}, {"textasciicircum", "^"},
      {"textasciitilde", "~"}, {"textunderscore", "_"}, {"textquotedbl", "\""}, {"nobreakspace", "\u00A0"},
  };
  // The code table is asked before text_symbols, because code needs the literal character:
  // "\textbackslash" is one backslash here and two in running text.
  if (const auto found = table.find(name); found != table.end()) return found->second;
  if (const auto found = text_symbols().find(name); found != text_symbols().end()) return found->second;
  return std::nullopt;
}

// Commands of typewriter text whose first arguments are settings (a colour, a length), dropped
// with them: what a highlight wraps around code.
int code_settings(std::string_view name) {
  if (name == "sethlcolor" || name == "colorbox" || name == "textcolor" || name == "color") return 1;
  if (name == "setlength" || name == "fcolorbox") return 2;
  return 0;
}

// The character of "U+XXXX" when it names one a text may hold (no NUL, surrogate or
// noncharacter, which the export's own marks are).
std::optional<char32_t> code_point_of(std::string_view text) {
  // Six to eight bytes means "U+" with four to six digits, and the digits must be upper-case:
  // "U+00E9" passes, "U+e9" does not.
  if (text.size() < 6 || text.size() > 8 || !text.starts_with("U+")) return std::nullopt;
  if (!std::ranges::all_of(text.substr(2), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); })) {
    return std::nullopt;
  }
  // The copy gives strtoul the terminating NUL a string_view lacks. With six digits at most the
  // value cannot exceed 0xFFFFFF, so it cannot overflow.
  const auto c = static_cast<char32_t>(std::strtoul(std::string(text.substr(2)).c_str(), nullptr, 16));
  // The last test catches the two noncharacters that end each plane: 0x1FFFF & 0xFFFE is 0xFFFE,
  // just as for U+FFFE and U+FFFF.
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) {
    return std::nullopt;
  }
  return c;
}
bool is_code_point_text(std::string_view text) { return code_point_of(text).has_value(); }

// Reads LaTeX as typewriter text and appends the literal characters, unescaped;
// markdown_inline_code adds the fence. With `lines` set, "~" and line feeds are kept as they are,
// otherwise both become spaces. Groups and arguments recurse one deeper, and past the limit the
// remaining markup is blanked instead of read.
void append_code_text(std::string& out, std::string_view latex, bool lines, int depth) {
  if (depth > kMaxLatexImportDepth) {
    out += without_markup(latex);
    return;
  }
  for (std::size_t i = 0; i < latex.size();) {
    const char c = latex[i];
    // Braces only group, so their content is read in place. An empty group, such as the one ending
    // "\textasciitilde{}", adds nothing.
    if (c == '{') {
      const BracedArg group = read_braced_group(latex, i);
      append_code_text(out, group.content, lines, depth + 1);
      i = group.end;
      continue;
    }
    // A closing brace without an opener is dropped; matched ones have already been consumed by
    // read_braced_group.
    if (c == '}') {
      ++i;
      continue;
    }
    if (!lines && (c == '~' || c == '\n')) {
      // The export writes the second space of a run as "~" (TeX joins spaces); a line end in
      // an argument is a space.
      out += ' ';
      ++i;
      continue;
    }
    if (c != '\\') {
      const std::size_t length = utf8_length_at(latex, i);
      out.append(latex.substr(i, length));
      i += length;
      continue;
    }
    // A backslash at the very end has nothing to escape and is dropped. The test also guards the
    // read of the next character below.
    if (i + 1 >= latex.size()) break;
    if (!is_latex_letter(latex[i + 1])) {
      // "\ " a space, "\-" and "\/" nothing (a hyphen, a correction), any other the character.
      const char symbol = latex[i + 1];
      const std::size_t length = utf8_length_at(latex, i + 1);
      if (symbol == ' ') {
        out += ' ';
      } else if (symbol != '-' && symbol != '/') {
        out.append(latex.substr(i + 1, length));
      }
      i += 1 + length;
      continue;
    }
    std::size_t end = i + 1;
    while (end < latex.size() && is_latex_letter(latex[end])) ++end;
    const std::string_view name = latex.substr(i + 1, end - i - 1);
    // TeX skips the spaces after a control word.
    while (end < latex.size() && latex[end] == ' ') ++end;
    // From here `i` is behind the name and its spaces, where the arguments start. The group lambda
    // below reads at `i` without moving it, so a branch that rejects an argument leaves it for a
    // later one.
    i = end;
    if (const auto symbol = code_symbol(name)) {
      out += *symbol;
      continue;
    }
    if (name == "allowbreak" || name == "hookrightarrow") continue;
    const auto group = [&]() -> std::optional<BracedArg> {
      if (i >= latex.size() || latex[i] != '{') return std::nullopt;
      return read_braced_group(latex, i);
    };
    // "\textcolor{red}{x}" loses "{red}" here, and "x" is then read as code by the last loop. A
    // missing setting ends the skipping.
    for (int settings = code_settings(name); settings > 0; --settings) {
      const auto setting = group();
      if (!setting) break;
      i = setting->end;
    }
    if (name == "ensuremath") {
      if (const auto argument = group()) {
        i = argument->end;
        if (const auto character = ensuremath_character(argument->content)) {
          out += *character;
        } else {
          // A formula that does not stand for one character is read as code like other text, so
          // its commands lose their names and its characters stay.
          append_code_text(out, argument->content, lines, depth + 1);
        }
      }
      continue;
    }
    if (name == "cvtt") {
      // The export's code point of a character pdfLaTeX cannot set, "\cvtt{U+1F600}".
      if (const auto argument = group(); argument && is_code_point_text(argument->content)) {
        // An argument that is no code point does not get here; it falls through to the loop below
        // and is read as ordinary code.
        i = argument->end;
        base::append_utf8(out, *code_point_of(argument->content));
        continue;
      }
    }
    // Any other command: its name goes, its arguments are read as code.
    while (const auto argument = group()) {
      append_code_text(out, argument->content, lines, depth + 1);
      i = argument->end;
    }
  }
}

// Whether the typewriter text holds only what the export's text writer sets in typewriter type
// in running text ('"', "^", "~"): prose, not code.
bool is_typewriter_prose(std::string_view latex) {
  // Consumes the text piece by piece and gives up at the first thing that is not one of the three
  // accepted forms.
  for (std::size_t i = 0; i < latex.size();) {
    if (latex[i] == '"') {
      ++i;
    } else if (latex.substr(i).starts_with("\\textasciicircum{}")) {
      // 18 is the length of "\textasciicircum{}" and 17, below, that of "\textasciitilde{}"; each
      // step must match its literal.
      i += 18;
    } else if (latex.substr(i).starts_with("\\textasciitilde{}")) {
      i += 17;
    } else {
      return false;
    }
  }
  // Empty text counts as code; markdown_inline_code then writes nothing for it.
  return !latex.empty();
}

// A link's address as written for \url or \href: a backslash before punctuation ("\#", "\%",
// "\&", "\_", "\~") goes.
std::string unescape_address(std::string_view address) {
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    // The index moves past the backslash and the character behind it is copied at once, so an
    // escaped backslash does not escape what follows. A backslash before a letter stays. The 0x80
    // test keeps the bytes of multi-byte characters away from the locale-dependent ispunct.
    if (address[i] == '\\' && i + 1 < address.size() && static_cast<unsigned char>(address[i + 1]) < 0x80 &&
        std::ispunct(static_cast<unsigned char>(address[i + 1]))) {
      ++i;
    }
    out += address[i];
  }
  return out;
}

// The address with each "#" after the first as "%23", as the export writes one for \href.
std::string later_hashes_encoded(std::string_view address) {
  // "a#b#c" becomes "a#b%23c". convert_listed_command uses this to recognise a link whose label
  // shows the same address unencoded.
  std::string out;
  bool hash = false;
  for (const char c : address) {
    if (c == '#' && hash) {
      out += "%23";
      continue;
    }
    hash = hash || c == '#';
    out += c;
  }
  return out;
}

// `position` is just behind the name, star included, while `row` was found without the star. A
// case returns the position behind the last argument it consumed; returning less would print the
// argument a second time as text.
std::size_t convert_listed_command(std::string_view text, std::size_t position, std::string_view name,
                                   const MacroRow& row, const LatexImportContext& context, MarkdownBuilder& out,
                                   int depth) {
  // Converts into a builder of its own, so that the result can be wrapped in marks or brackets on
  // one line. Cases that must keep blocks, such as colour, write to `out` instead.
  const auto fragment = [&](std::string_view part) { return convert_latex_fragment(part, context, depth); };
  switch (row.kind) {
    case MacroKind::unit: return convert_unit_macro(text, position, name, row.count, out);
    case MacroKind::heading: return convert_latex_heading(text, position, row.count, context, out, depth);
    case MacroKind::begin: return convert_latex_environments(text, position, context, out, depth);
    // The environment's name is read and dropped, otherwise it would appear as text.
    case MacroKind::end: return read_braced_arg(text, position).end;
    case MacroKind::item:
      // The optional label is dropped and the paragraph closed, so what follows the "\item" starts
      // a new one.
      position = after_optional(text, position);
      flush_paragraph(out);
      return position;
    case MacroKind::emphasis:
    case MacroKind::bold:
    case MacroKind::plain: {
      const BracedArg arg = read_braced_arg(text, position);
      const std::string converted = fragment(arg.content);
      if (row.kind == MacroKind::plain) {
        out.pending += converted;
      } else if (!converted.empty()) {
        // Marks are written only around text that is not empty; "****" on its own would not be
        // read as emphasis.
        const std::string_view mark = row.kind == MacroKind::bold ? "**" : "*";
        out.pending += mark;
        out.pending += converted;
        out.pending += mark;
      }
      return arg.end;
    }
    case MacroKind::code: {
      // Three readings follow. "\path" has just its escapes resolved. A "\cvtt" holding a code
      // point or typewriter prose is put back into "\cvtt{...}" before reading, because
      // latex_code_text decodes "U+1F600" only inside that command and would otherwise copy it
      // literally. The rest becomes a code span.
      const BracedArg arg = read_braced_arg(text, position);
      if (name == "path") {
        out.pending += markdown_inline_code(unescape_latex_specials(arg.content));
      } else if (name == "cvtt" && (is_code_point_text(arg.content) || is_typewriter_prose(arg.content))) {
        // A character of running text the export set in typewriter type: text again.
        out.pending += latex_code_text("\\cvtt{" + std::string(arg.content) + "}");
      } else {
        out.pending += markdown_inline_code(latex_code_text(arg.content));
      }
      return arg.end;
    }
    case MacroKind::verb: {
      if (position >= text.size()) return position;
      // The character right behind the name is the delimiter; convert_latex_macros has already
      // taken a star. In "\verb|x|" it is at 5 and its partner at 7, so the content is "x" and
      // scanning goes on at 8. Without a partner the rest of the text is code.
      const std::size_t length = utf8_length_at(text, position);
      const std::string_view delimiter = text.substr(position, length);
      const std::size_t close = text.find(delimiter, position + length);
      const std::size_t content_end = close == std::string_view::npos ? text.size() : close;
      out.pending += markdown_inline_code(text.substr(position + length, content_end - position - length));
      return close == std::string_view::npos ? text.size() : close + length;
    }
    case MacroKind::url: {
      const BracedArg arg = read_braced_arg(text, position);
      out.pending += '<' + unescape_address(base::trim(arg.content)) + '>';
      return arg.end;
    }
    case MacroKind::href: {
      const BracedArg address = read_braced_arg(text, position);
      const BracedArg label = read_braced_arg(text, address.end);
      // Spaces are encoded because a Markdown link target not set in angle brackets ends at a
      // space.
      const std::string target = replace_every(unescape_address(base::trim(address.content)), " ", "%20");
      // An address shown as its own text in typewriter type is how a highlight writes an
      // autolink: an autolink again.
      const std::string_view shown = base::trim(label.content);
      // Index 5 is the brace in "\cvtt{". The group must end where the label ends; with more text
      // behind it the label is not just an address.
      if (shown.starts_with("\\cvtt{") && read_braced_group(shown, 5).end == shown.size()) {
        const std::string typed = latex_code_text(read_braced_group(shown, 5).content);
        // The second comparison covers addresses with several "#": a label "a#b#c" matches the
        // target "a#b%23c". The autolink then uses the form shown in the label.
        if (typed == target || later_hashes_encoded(typed) == target) {
          out.pending += '<' + typed + '>';
          return label.end;
        }
      }
      out.pending += '[' + fragment(label.content) + "](" + target + ')';
      return label.end;
    }
    case MacroKind::ref:
    case MacroKind::eqref: {
      const BracedArg arg = read_braced_arg(text, position);
      // References are not resolved to numbers. The key itself is written, in parentheses for
      // "\eqref".
      const std::string_view key = base::trim(arg.content);
      if (row.kind == MacroKind::eqref) {
        out.pending += '(';
        out.pending += key;
        out.pending += ')';
      } else {
        out.pending += key;
      }
      return arg.end;
    }
    case MacroKind::cite: {
      // Up to two options may precede the keys, and both are dropped: "\citep[see][p. 2]{k}" gives
      // "[k]".
      position = after_optional(text, after_optional(text, position));
      const BracedArg arg = read_braced_arg(text, position);
      out.pending += joined_cite_keys(arg.content);
      return arg.end;
    }
    case MacroKind::footnote: {
      const BracedArg arg = read_braced_arg(text, after_optional(text, position));
      // The note goes inline, in parentheses, at the place of its mark.
      out.pending += " (" + fragment(arg.content) + ')';
      return arg.end;
    }
    case MacroKind::color: {
      const BracedArg colour = read_braced_arg(text, position);
      const BracedArg body = read_braced_arg(text, colour.end);
      // The colour is dropped and the body is written straight to `out`, so paragraphs and display
      // formulas inside it stay separate blocks instead of being joined into one line.
      convert_latex_text(body.content, context, out, depth + 1);
      return body.end;
    }
    case MacroKind::caption: {
      const BracedArg arg = read_braced_arg(text, after_optional(text, position));
      push_block(out, '*' + fragment(arg.content) + '*');
      return arg.end;
    }
    case MacroKind::highlight: {
      // soul's highlight around text, and a formula of one symbol the export's text writer
      // made of a character ("\ensuremath{\alpha}"): the character again.
      const BracedArg arg = read_braced_arg(text, position);
      if (const auto character = name == "ensuremath" ? ensuremath_character(arg.content) : std::nullopt) {
        out.pending += *character;
      } else if (name == "ensuremath") {
        // A longer formula stays a formula, with its content unconverted.
        out.pending += '$' + std::string(base::trim(arg.content)) + '$';
      } else {
        convert_latex_text(arg.content, context, out, depth + 1);
      }
      return arg.end;
    }
    case MacroKind::bibitem: {
      const BracedArg key = read_braced_arg(text, after_optional(text, position));
      // Closing the paragraph first puts each entry on a list line of its own; the entry's text
      // follows from the main scan. Key and label are dropped.
      flush_paragraph(out);
      out.pending += "- ";
      return key.end;
    }
  }
  // Each kind has returned above. A new kind without a case would end up here, with its arguments
  // read as plain text.
  return position;
}

}  // namespace

// Longer dashes go first: with "--" replaced before "---", "a---b" would become an en dash and a
// hyphen. Code and formulas must not be passed through here, since their hyphens and quotes are
// literal.
std::string apply_latex_ligatures(std::string_view run) {
  std::string text(run);
  text = replace_every(std::move(text), "---", "\u2014");
  text = replace_every(std::move(text), "--", "\u2013");
  text = replace_every(std::move(text), "``", "\u201C");
  return replace_every(std::move(text), "''", "\u201D");
}

// Skips spaces, tabs and single line feeds, but stops in front of a blank line, because that ends
// a paragraph. Before "\n x" it moves to the "x"; before "\n\nx" it stays where it is.
std::size_t skip_latex_space(std::string_view text, std::size_t position) {
  std::size_t i = position;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
    } else if (text[i] == '\n') {
      std::size_t next = i + 1;
      while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
      if (next < text.size() && text[next] == '\n') return i;
      i = next;
    } else {
      break;
    }
  }
  return i;
}

// Finds the matching "]", counting nested brackets and ignoring those inside braces: "[a{]}b]" has
// the content "a{]}b". If there is no "[" or it is not closed, `content` is empty and `end` is the
// position passed in, so the bracket stays as text.
OptionalArg read_optional_latex_arg(std::string_view text, std::size_t position) {
  const std::size_t open = skip_latex_space(text, position);
  if (open >= text.size() || text[open] != '[') return {std::nullopt, position};
  int brackets = 0;
  int braces = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // The character behind a backslash is skipped, so "\]" does not close the option nor "\{"
      // open a group.
      ++i;
    } else if (c == '{') {
      ++braces;
    } else if (c == '}') {
      --braces;
    } else if (c == '[' && braces == 0) {
      ++brackets;
    } else if (c == ']' && braces == 0 && --brackets == 0) {
      return {text.substr(open + 1, i - open - 1), i + 1};
    }
  }
  return {std::nullopt, position};
}

// `position` must be on the "{". Nested groups are counted and escaped braces skipped: for
// "{a{b}}" at 0 the content is "a{b}" and the end 6. The content is a view into `text` and lives
// no longer than it does.
BracedArg read_braced_group(std::string_view text, std::size_t position) {
  int depth = 0;
  for (std::size_t i = position; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return {text.substr(position + 1, i - position - 1), i + 1};
    }
  }
  // An unclosed group takes the rest of the text. The check keeps substr from throwing when the
  // position is already past the last character.
  return {position + 1 <= text.size() ? text.substr(position + 1) : std::string_view(), text.size()};
}

// Follows TeX's rule for an undelimited argument: a group, else one command, else one character.
// "\textbf xy" makes only "x" bold. A command is returned by name alone, without arguments of its
// own. At the end of the text the argument is empty.
BracedArg read_braced_arg(std::string_view text, std::size_t position) {
  const std::size_t at = skip_latex_space(text, position);
  if (at >= text.size()) return {{}, text.size()};
  if (text[at] == '{') return read_braced_group(text, at);
  if (text[at] == '\\' && at + 1 < text.size()) {
    std::size_t end = at + 1;
    while (end < text.size() && is_latex_letter(text[end])) ++end;
    // No letter follows the backslash, so this is a control symbol such as "\%": the backslash and
    // one whole character.
    if (end == at + 1) end += utf8_length_at(text, at + 1);
    return {text.substr(at, end - at), end};
  }
  const std::size_t length = utf8_length_at(text, at);
  return {text.substr(at, length), at + length};
}

std::string unescape_latex_specials(std::string_view text) {
  std::string out(text);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSpecials = {{
      {"\\_", "_"}, {"\\%", "%"}, {"\\&", "&"}, {"\\#", "#"}, {"\\{", "{"}, {"\\}", "}"}, {"\\$", "$"},
      {"\\textbackslash", "\\"},
  }};
  // The replacements run one after another and "\textbackslash" must stay last. "\textbackslash_x"
  // gives "\_x"; done earlier, the new backslash would pair with the underscore and be removed by
  // its rule.
  for (const auto& [from, to] : kSpecials) out = replace_every(std::move(out), from, to);
  return out;
}

std::string markdown_inline_code(std::string_view text) {
  // Nothing for nothing: two backticks alone are no span but text.
  if (text.empty()) return {};
  // Fenced by the shortest backtick run the text does not hold (a span closes only at a run of
  // its opener's length); a space inside each fence when the text starts or ends with a
  // backtick, or with a space at both ends, since Markdown takes one space off both ends.
  std::vector<bool> held;
  // held[n] records that a run of exactly n backticks occurs. A text with runs of 1 and 2 gets a
  // fence of 3, while one with only a run of 2 gets a single backtick. A run reaching the end of
  // the text is measured up to its size.
  for (std::size_t at = text.find('`'); at != std::string_view::npos;) {
    const std::size_t end = std::min(text.find_first_not_of('`', at), text.size());
    if (end - at >= held.size()) held.resize(end - at + 1, false);
    held[end - at] = true;
    at = text.find('`', end);
  }
  std::size_t length = 1;
  while (length < held.size() && held[length]) ++length;
  const std::string fence(length, '`');
  // Text of spaces alone is not padded, because Markdown strips nothing from such a span. For a
  // text of a backtick and "x" the fence is two backticks, with a space inside both ends.
  const bool padded = text.starts_with('`') || text.ends_with('`') ||
                      (text.size() >= 2 && text.starts_with(' ') && text.ends_with(' ') && !base::trim(text).empty());
  std::string out = fence;
  if (padded) out += ' ';
  out += text;
  if (padded) out += ' ';
  out += fence;
  return out;
}

std::string latex_code_text(std::string_view latex, bool lines) {
  std::string out;
  append_code_text(out, latex, lines, 0);
  return out;
}

// Appends to `out` and leaves the last paragraph open in it, so a nested call continues the
// sentence around it; a caller that needs finished blocks calls flush_paragraph.
void convert_latex_text(std::string_view text, const LatexImportContext& context, MarkdownBuilder& out, int depth) {
  if (context.cancel != nullptr && context.cancel->is_cancelled()) return;
  if (depth > kMaxLatexImportDepth) {
    // Past the limit the text is still written, but its markup is blanked instead of followed.
    // This bounds the recursion for deeply nested input.
    push_text_lines(out, without_markup(text));
    return;
  }
  // The bytes from `run_start` to `i` are plain text not yet written. A special character flushes
  // them, is handled, and moves both marks behind itself.
  std::size_t run_start = 0;
  std::size_t i = 0;
  std::size_t commands = 0;
  const auto flush_run = [&](std::size_t end) {
    // Ligatures are applied here, to plain runs alone, so "--" inside a formula or code span is
    // left as it is.
    if (end > run_start) push_text_lines(out, apply_latex_ligatures(text.substr(run_start, end - run_start)));
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$' && c != '&' && c != '~' && c != '\\' && c != '{' && c != '}') {
      ++i;
      continue;
    }
    flush_run(i);
    switch (c) {
      case '$':
        if (i + 1 < text.size() && text[i + 1] == '$') {
          i = write_math_until(text, i + 2, "$$", true, out);
        } else {
          std::size_t close = i + 1;
          while (close < text.size() && text[close] != '$') close += text[close] == '\\' ? 2 : 1;
          // The search steps two bytes over a backslash, so "\$" does not close the formula; it
          // may overshoot the end by one, hence the min. In "$a\$b$" it visits 1, 2, 4 and 5,
          // giving "a\$b". An unclosed "$" takes the rest of the text.
          const std::size_t content_end = std::min(close, text.size());
          out.pending += '$';
          out.pending += strip_latex_labels(text.substr(i + 1, content_end - i - 1));
          out.pending += '$';
          i = close < text.size() ? close + 1 : text.size();
        }
        break;
      case '&':
      case '~':
        // Outside a table or formula a column mark separates words just as a tie does, so both
        // become a space.
        out.pending += ' ';
        ++i;
        break;
      case '\\':
        // A long run of commands at one level is looked at now and then; each group and
        // environment is looked at as it opens.
        if ((++commands & 0xFFF) == 0 && context.cancel != nullptr && context.cancel->is_cancelled()) return;
        i = convert_latex_macros(text, i, context, out, depth);
        break;
      case '{': {
        const BracedArg group = read_braced_group(text, i);
        convert_latex_text(group.content, context, out, depth + 1);
        i = group.end;
        break;
      }
      default:
        // Only an unmatched "}" gets here, and it is dropped.
        ++i;
        break;
    }
    run_start = i;
  }
  flush_run(text.size());
}

// For inline places such as a link label or emphasis, which cannot hold a paragraph break: the
// text gets a builder of its own and its blocks are joined by single spaces. The depth is raised
// here, so callers pass their own.
std::string convert_latex_fragment(std::string_view text, const LatexImportContext& context, int depth) {
  MarkdownBuilder fragment;
  convert_latex_text(text, context, fragment, depth + 1);
  flush_paragraph(fragment);
  std::string joined;
  for (const std::string& block : fragment.blocks) {
    if (!joined.empty()) joined += ' ';
    joined += block;
  }
  return joined;
}

std::size_t convert_latex_macros(std::string_view text, std::size_t position, const LatexImportContext& context,
                                 MarkdownBuilder& out, int depth) {
  // A lone backslash at the end of the text is dropped; the handlers below rely on a character
  // behind it.
  if (position + 1 >= text.size()) return text.size();
  if (!is_latex_letter(text[position + 1])) return convert_control_symbol(text, position, out);
  std::size_t end = position + 1;
  while (end < text.size() && is_latex_letter(text[end])) ++end;
  // One star belongs to the name, so "\section*" is not followed by a stray "*". Lookups that do
  // not care about it use `base_name`.
  if (end < text.size() && text[end] == '*') ++end;
  const std::string_view name = text.substr(position + 1, end - position - 1);
  const std::string_view base_name = name.ends_with('*') ? name.substr(0, name.size() - 1) : name;
  // The order of the lookups decides: listed commands first, then those dropped with arguments,
  // dropped alone, "\par" and symbols. A name in two tables is handled by the earlier one.
  if (const auto row = command_table().find(base_name); row != command_table().end()) {
    return convert_listed_command(text, end, name, row->second, context, out, depth);
  }
  const auto& dropped = dropped_with_arguments();
  // The full name goes first so that a starred entry with its own count is used; a starred form
  // without an entry then takes the plain name's row.
  if (auto row = dropped.find(name); row != dropped.end()) return drop_with_arguments(text, end, name, row->second);
  if (auto row = dropped.find(base_name); row != dropped.end()) return drop_with_arguments(text, end, base_name, row->second);
  if (dropped_alone(base_name)) return end;
  if (base_name == "par") {
    flush_paragraph(out);
    return end;
  }
  if (const auto symbol = text_symbols().find(base_name); symbol != text_symbols().end()) {
    out.pending += symbol->second;
    return end;
  }
  // Anything else: the name goes, its arguments are read as text.
  end = after_optional(text, end);
  while (end < text.size() && text[end] == '{') {
    const BracedArg group = read_braced_group(text, end);
    // For an unknown "\foo[x]{a}{b}" the option is dropped and "ab" is written. The groups must
    // follow one another directly; after a space a group is left to the main scan, which reads it
    // as text too.
    convert_latex_text(group.content, context, out, depth + 1);
    end = group.end;
  }
  return end;
}

}  // namespace corvanel::notebook::latex
