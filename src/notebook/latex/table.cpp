#include "notebook/latex/table.h"

#include "base/unicode.h"
#include "notebook/latex/inline.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace corvanel::notebook::latex {
namespace {

// About how many characters of running text fill the line in each type size the table may be
// set in (10, 9, 8 and 7 points), and what a column's padding takes of them: a \tabcolsep each
// side, 6pt, or 3pt in the smaller sizes (a table set smaller is short of room).
constexpr std::array<std::size_t, 4> kLineCharacters = {60, 66, 75, 85};
constexpr std::array<std::size_t, 4> kColumnPadding = {2, 2, 2, 2};
constexpr std::array<std::string_view, 4> kSizeCommands = {"", "\\small", "\\footnotesize", "\\scriptsize"};
constexpr std::string_view kNarrowPadding = "\\setlength{\\tabcolsep}{3pt}";
// The widest word a column is made room for: a longer one is hyphenated where it must (a
// cell's first word too) or, past 24 characters, given places to break (latex_escape_text).
constexpr std::size_t kWordRoom = 10;
// The narrowest paragraph column, in hundredths of the line.
constexpr std::size_t kNarrowestColumn = 4;

struct ColumnText {
  std::size_t longest = 0;  // the widest cell
  std::size_t word = 0;     // the widest word, up to kWordRoom
  std::size_t total = 0;    // all its cells: what it holds
};

std::vector<ColumnText> column_texts(const std::vector<std::vector<std::string>>& rows, std::size_t columns) {
  std::vector<ColumnText> texts(columns);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size() && c < columns; ++c) {
      const std::string_view cell = base::trim(row[c]);
      const std::size_t width = latex_written_width(cell);
      texts[c].longest = std::max(texts[c].longest, width);
      texts[c].total += width;
      for (const std::string_view word : base::split_white_space(cell)) {
        texts[c].word = std::max(texts[c].word, std::min(kWordRoom, latex_written_width(word)));
      }
    }
  }
  return texts;
}

// The widths in characters of the wrapping columns (`wraps`) of one size, sharing `left`: each
// its widest word first, then what remains by what each holds, none past its longest cell.
// When the words do not fit: none if they must, else each column the same part of its word.
std::optional<std::vector<std::size_t>> shared_widths(const std::vector<ColumnText>& texts, const std::vector<bool>& wraps,
                                                      std::size_t left, bool must_fit) {
  std::vector<std::size_t> widths(texts.size(), 0);
  std::size_t used = 0;
  for (std::size_t c = 0; c < texts.size(); ++c) {
    if (!wraps[c]) continue;
    widths[c] = std::max<std::size_t>(1, texts[c].word);
    used += widths[c];
  }
  if (used > left) {
    if (must_fit) return std::nullopt;
    for (std::size_t& width : widths) width = width * left / used;
    return widths;
  }
  // What is left goes by what each holds, to the columns still narrower than their longest
  // cell, until none is or nothing is left.
  for (std::size_t spare = left - used; spare > 0;) {
    std::size_t weight = 0;
    for (std::size_t c = 0; c < texts.size(); ++c) {
      if (wraps[c] && widths[c] < texts[c].longest) weight += texts[c].total;
    }
    if (weight == 0) break;
    std::size_t given = 0;
    for (std::size_t c = 0; c < texts.size(); ++c) {
      if (!wraps[c] || widths[c] >= texts[c].longest) continue;
      const std::size_t share = std::max<std::size_t>(1, spare * texts[c].total / weight);
      const std::size_t take = std::min({share, texts[c].longest - widths[c], spare - given});
      widths[c] += take;
      given += take;
      if (given == spare) break;
    }
    if (given == 0) break;
    spare -= given;
  }
  return widths;
}

// The layout at one type size; none when the wrapping columns' words do not fit it.
std::optional<TableLayout> layout_at(const std::vector<ColumnText>& texts, int size, bool last) {
  const std::size_t columns = texts.size();
  const std::size_t line = kLineCharacters[static_cast<std::size_t>(size)];
  const std::size_t padding = kColumnPadding[static_cast<std::size_t>(size)] * columns;
  const std::size_t room = line > padding ? line - padding : 0;
  TableLayout layout{std::vector<std::size_t>(columns, 0), std::vector<std::size_t>(columns, 0), size};
  std::size_t total = 0;
  for (std::size_t c = 0; c < columns; ++c) {
    layout.longest[c] = texts[c].longest;
    total += texts[c].longest;
  }
  if (total <= room) return layout;
  // A column that fits the share the wrapping ones leave it stays "l"; what the others leave
  // grows as columns turn out short, so the split is taken again until it holds.
  std::vector<bool> wraps(columns, true);
  for (bool changed = true; changed;) {
    changed = false;
    std::size_t kept = 0;
    std::size_t wrapping = 0;
    for (std::size_t c = 0; c < columns; ++c) wraps[c] ? ++wrapping : kept += texts[c].longest;
    const std::size_t share = wrapping == 0 || kept >= room ? 0 : (room - kept) / wrapping;
    for (std::size_t c = 0; c < columns; ++c) {
      if (wraps[c] && texts[c].longest <= share) {
        wraps[c] = false;
        changed = true;
      }
    }
  }
  std::size_t kept = 0;
  for (std::size_t c = 0; c < columns; ++c) {
    if (!wraps[c]) kept += texts[c].longest;
  }
  const std::size_t left = kept >= room ? 0 : room - kept;
  // In the smallest type the words may still not fit: they hyphenate or break.
  const auto widths = shared_widths(texts, wraps, left, !last);
  if (!widths) return std::nullopt;
  for (std::size_t c = 0; c < columns; ++c) {
    if (wraps[c]) layout.hundredths[c] = std::clamp<std::size_t>((*widths)[c] * 100 / line, kNarrowestColumn, 99);
  }
  return layout;
}

