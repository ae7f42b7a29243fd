#pragma once
// The inline layer of the LaTeX export: whitespace collapsing, the plain-text and link-target
// escapers, the inline Markdown converter (emphasis, code, links, images, math, chemistry and
// unit macros), the rewriting of amsmath display environments for use inside math, and the
// quoted-passage and paragraph pieces built on them. Pure; none fails. Nested constructs
// deeper than `kMaxInlineDepth` come out as escaped text, and every delimiter search is
// remembered, so unclosed openers cost linear time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::notebook::latex {

class LatexBudget;

inline constexpr int kMaxInlineDepth = 64;

// The words of the text (split at Unicode White_Space) joined by single spaces.
std::string collapse_whitespace(std::string_view text);

// Escapes text for LaTeX character by character ("%" -> "\%", "\" -> "\textbackslash{}", α ->
// "\ensuremath{\alpha}", '"', "^" and "~" in typewriter type, neighbours in one "\texttt{...}").
// A character that pdfLaTeX cannot set under the export's preamble (T1 fonts: emoji, Cyrillic,
// CJK, controls, and the few Latin letters T1 lacks, such as ħ and ſ) is written as its code
// point in typewriter type, "\texttt{U+017F}"; a zero-width character vanishes. A word over 24
// characters wide (a code point as wide as its "U+XXXX") gets "\allowbreak{}" where it may
// break at a line's end. The highlight marks (see
// is_highlight_mark) pass through unchanged only while a HighlightMarksPass lives.
std::string latex_escape_text(std::string_view text);

// How many characters wide latex_escape_text writes the text: a character written as its code
// point is as wide as its "U+XXXX", a zero-width one nothing, any other one.
std::size_t latex_written_width(std::string_view text);

// Escapes code that stands in typewriter type ("\texttt{...}": a code span, a formula or call
// written as its source, a file's path) as latex_escape_text does, and so that it prints, and
// copies from the PDF, as typed: the typewriter font's ligatures ("--" as –, ",," as „, "<<"
// as «) are kept apart, "'" and "`" are the straight quotes of the text companion font
// ("\textquotesingle{}", "\textasciigrave{}"), and ĳ and Ĳ, which the font lacks, are two letters.
std::string latex_escape_code(std::string_view text);

// Whether a character outside ASCII is one that pdfLaTeX sets as typed in text under the
// export's preamble (the Latin letters and punctuation `latex_escape_text` copies: é, ß, –).
bool latex_sets_as_typed(char32_t c);

// A code line for "verbatim", where no command works: a Greek letter, an arrow or a math
// operator stays as typed (the document declares it, `latex_unicode_declarations`); ĳ and Ĳ,
// which the typewriter font lacks, are two letters; another character pdfLaTeX cannot set is
// written as its code point in plain letters ("U+1F600").
std::string latex_verbatim_text(std::string_view text);
// The preamble lines that make pdfLaTeX set the Greek letters, arrows and math operators a
// document holds as typed (verbatim lines keep them) as their math symbols:
// "\DeclareUnicodeCharacter{03B1}{\ensuremath{\alpha}}", one a line, in code point order.
std::string latex_unicode_declarations(std::string_view document);

// Whether `name` is one of the chemistry and unit calls ("ce", "SI", "qty", ...) the inline
// converter sets as TeX in running text.
bool is_text_unit_call(std::string_view name);

// A link target for \href and \url: "#" and "%" get a backslash; space, "$", "\", "^", "{", "}"
// and the bytes of characters outside ASCII (and ASCII controls) are percent-encoded, the "%"
// written "\%" so that the target survives inside another command's argument. \href ends the
// address at its second "#", so for it every "#" after the first is "\%23"; \url, which shows
// the address, keeps them.
enum class UrlCommand { href, url };
std::string latex_url_escape(std::string_view target, UrlCommand command = UrlCommand::href);

// One whole "align", "gather", "alignat" or "equation" environment (starred or not) rewritten
// for use inside math ("aligned", "gathered", "alignedat", the bare body); anything else as is.
std::string math_env_to_latex(std::string_view formula);

