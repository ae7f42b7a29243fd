#pragma once
// The recursive converter of the LaTeX import: plain text into the open paragraph, math kept as
// TeX between dollar signs, and every command looked up in a fixed vocabulary that makes it
// Markdown markup, a character, kept TeX or nothing. "\begin" and the sectioning commands are
// handed to the document level (notebook/latex/import.h). Text nested deeper than
// `kMaxLatexImportDepth` is emptied of markup instead of interpreted. Pure; none fails.
#include "notebook/latex/markdown_builder.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::base {
class CancelSignal;
}  // namespace corvanel::base

namespace corvanel::notebook::latex {

inline constexpr int kMaxLatexImportDepth = 64;

// What the whole document tells its parts: the level of its shallowest sectioning command
// (0 "\part" ... 6 "\subparagraph"; 2 when it uses none) and whether its preamble gave a title;
// and the import's stop signal, if any: once it fires, the text still to convert is left out.
struct LatexImportContext {
  int top_level = 2;
  bool has_title = false;
  const base::CancelSignal* cancel = nullptr;
};

void convert_latex_text(std::string_view text, const LatexImportContext& context, MarkdownBuilder& out, int depth);
// The text's Markdown on one line: its blocks joined by one space.
std::string convert_latex_fragment(std::string_view text, const LatexImportContext& context, int depth);
// One command at the backslash `position`; returns where scanning goes on.
std::size_t convert_latex_macros(std::string_view text, std::size_t position, const LatexImportContext& context,
                                 MarkdownBuilder& out, int depth);

// "---" to an em dash, "--" to an en dash, `` and '' to curly double quotes.
std::string apply_latex_ligatures(std::string_view run);

// Skips spaces and tabs, and single line breaks; a blank line is never skipped.
std::size_t skip_latex_space(std::string_view text, std::size_t position);

struct OptionalArg {
  std::optional<std::string_view> content;  // between the outer brackets
  std::size_t end;                          // after "]", or the start position when none
};
// A bracketed argument after spaces; none (and no space consumed) without a closed "[...]".
OptionalArg read_optional_latex_arg(std::string_view text, std::size_t position);

struct BracedArg {
  std::string_view content;
  std::size_t end;
};
// After spaces: a braced group's content, a control word or symbol (with its backslash), or
// one character; empty at the end of the text. An unclosed group runs to the end.
BracedArg read_braced_arg(std::string_view text, std::size_t position);
// The group opened by the "{" at `position` (braces nest, a backslash protects the next byte).
BracedArg read_braced_group(std::string_view text, std::size_t position);

// "\_", "\%", "\&", "\#", "\{", "\}", "\$" and "\textbackslash" made plain.
std::string unescape_latex_specials(std::string_view text);
// As a Markdown code span: between the shortest backtick run the text does not hold, with a
// space inside each when the text starts or ends with a backtick.
std::string markdown_inline_code(std::string_view text);

// Typewriter LaTeX read back as the text typed: what the export's code writer escapes
// (latex_escape_code: "\textbackslash{}", "\textquotesingle{}", "-{}-", "\ensuremath{<}", "~" for
// a space after a space, the code point of a character pdfLaTeX cannot set), what a highlight
// wraps around code, and any other command's arguments as code. With `lines` (fenced code,
// "alltt") "~" and line ends are typed characters.
std::string latex_code_text(std::string_view latex, bool lines = false);

}  // namespace corvanel::notebook::latex