std::string paragraph_column(std::size_t hundredths) {
  char width[32];
  std::snprintf(width, sizeof width, "p{0.%02zu\\linewidth}", std::min<std::size_t>(hundredths, 99));
  return width;
}

// The column spec. `fixed`: a short column too is given its width, a quarter more than its
// longest cell's characters take on average (capitals are wider), so that the parts of a table
// set apart (longtable's header and its chunks of rows) line up in one run of pdfLaTeX; the
// wrapping columns keep their shares of what the short ones and the padding leave.
std::string table_column_spec(const TableLayout& layout, bool fixed) {
  const std::size_t columns = layout.hundredths.size();
  const std::size_t line = kLineCharacters[static_cast<std::size_t>(layout.size)];
  std::vector<std::size_t> widths = layout.hundredths;
  if (fixed) {
    std::size_t kept = 0;
    std::size_t wrapping = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      if (widths[c] != 0) {
        wrapping += widths[c];
        continue;
      }
      widths[c] = std::max<std::size_t>(5, (layout.longest[c] * 125 + line - 1) / line);
      kept += widths[c];
    }
    // The padding (two \tabcolsep a column), rounded up.
    const std::size_t padding = (kColumnPadding[static_cast<std::size_t>(layout.size)] * columns * 100 + line - 1) / line + 1;
    const std::size_t room = padding + kept < 100 ? 100 - padding - kept : 0;
    if (wrapping > room) {
      for (std::size_t c = 0; c < columns; ++c) {
        if (layout.hundredths[c] != 0) widths[c] = std::max<std::size_t>(kNarrowestColumn, layout.hundredths[c] * room / wrapping);
      }
    }
  }
  std::string spec;
  for (std::size_t c = 0; c < columns; ++c) spec += widths[c] == 0 ? std::string("l") : paragraph_column(widths[c]);
  return spec;
}

// About how many lines the table's rows take: a wrapping cell as many as its characters fill
// lines of its column (which overcounts lines).
std::size_t table_lines(const std::vector<std::vector<std::string>>& rows, const TableLayout& layout) {
  const std::size_t line = kLineCharacters[static_cast<std::size_t>(layout.size)];
  std::size_t lines = 0;
  for (const auto& row : rows) {
    std::size_t row_lines = 1;
    for (std::size_t c = 0; c < row.size() && c < layout.hundredths.size(); ++c) {
      if (layout.hundredths[c] == 0) continue;
      const std::size_t per_line = std::max<std::size_t>(1, layout.hundredths[c] * line / 100);
      row_lines = std::max(row_lines, (latex_written_width(base::trim(row[c])) + per_line - 1) / per_line);
    }
    lines += row_lines;
  }
  return lines;
}

// The lines a table may take to stand as one box, a "tabular" in a "center": well within the
// 45 lines of a page, which such a table moves to the next page to fit (one taller lost its rows
// past the foot).
constexpr std::size_t kTableBoxLines = 24;

}  // namespace

TableLayout markdown_table_layout(const std::vector<std::vector<std::string>>& rows) {
  std::size_t columns = 1;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  const std::vector<ColumnText> texts = column_texts(rows, columns);
  for (int size = 0;; ++size) {
    const bool last = size + 1 == static_cast<int>(kLineCharacters.size());
    if (auto layout = layout_at(texts, size, last)) return *layout;
  }
}

std::string markdown_table_to_latex(const std::vector<std::vector<std::string>>& rows, LatexBudget* budget) {
  const TableLayout layout = markdown_table_layout(rows);
  const std::size_t columns = layout.hundredths.size();
  const bool breaks = table_lines(rows, layout) > kTableBoxLines;
  const std::string size =
      layout.size == 0 ? std::string() : std::string(kSizeCommands[static_cast<std::size_t>(layout.size)]) + std::string(kNarrowPadding);
  std::string out;
  if (breaks) {
    if (!size.empty()) out += "\\begingroup" + size + "\n";
    out += "\\begin{longtable}{" + table_column_spec(layout, true) + "}\n\\hline\n";
  } else {
    out += "\\begin{center}\n";
    if (!size.empty()) out += size + "\n";
    out += "\\begin{tabular}{" + table_column_spec(layout, false) + "}\n\\hline\n";
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out += " & ";
      if (c >= rows[r].size()) continue;
      std::string cell = guard_leading_bracket(inline_markdown_to_latex(rows[r][c], InlinePlace::table_cell, budget));
      // TeX hyphenates no word before the first glue of a paragraph: the empty skip lets a
      // paragraph cell's first word break too.
      if (layout.hundredths[c] != 0 && !cell.empty()) cell.insert(0, "\\hspace{0pt}");
      out += cell;
    }
    out += " \\\\\n";
    if (r == 0) out += breaks ? "\\hline\n\\endhead\n" : "\\hline\n";
  }
  out += breaks ? "\\hline\n\\end{longtable}" : "\\hline\n\\end{tabular}\n\\end{center}";
  if (breaks && !size.empty()) out += "\n\\endgroup";
  return out;
}

}  // namespace corvanel::notebook::latex