// Where a line of inline Markdown stands. A link's text and a table cell are set in one line
// (a highlight may box the link whole): display math there is set as "$\displaystyle ...$", so
// it must be sound as inline math. In a table cell "\\" ends the table's row even inside a
// formula: a formula or call whose "\\" stands outside every environment (and \substack) is
// written as source there.
enum class InlinePlace { text, link_text, table_cell };

// An admitted formula (math mode) with the text of its text-mode arguments (\text, \textit,
// \hbox, \fbox, \tag, ...; a formula inside such text is math again) written to print as
// typed: the export's OT1 text fonts set "<", ">", "|" and '"' as other glyphs (¡, ¿, —, ”),
// so these become \textless{}, \textgreater{}, \textbar{} and \texttt{"} (typewriter text
// keeps its own). Anything else is copied.
std::string formula_text_as_typed(std::string_view formula);

// One line of inline Markdown as LaTeX; its formulas drawn from `budget` when one is given.
std::string inline_markdown_to_latex(std::string_view text, InlinePlace place = InlinePlace::text,
                                     LatexBudget* budget = nullptr);

// The noncharacters U+FDD0 to U+FDD3 the highlight writer marks a text's highlighted pieces
// with. A learner's own are replaced before any mark is set, so every one it finds is its own.
inline bool is_highlight_mark(char32_t c) { return c >= 0xFDD0 && c <= 0xFDD3; }

// While one lives on this thread, the converters copy the highlight marks as they are; they
// read them as no character at all (a mark changes no emphasis' flanking).
class HighlightMarksPass {
 public:
  HighlightMarksPass();
  ~HighlightMarksPass();
  HighlightMarksPass(const HighlightMarksPass&) = delete;
  HighlightMarksPass& operator=(const HighlightMarksPass&) = delete;
};

// The byte ranges of the constructs inline_markdown_to_latex reads as one unit in `text` (a
// formula, unit or chemistry call, code span, emphasis, strong or struck run, link, image,
// autolink, escaped character), ascending and disjoint: what a highlight's edges must not cut.
std::vector<std::pair<std::size_t, std::size_t>> inline_markdown_units(std::string_view text);

// Whether the TeX holds a "\\" outside every environment and \substack argument: a row break
// of its own, which ends a table's row.
bool holds_row_break(std::string_view latex);

// A link "[text](target ...)" at `position` (a character index into `text`): the raw link
// text, the target's first word and the character index just after ")". The ")" is the one that
// balances the "(" (an address keeps balanced parentheses, "Entropy_(physics)"), else the first.
struct InlineLink {
  std::u32string text;
  std::u32string target;
  std::size_t end = 0;
};
std::optional<InlineLink> parse_inline_link(std::u32string_view text, std::size_t position);

// A quoted passage: collapsed, escaped and between `` and ''.
std::string latex_escaped_text(std::string_view text);
// Appends the escaped pending plain text to `output` and empties it.
void flush_latex_text(std::string& pending, std::string& output);
// Converts the buffered lines of one Markdown paragraph (with their hard line breaks) into one
// LaTeX paragraph appended to `paragraphs`, and empties `lines`. A line that would begin with
// "[" after a hard break gets "{}" first, so that the break does not read it as its argument.
void latex_paragraph_lines(std::vector<std::string>& lines, std::vector<std::string>& paragraphs, LatexBudget* budget = nullptr);

// The longest line the export writes; TeX stops at a line over its input buffer (200,000 bytes:
// "Please increase buf_size").
inline constexpr std::size_t kLatexLineBytes = 4096;
// A link whose escaped target is longer is written as its text: \url and \href read their
// target as one unbreakable token, which must fit well within one line.
inline constexpr std::size_t kMaxLinkTargetBytes = 2048;

// The document with every line over `kLatexLineBytes` broken where TeX reads the same tokens: at
// a space (a line end is a space to TeX), else by "%" and a line end between two tokens (the
// comment takes the line end), never inside a control word, a UTF-8 character or the address of
// \url or \href, nor after a comment; a verbatim line is wrapped instead (a comment would show
// there).
std::string break_long_latex_lines(std::string_view document);

// "{}" + text when the LaTeX text begins with "[" (after \item, "\\" or at a table row's start
// it would be read as an optional argument); the text otherwise.
std::string guard_leading_bracket(std::string text);

}  // namespace corvanel::notebook::latex
