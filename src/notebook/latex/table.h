#pragma once
// A pipe table of the LaTeX export: its columns sized by what they hold, a tabular in a center
// when it fits a box, a longtable (which breaks across pages, its header row repeated) when
// taller. Pure; none fails.
#include <cstddef>
#include <string>
#include <vector>

namespace corvanel::notebook::latex {

class LatexBudget;

// How a table is set: each column an "l" column (0) or a paragraph column of that many
// hundredths of the line, in one type size for the whole table (0 the text's, then \small,
// \footnotesize, \scriptsize).
struct TableLayout {
  std::vector<std::size_t> hundredths;
  std::vector<std::size_t> longest;  // the printed width of each column's longest cell
  int size = 0;
};

// The columns of the table whose rows (the header first) are `rows`: all "l" when the longest
// cells fit the line; otherwise a column whose longest cell fits the share the others leave
// stays "l", and the rest share what is left by what each holds, each at least as wide as its
// longest word (up to a long word's width, which breaks anyway), in a smaller type when
// those words do not fit.
TableLayout markdown_table_layout(const std::vector<std::vector<std::string>>& rows);

// The table as LaTeX, its cells through the inline converter (formulas drawn from `budget`);
// the first word of a paragraph cell may be hyphenated too.
std::string markdown_table_to_latex(const std::vector<std::vector<std::string>>& rows, LatexBudget* budget);

}  // namespace corvanel::notebook::latex
