#pragma once
// The inline layer of the LaTeX export: whitespace collapsing, the plain-text escaper, the
// inline Markdown converter, and the quoted-passage and paragraph pieces built on them.
//
// Interim forms until the full export lands: `latex_escape_text` writes characters outside
// its fixed rules unchanged (the Unicode symbol table that maps, say, α to \alpha is not here
// yet), and `inline_markdown_to_latex` treats the whole line as plain text.
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook::latex {

// The words of the text (split at Unicode White_Space) joined by single spaces.
std::string collapse_whitespace(std::string_view text);

// Escapes text for LaTeX character by character ("%" -> "\%", "\" -> "\textbackslash{}", ...).
std::string latex_escape_text(std::string_view text);

// One line of inline Markdown as LaTeX.
std::string inline_markdown_to_latex(std::string_view text);

// A quoted passage: collapsed, escaped and between `` and ''.
std::string latex_escaped_text(std::string_view text);
// Appends the escaped pending plain text to `output` and empties it.
void flush_latex_text(std::string& pending, std::string& output);
// Converts the buffered lines of one Markdown paragraph (with their hard line breaks) into one
// LaTeX paragraph appended to `paragraphs`, and empties `lines`.
void latex_paragraph_lines(std::vector<std::string>& lines, std::vector<std::string>& paragraphs);

}  // namespace corvanel::notebook::latex
