#pragma once
// The inline layer of the LaTeX export: whitespace collapsing, the plain-text escaper and the
// inline Markdown converter.
//
// Interim forms until the full export lands: `latex_escape_text` writes characters outside
// its fixed rules unchanged (the Unicode symbol table that maps, say, α to \alpha is not here
// yet), and `inline_markdown_to_latex` treats the whole line as plain text.
#include <string>
#include <string_view>

namespace corvanel::notebook::latex {

// The words of the text (split at Unicode White_Space) joined by single spaces.
std::string collapse_whitespace(std::string_view text);

// Escapes text for LaTeX character by character ("%" -> "\%", "\" -> "\textbackslash{}", ...).
std::string latex_escape_text(std::string_view text);

// One line of inline Markdown as LaTeX.
std::string inline_markdown_to_latex(std::string_view text);

}  // namespace corvanel::notebook::latex
