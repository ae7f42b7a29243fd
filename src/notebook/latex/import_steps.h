#pragma once
// Steps of the LaTeX import: lists and tables (the bodies of "itemize", "enumerate",
// "description" and of the tabular environments, each made one Markdown block), the top-level
// splitter they share, the lines of a quotation, and the conversion of the .tex members of a
// list of imported sources.
#include "notebook/latex/import.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook::latex {

// The pieces between separators ("\item", "\\" or "&") standing outside braces, math and
// nested environments; at least one piece. "\item" does not split at "\itemsep".
std::vector<std::string_view> split_latex_top_level(std::string_view text, std::string_view separator);

// The cell with \hline, \toprule, ... and \cline{..}, \cmidrule(..){..} replaced by spaces.
std::string strip_table_rules(std::string_view cell);

// The list's lines: "- " (or "1. ", "2. ", ... for "enumerate") and the item, a bracketed label
// in bold after the marker, later lines indented under the marker; a later paragraph of an item
// after an empty line.
std::string convert_item_lists(std::string_view body, std::string_view base_name, const LatexImportContext& context,
                               int depth);

// A pipe table of the rows (the first one the header), padded to the widest row; empty when no
// row has content.
std::string convert_latex_tables(std::string_view body, std::string_view base_name, const LatexImportContext& context,
                                 int depth);

// What the table converter hands on to the cell conversion: the import's context and the
// table's nesting depth.
struct TableContext {
  const LatexImportContext& import;
  int depth = 0;
};

// From `position` on, the next row with some content, as its converted cells; rows of only
// rules or white space are passed over. None when the rows are used up. A bracketed argument
// at a row's start (the spacing after a row break) is dropped.
std::optional<std::vector<std::string>> next_table_row(std::span<const std::string_view> rows, std::size_t& position,
                                                       const TableContext& context);

// Each cell without its rule commands, converted to Markdown, with "|" escaped as "\|"; not
// trimmed.
std::vector<std::string> convert_table_cells(std::span<const std::string_view> cells,
                                             const TableContext& context);

// Appends one Markdown table line "| a | b |" per row, each row padded with empty cells or cut
// to `columns` cells (an empty cell shows as two spaces between its bars).
void collect_import_lines(std::span<const std::vector<std::string>> rows, std::size_t columns,
                          std::vector<std::string>& lines);

// Each paragraph as block-quote text: its lines (ended by "\n", a "\r" right before it going
// with the break) each after "> ", joined by "\n". A trailing break adds no empty line; an
// empty paragraph gives the empty text. One result per paragraph, in order.
std::vector<std::string> quote_paragraphs(std::span<const std::string> paragraphs);

// The sources with every .tex member's text converted to Markdown (the names stay); includes
// are looked up in `originals`, the list as it was before any conversion, and share one budget.
// Once `cancel` (when given) fires, the rest is left as it came and the result is cut short.
std::vector<LatexSource> convert_tex_sources(std::vector<LatexSource> sources, const std::vector<LatexSource>& originals,
                                             const base::CancelSignal* cancel = nullptr);

}  // namespace corvanel::notebook::latex
