#pragma once
// MathML to LaTeX for the formulas of OpenStax modules. Total: it never fails and never
// rejects input; markup it does not know is converted as a row of its children, a missing child
// gives the empty text. The output is meant for math mode, without dollar signs:
//
//   std::string latex = collapse_spaces(mathml_children_to_latex(math_element, std::nullopt));
//
// The one context of a conversion is the inherited `mathvariant` of an enclosing mstyle. The
// converter recurses once or twice per element level; the tree reader's depth limit bounds it.
#include "tools/openstax/xml.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::openstax::mathml {

// The `mathvariant` in force from an enclosing mstyle (a view into the tree).
using MathVariant = std::optional<std::string_view>;

// One element by its name: tokens, rows, style, fractions, scripts, tables, ...
std::string mathml_to_latex(const XmlNode& element, MathVariant variant);
// The children of an element as one row, with fence pairs written as \left ... \right.
std::string mathml_children_to_latex(const XmlNode& element, MathVariant variant);

// Runs of spaces become one; leading White_Space and trailing spaces go, except that a
// trailing control space ("\ ") stays.
std::string collapse_spaces(std::string_view text);
// Plain text (the CNXML converter's sub- and superscripts) as math: a short token of letters,
// digits and signs as it is, anything else in \text{...} runs with symbols between them.
std::string text_to_latex_math(std::string_view text);

// --- Pieces of the converter, named for their tests and for each other. ---

// The element children, text nodes skipped.
std::vector<const XmlNode*> collect_child_elements(const XmlNode& element);
// One member of a row; an operator from the spaced list gets a space on each side, "," and ";"
// a space after.
std::string row_item_to_latex(const XmlNode& element, MathVariant variant);
// Whether the element is a stretchy `mo` holding an opening (closing) fence character.
bool is_fence_operator(const XmlNode& element, bool opening);
// The content in the element's own `mathvariant`, else the inherited one.
std::string apply_element_mathvariant(const XmlNode& element, MathVariant variant, std::string_view content);

// mfenced: \left open, children with separators, \right close.
std::string convert_mfenced(const XmlNode& element, MathVariant variant);
// The text of an mn: digit-group spaces as "\,", a comma braced ("{,}").
std::string convert_mn_text(std::string_view text);
// Whether a LaTeX fragment can stand as an argument or script without braces.
bool is_latex_atom(std::string_view latex);
// Minus signs (U+2212) and en dashes (U+2013) as "-", appended to `out`.
void normalise_dashes(std::string_view text, std::string& out);

// Tables: a matrix (between fences), an aligned environment (cells lined up at relations) or
// an array with column alignments.
using TableRow = std::vector<std::string>;
std::string mtable_to_latex(const XmlNode& element, MathVariant variant, bool matrix);
// The next row of the table's children from `position` (which moves past it); rows whose
// cells are all empty are skipped, the label cell of an mlabeledtr dropped.
std::optional<TableRow> next_table_row(std::span<const XmlNode> children, std::size_t& position, MathVariant variant);
std::vector<TableRow> collect_table_rows(const XmlNode& element, MathVariant variant);
TableRow row_cells_to_latex(std::span<const XmlNode> row_children, bool skip_label, MathVariant variant);
std::vector<std::optional<std::string>> cell_column_aligns(std::span<const XmlNode> row_children);
std::vector<std::string> join_row_cells(std::span<const TableRow> rows);
// One letter (l, c, r) per column 0..columns-1: the cell's own value, else the table's value
// at that position (or its last).
void column_align_letters(std::size_t columns, std::span<const std::optional<std::string>> cell_aligns,
                          std::span<const std::string_view> table_aligns, std::string& out);
// One line per row with "&" right before the first relation that is not in the first cell.
void align_rows_at_relation(std::span<const TableRow> rows, std::vector<std::string>& out);

// Fractions, radicals, scripts, under- and overscripts, enclosures.
std::string mfrac_to_latex(const XmlNode& element, MathVariant variant);
// The base of a script: braced unless it is a single atom; "{}" when empty.
std::string script_base(const XmlNode& element, MathVariant variant);
// (subscript, superscript) pairs as "_{..}^{..}", empty scripts left out.
std::string script_pairs_to_latex(std::span<const std::string> scripts);
std::string layout_to_latex(const XmlNode& element, MathVariant variant);  // msqrt ... menclose

}  // namespace corvanel::tools::openstax::mathml
