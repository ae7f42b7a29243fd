#pragma once
// Pieces of the LaTeX import (LaTeX documents to Markdown notes): argument readers, the
// top-level splitter, table-rule removal and the converters.
//
// Interim forms until the full converter lands: `convert_latex_fragment` gives the fragment's
// text with its white space collapsed, and `latex_to_markdown` gives the document's paragraphs
// (split at blank lines) collapsed the same way, joined by blank lines; neither interprets
// commands yet.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook::latex {

// What the table converter hands to the fragment converter.
struct LatexImportContext {};

// One imported source: its file name and its content.
struct LatexSource {
  std::string name;
  std::string text;
};

// Skips spaces and tabs, and single line breaks; a blank line is never skipped.
std::size_t skip_latex_space(std::string_view text, std::size_t position);

struct OptionalArg {
  std::optional<std::string_view> content;  // between the outer brackets
  std::size_t end;                          // after "]", or the start position when none
};
// A bracketed argument after spaces; none (and no space consumed) without a closed "[...]".
OptionalArg read_optional_latex_arg(std::string_view text, std::size_t position);

// The pieces between separators ("\item", "\\" or "&") standing outside braces, math and
// nested environments; at least one piece.
std::vector<std::string_view> split_latex_top_level(std::string_view text, std::string_view separator);

// The cell with \hline, \toprule, ... and \cline{..}, \cmidrule(..){..} replaced by spaces.
std::string strip_table_rules(std::string_view cell);

// True when the part after the last "." is "tex" in any letter case ("a.tex", ".TEX").
bool is_tex_file_name(std::string_view name);

std::string convert_latex_fragment(std::string_view text, const LatexImportContext& context, int depth);
std::string latex_to_markdown(std::string_view name, std::string_view text, const std::vector<LatexSource>& sources);

// The sources of one import, each LaTeX source (`is_tex_file_name`) replaced by its Markdown;
// names, order and every other source unchanged. Inputs are looked up among the sources as
// given, never among converted ones.
std::vector<LatexSource> import_latex_sources(const std::vector<LatexSource>& sources);

}  // namespace corvanel::notebook::latex
