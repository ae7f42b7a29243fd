/*
 * Converts an mtable to one of three LaTeX environments. The rows are first gathered as lists of
 * converted cell texts; the choice is then made: matrix when the caller asks for it, aligned when
 * a later cell begins with a relation, otherwise array with a letter per column. The column
 * letters are read from the tree again, separately from the row texts.
 */
#include "tools/openstax/mathml/latex_symbols.h"
#include "tools/openstax/mathml/mathml.h"

#include "base/unicode.h"

namespace corvanel::tools::openstax::mathml {

namespace {

std::string join_table_texts(std::span<const std::string> texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

// Whether a cell after the first of some row begins with a relation.
bool table_is_aligned(std::span<const TableRow> rows) {
  for (const auto& row : rows) {
    for (std::size_t i = 1; i < row.size(); ++i) {
      if (begins_with_relation(row[i])) return true;
    }
  }
  return false;
}

// The cell alignments of the first mtr that has an mtd.
std::vector<std::optional<std::string>> first_row_cell_aligns(const XmlNode& table) {
  for (const auto& child : table.children) {
    // An mlabeledtr is passed over: its first mtd is the label and would shift the alignments by
    // one column.
    if (!child.is_element() || child.name != "mtr") continue;
    const bool has_cell = std::ranges::any_of(child.children, [](const XmlNode& cell) {
      return cell.is_element() && cell.name == "mtd";
    });
    if (has_cell) return cell_column_aligns(child.children);
  }
  return {};
}

}  // namespace

std::optional<TableRow> next_table_row(std::span<const XmlNode> children, std::size_t& position, MathVariant variant) {
  while (position < children.size()) {
    const auto& child = children[position++];
    if (!child.is_element() || (child.name != "mtr" && child.name != "mlabeledtr")) continue;
    auto row = row_cells_to_latex(child.children, child.name == "mlabeledtr", variant);
    if (std::ranges::any_of(row, [](const std::string& cell) { return !cell.empty(); })) return row;
  }
  return std::nullopt;
}

std::vector<TableRow> collect_table_rows(const XmlNode& element, MathVariant variant) {
  std::vector<TableRow> rows;
  std::size_t position = 0;
  while (auto row = next_table_row(element.children, position, variant)) rows.push_back(std::move(*row));
  return rows;
}

TableRow row_cells_to_latex(std::span<const XmlNode> row_children, bool skip_label, MathVariant variant) {
  TableRow cells;
  for (const auto& child : row_children) {
    if (!child.is_element() || child.name != "mtd") continue;
    // skip_label works as a one-shot flag: the first mtd clears it and is dropped, the others are
    // kept, even when empty, so that cells stay in their columns.
    if (skip_label) {
      skip_label = false;
      continue;
    }
    cells.push_back(collapse_spaces(mathml_children_to_latex(child, variant)));
  }
  return cells;
}

std::vector<std::optional<std::string>> cell_column_aligns(std::span<const XmlNode> row_children) {
  std::vector<std::optional<std::string>> aligns;
  for (const auto& child : row_children) {
    // A cell without the attribute still takes a slot, which keeps index and column equal and lets
    // the table's value apply there.
    if (child.is_element() && child.name == "mtd") aligns.push_back(find_by_local_name(child, "columnalign"));
  }
  return aligns;
}

std::vector<std::string> join_row_cells(std::span<const TableRow> rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& row : rows) lines.push_back(join_table_texts(row, " & "));
  return lines;
}

void column_align_letters(std::size_t columns, std::span<const std::optional<std::string>> cell_aligns,
                          std::span<const std::string_view> table_aligns, std::string& out) {
  for (std::size_t i = 0; i < columns; ++i) {
    std::optional<std::string_view> value;
    // A cell's own value wins; the table's list repeats its last word for further columns. With
    // `left right` and four columns that gives lrrr. The test for an empty list also keeps size()
    // - 1 from wrapping.
    if (i < cell_aligns.size() && cell_aligns[i]) value = *cell_aligns[i];
    else if (!table_aligns.empty()) value = table_aligns[std::min(i, table_aligns.size() - 1)];
    // Any other value, or none at all, centres the column.
    out += value == "right" ? 'r' : value == "left" ? 'l' : 'c';
  }
}

void align_rows_at_relation(std::span<const TableRow> rows, std::vector<std::string>& out) {
  for (const auto& row : rows) {
    std::size_t relation = 0;
    while (relation < row.size() && !begins_with_relation(row[relation])) ++relation;
    const auto whole = collapse_spaces(join_table_texts(row, " "));
    // With the relation in the first cell, or in none, there is no left side: the whole row goes
    // after the marker.
    if (relation == 0 || relation == row.size()) {
      out.push_back("& " + whole);
      continue;
    }
    // Splits before the relation: the cells `x`, `= 2`, `+ 1` give `x &= 2 + 1`.
    const std::span<const std::string> cells(row);
    out.push_back(collapse_spaces(join_table_texts(cells.first(relation), " ")) + " &" +
                  collapse_spaces(join_table_texts(cells.subspan(relation), " ")));
  }
}

std::string mtable_to_latex(const XmlNode& element, MathVariant variant, bool matrix) {
  const auto rows = collect_table_rows(element, variant);
  if (rows.empty()) return {};
  std::size_t columns = 1;
  // The widest row sets the number of letters; shorter rows are not padded.
  for (const auto& row : rows) columns = std::max(columns, row.size());
  // The matrix environment draws no delimiters of its own, and relations in cells and columnalign
  // have no effect here.
  if (matrix) return "\\begin{matrix}" + join_table_texts(join_row_cells(rows), " \\\\ ") + "\\end{matrix}";
  if (table_is_aligned(rows)) {
    std::vector<std::string> lines;
    align_rows_at_relation(rows, lines);
    return "\\begin{aligned}" + join_table_texts(lines, " \\\\ ") + "\\end{aligned}";
  }
  const auto table_value = find_view_by_local_name(element, "columnalign").value_or("");
  const auto table_aligns = base::split_white_space(table_value);
  std::string letters;
  column_align_letters(columns, first_row_cell_aligns(element), table_aligns, letters);
  return "\\begin{array}{" + letters + "}" + join_table_texts(join_row_cells(rows), " \\\\ ") + "\\end{array}";
}

}  // namespace corvanel::tools::openstax::mathml
