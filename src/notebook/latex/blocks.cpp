#include "notebook/latex/blocks.h"

#include "base/unicode.h"
#include "notebook/latex/guard.h"
#include "notebook/latex/inline.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace corvanel::notebook::latex {
namespace {

constexpr int kMaxListEnvironments = 6;
constexpr int kMaxListsOfOneKind = 4;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view strip_leading(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i);
}

bool is_thematic_break(std::string_view line) {
  // At least three of one of "-", "*", "_" and nothing else but white space.
  char mark = 0;
  std::size_t count = 0;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') continue;
    if (mark == 0 && (c == '-' || c == '*' || c == '_')) mark = c;
    if (c != mark) return false;
    ++count;
  }
  return count >= 3;
}

bool is_table_separator(std::string_view line) {
  const std::string_view t = base::trim(line);
  return t.starts_with('|') && t.find('-') != std::string_view::npos &&
         std::ranges::all_of(t, [](char c) { return c == '|' || c == '-' || c == ':' || c == ' '; });
}

// The longest heading set as one (see the heading rule).
constexpr std::size_t kLongHeadingBytes = 400;

std::optional<std::pair<int, std::string_view>> heading(std::string_view t) {
  int hashes = 0;
  while (hashes < static_cast<int>(t.size()) && t[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || static_cast<std::size_t>(hashes) >= t.size() || t[hashes] != ' ') return std::nullopt;
  std::string_view title = base::trim(t.substr(hashes));
  while (title.ends_with('#')) title.remove_suffix(1);
  return std::pair{hashes, base::trim(title)};
}

// About how many characters of running text fill the line, and what a column's padding (a
// \tabcolsep each side) takes of them.
constexpr std::size_t kTableLineCharacters = 60;
constexpr std::size_t kTableColumnPadding = 2;

// The columns of a table: an "l" column never wraps, so each column whose longest cell is
// wider than its share of the line (a code point six wide) is a paragraph column of that share instead, its text
// wrapped; the short columns keep "l" and leave the rest of the line to the long ones.
struct TableColumns {
  std::vector<std::size_t> longest;  // printed width of each column's longest cell
  std::vector<bool> wraps;
  std::size_t hundredths = 0;        // of the line, each wrapping column's width
};

TableColumns table_columns(const std::vector<std::vector<std::string>>& rows, std::size_t columns) {
  TableColumns table{std::vector<std::size_t>(columns, 0), std::vector<bool>(columns, false)};
  std::vector<std::size_t>& longest = table.longest;
  std::vector<bool>& wraps = table.wraps;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size() && c < columns; ++c) {
      longest[c] = std::max(longest[c], latex_written_width(base::trim(row[c])));
    }
  }
  const std::size_t padding = kTableColumnPadding * columns;
  const std::size_t room = kTableLineCharacters > padding ? kTableLineCharacters - padding : 0;
  std::size_t total = 0;
  for (std::size_t width : longest) total += width;
  if (total > room) {
    // A column that fits the share the wrapping ones leave it stays "l"; what the others leave
    // grows as columns turn out short, so the split is taken again until it holds.
    std::fill(wraps.begin(), wraps.end(), true);
    for (bool changed = true; changed;) {
      changed = false;
      std::size_t kept = 0;
      std::size_t wrapping = 0;
      for (std::size_t c = 0; c < columns; ++c) wraps[c] ? ++wrapping : kept += longest[c];
      const std::size_t share = wrapping == 0 || kept >= room ? 0 : (room - kept) / wrapping;
      for (std::size_t c = 0; c < columns; ++c) {
        if (wraps[c] && longest[c] <= share) {
          wraps[c] = false;
          changed = true;
        }
      }
    }
  }
  std::size_t kept = 0;
  std::size_t wrapping = 0;
  for (std::size_t c = 0; c < columns; ++c) wraps[c] ? ++wrapping : kept += longest[c];
  // The width of a wrapping column in hundredths of the line, at least a twentieth.
  const std::size_t left = kept >= room ? 0 : room - kept;
  table.hundredths = wrapping == 0 ? 0 : std::min<std::size_t>(99, std::max<std::size_t>(5, left * 100 / (wrapping * kTableLineCharacters)));
  return table;
}

std::string paragraph_column(std::size_t hundredths) {
  char width[32];
  std::snprintf(width, sizeof width, "p{0.%02zu\\linewidth}", std::min<std::size_t>(hundredths, 99));
  return width;
}

// The column spec. `fixed`: a short column too is given its width, a quarter more than its
// longest cell's characters take on average (capitals are wider), so that the parts of a table
// set apart (longtable's header and its chunks of rows) line up in one run of pdfLaTeX; the
// wrapping columns share what the short ones and the padding leave.
std::string table_column_spec(const TableColumns& table, bool fixed) {
  const std::size_t columns = table.wraps.size();
  std::vector<std::size_t> kept(columns, 0);  // hundredths of the line, fixed short columns
  std::size_t hundredths = table.hundredths;
  if (fixed) {
    std::size_t wrapping = 0;
    std::size_t total = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      if (table.wraps[c]) {
        ++wrapping;
        continue;
      }
      kept[c] = std::max<std::size_t>(5, (table.longest[c] * 125 + kTableLineCharacters - 1) / kTableLineCharacters);
      total += kept[c];
    }
    // The padding (two \tabcolsep a column, a little more than two characters), rounded up.
    const std::size_t padding = (kTableColumnPadding * columns * 100 + kTableLineCharacters - 1) / kTableLineCharacters + 1;
    const std::size_t room = padding + 5 * wrapping < 100 ? 100 - padding - 5 * wrapping : 0;
    if (total > room) {
      for (std::size_t& width : kept) width = width == 0 ? 0 : std::max<std::size_t>(1, width * room / total);
      total = room;
    }
    if (wrapping > 0) hundredths = std::max<std::size_t>(5, (100 - padding - std::min(total, 100 - padding)) / wrapping);
  }
  std::string spec;
  for (std::size_t c = 0; c < columns; ++c) {
    if (table.wraps[c]) {
      spec += paragraph_column(hundredths);
    } else if (fixed) {
      spec += paragraph_column(kept[c]);
    } else {
      spec += 'l';
    }
  }
  return spec;
}

// About how many lines the table's rows take: a wrapping cell as many as its characters fill
// lines of its column (of `kTableLineCharacters` to the line, which overcounts lines).
std::size_t table_lines(const std::vector<std::vector<std::string>>& rows, const TableColumns& table) {
  const std::size_t per_line = std::max<std::size_t>(1, table.hundredths * kTableLineCharacters / 100);
  std::size_t lines = 0;
  for (const auto& row : rows) {
    std::size_t row_lines = 1;
    for (std::size_t c = 0; c < row.size() && c < table.wraps.size(); ++c) {
      if (table.wraps[c]) row_lines = std::max(row_lines, (latex_written_width(base::trim(row[c])) + per_line - 1) / per_line);
    }
    lines += row_lines;
  }
  return lines;
}

// The lines a table may take to stand as one box, a "tabular" in a "center": well within the
// 45 lines of a page, which such a table moves to the next page to fit (one taller lost its rows
// past the foot).
constexpr std::size_t kTableBoxLines = 24;

// A table of at most `kTableBoxLines` a tabular in a center, between rules; a taller one a
// longtable, which breaks across pages, its header row repeated on each.
std::string table_block(const std::vector<std::vector<std::string>>& rows, LatexBudget* budget) {
  std::size_t columns = 1;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  const TableColumns table = table_columns(rows, columns);
  const bool breaks = table_lines(rows, table) > kTableBoxLines;
  std::string out = breaks ? "\\begin{longtable}{" + table_column_spec(table, true) + "}\n\\hline\n"
                           : "\\begin{center}\n\\begin{tabular}{" + table_column_spec(table, false) + "}\n\\hline\n";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out += " & ";
      if (c < rows[r].size()) out += guard_leading_bracket(inline_markdown_to_latex(rows[r][c], InlinePlace::table_cell, budget));
    }
    out += " \\\\\n";
    if (r == 0) out += breaks ? "\\hline\n\\endhead\n" : "\\hline\n";
  }
  out += breaks ? "\\hline\n\\end{longtable}" : "\\hline\n\\end{tabular}\n\\end{center}";
  return out;
}

// How many typewriter columns a fenced line has, by the quotes around it: the text is 65
// characters of 10pt typewriter type wide, and each quote takes its margins.
constexpr std::array<std::size_t, 7> kCodeColumns = {64, 55, 46, 39, 33, 29, 25};
constexpr std::size_t kTabStop = 8;
// What starts the rest of a wrapped line, two columns wide: an arrow in grey, which no typed
// character prints as.
constexpr std::string_view kCodeWrapMark = "{\\color{gray}\\ensuremath{\\hookrightarrow}}";
constexpr std::size_t kCodeWrapMarkColumns = 2;

// One fenced line for "alltt" (verbatim with commands: only "\", "{" and "}" are special):
// printed as typed, a tab as the spaces to the next stop of eight columns, as the chat's page
// shows it (TeX drops a tab), a backslash and braces as their glyphs, so that no typed
// "\end{...}" closes the block. A line wider than its room goes on in further lines, each
// after the arrow, so that what was typed as one line reads as one.
std::string code_line(std::string_view line, int environments) {
  const std::size_t room = kCodeColumns[static_cast<std::size_t>(std::clamp(environments, 0, 6))];
  const std::string printed = latex_verbatim_text(line);
  std::string out;
  out.reserve(printed.size() + printed.size() / 8);
  std::size_t column = 0;  // within the typed line, for tab stops
  std::size_t used = 0;    // of the printed line's room
  // Each character of a symbol font (Greek, arrows, operators) takes about two columns.
  const auto put = [&](std::string_view text, std::size_t width) {
    if (used + width > room && used > kCodeWrapMarkColumns) {
      // TeX drops the spaces that end a source line: one before the line's end is kept.
      if (out.ends_with(' ')) out += "{}";
      out += '\n';
      out += kCodeWrapMark;
      used = kCodeWrapMarkColumns;
    }
    out += text;
    used += width;
  };
  for (std::size_t i = 0; i < printed.size();) {
    const std::size_t from = i;
    const char32_t c = base::next_scalar(printed, i);
    if (c == '\t') {
      const std::size_t stop = (column / kTabStop + 1) * kTabStop;
      for (; column < stop; ++column) put(" ", 1);
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      // A control character: TeX reads some as a paragraph's end and refuses others.
      char digits[16];
      std::snprintf(digits, sizeof digits, "U+%04X", static_cast<unsigned>(c));
      put(digits, 6);
      column += 6;
      continue;
    }
    if (c == '\\') {
      put("\\textbackslash{}", 1);
    } else if (c == '{') {
      put("\\{", 1);
    } else if (c == '}') {
      put("\\}", 1);
    } else {
      put(std::string_view(printed).substr(from, i - from), c >= 0x370 ? 2 : 1);
    }
    ++column;
  }
  return out;
}

// Text past the depth bound: its lines escaped as they stand.
std::string escaped_lines(std::string_view text) { return latex_escape_text(text); }

class BlockConverter {
 public:
  BlockConverter(std::string_view text, const LatexNesting& nesting) : lines_(split_lines(text)), nesting_(nesting) {}

  std::string run() {
    std::size_t i = 0;
    while (i < lines_.size()) i = step(i);
    flush();
    std::string out;
    for (const std::string& block : blocks_) {
      if (!out.empty()) out += "\n\n";
      out += block;
    }
    return out;
  }

 private:
  void flush() { latex_paragraph_lines(paragraph_, blocks_, nesting_.budget); }
  void add(std::string block) {
    flush();
    blocks_.push_back(std::move(block));
  }

  std::size_t step(std::size_t i) {
    const std::string_view line = lines_[i];
    const std::string_view t = strip_leading(line);
    if (t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~"))) return fence(i, t.substr(0, 3));
    if (base::trim(t).empty()) {
      flush();
      return i + 1;
    }
    if (t.size() >= 2 && (t.starts_with("$$") || t.starts_with("\\["))) return display_math(i, t);
    if (auto h = heading(t)) {
      static constexpr std::array<std::string_view, 6> kCommands = {"section",   "subsection",    "subsubsection",
                                                                    "paragraph", "subparagraph", "subparagraph"};
      const std::string title = inline_markdown_to_latex(h->second, InlinePlace::text, nesting_.budget);
      // TeX keeps a heading on one page: one longer than a few lines would run past the page's
      // foot, and the text after it with it. Such a title is a paragraph in bold.
      if (h->second.size() > kLongHeadingBytes) {
        add("\\par\\noindent\\textbf{" + title + "}\\par");
      } else {
        add("\\" + std::string(kCommands[h->first - 1]) + "*{" + title + "}");
      }
      return i + 1;
    }
    if (is_thematic_break(line)) {
      add("\\par\\noindent\\rule{\\linewidth}{0.4pt}\\par");
      return i + 1;
    }
    if (t.starts_with('|') && i + 1 < lines_.size() && is_table_separator(lines_[i + 1])) return table(i);
    if (t.starts_with('>')) return quote(i);
    if (parse_list_marker(line)) return list(i);
    paragraph_.emplace_back(line);
    return i + 1;
  }

  std::size_t fence(std::size_t i, std::string_view marker) {
    flush();
    std::size_t end = i + 1;
    while (end < lines_.size() && !strip_leading(lines_[end]).starts_with(marker)) ++end;
    std::string code;
    for (std::size_t k = i + 1; k < end; ++k) {
      if (k > i + 1) code += '\n';
      code += code_line(lines_[k], nesting_.environments);
    }
    add("\\begin{alltt}\n" + code + "\n\\end{alltt}");
    return end < lines_.size() ? end + 1 : end;
  }

  std::size_t display_math(std::size_t i, std::string_view t) {
    const std::string_view closer = t.starts_with("$$") ? "$$" : "\\]";
    const std::string_view rest = t.substr(2);
    if (const auto close = rest.find(closer); close != std::string_view::npos) {
      add(display_math_to_latex(rest.substr(0, close), nesting_.budget));
      const std::string_view after = base::trim(rest.substr(close + 2));
      if (!after.empty()) paragraph_.emplace_back(after);
      return i + 1;
    }
    flush();
    std::string math(rest);
    std::size_t k = i + 1;
    std::string_view after;
    for (; k < lines_.size(); ++k) {
      math += '\n';
      const auto close = lines_[k].find(closer);
      if (close != std::string_view::npos) {
        math += lines_[k].substr(0, close);
        after = base::trim(lines_[k].substr(close + closer.size()));
        break;
      }
      math += lines_[k];
    }
    add(display_math_to_latex(math, nesting_.budget));
    // What follows the closer starts a paragraph, as on a one-line display: nothing is dropped.
    if (!after.empty()) paragraph_.emplace_back(after);
    return k < lines_.size() ? k + 1 : k;
  }

  std::size_t table(std::size_t i) {
    std::vector<std::vector<std::string>> rows = {split_markdown_table_row(lines_[i])};
    std::size_t k = i + 2;
    while (k < lines_.size() && strip_leading(lines_[k]).starts_with('|')) rows.push_back(split_markdown_table_row(lines_[k++]));
    add(table_block(rows, nesting_.budget));
    return k;
  }

  std::size_t quote(std::size_t i) {
    std::size_t end = i;
    std::string quoted;
    for (; end < lines_.size(); ++end) {
      std::string_view t = strip_leading(lines_[end]);
      if (!t.starts_with('>')) break;
      t.remove_prefix(t.size() >= 2 && t[1] == ' ' ? 2 : 1);
      if (end > i) quoted += '\n';
      quoted += t;
    }
    if (nesting_.depth + 1 >= kMaxInlineDepth) {
      add(escaped_lines(quoted));
      return end;
    }
    LatexNesting inner = nesting_;
    ++inner.depth;
    if (nesting_.environments >= kMaxListEnvironments) {
      // Too deep for another environment: the quote's blocks stand in the enclosing one.
      const std::string converted = markdown_blocks_to_latex(quoted, inner);
      if (!converted.empty()) add(converted);
      return end;
    }
    ++inner.environments;
    add("\\begin{quote}\n" + markdown_blocks_to_latex(quoted, inner) + "\n\\end{quote}");
    return end;
  }

  std::size_t list(std::size_t i) {
    std::size_t end = i + 1;
    while (end < lines_.size()) {
      const std::string_view next = lines_[end];
      if (!parse_list_marker(next) && (base::trim(next).empty() || !next.starts_with(' '))) break;
      ++end;
    }
    const std::vector<std::string_view> list_lines(lines_.begin() + static_cast<std::ptrdiff_t>(i),
                                                   lines_.begin() + static_cast<std::ptrdiff_t>(end));
    add(markdown_list_to_latex(list_lines, nesting_));
    return end;
  }

  std::vector<std::string_view> lines_;
  LatexNesting nesting_;
  std::vector<std::string> paragraph_;
  std::vector<std::string> blocks_;
};

struct ListItem {
  std::string text;
  std::vector<std::string_view> nested;
};

}  // namespace

std::string markdown_blocks_to_latex(std::string_view text) { return markdown_blocks_to_latex(text, LatexNesting{}); }

std::string markdown_blocks_to_latex(std::string_view text, const LatexNesting& nesting) {
  return BlockConverter(text, nesting).run();
}

std::optional<ListMarker> parse_list_marker(std::string_view line) {
  const std::string_view rest = strip_leading(line);
  const std::size_t indent = line.size() - rest.size();
  if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) {
    return ListMarker{indent, ListMarkerKind::bullet, rest.substr(2)};
  }
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits < 1 || digits > 9 || digits + 1 >= rest.size()) return std::nullopt;
  if ((rest[digits] == '.' || rest[digits] == ')') && rest[digits + 1] == ' ') {
    return ListMarker{indent, ListMarkerKind::numbered, rest.substr(digits + 2)};
  }
  return std::nullopt;
}

std::string markdown_list_to_latex(const std::vector<std::string_view>& lines, const LatexNesting& nesting) {
  if (lines.empty()) return {};
  std::size_t k = std::string_view::npos;
  for (std::string_view line : lines) {
    if (auto marker = parse_list_marker(line)) k = std::min(k, marker->indent);
  }
  const auto first = parse_list_marker(lines.front());
  const bool numbered = first && first->kind == ListMarkerKind::numbered;
  std::vector<ListItem> items;
  for (std::string_view line : lines) {
    const auto marker = parse_list_marker(line);
    if (marker && marker->indent <= k + 1) {
      items.push_back({std::string(marker->content), {}});
      continue;
    }
    if (items.empty()) continue;
    std::size_t strip = 0;
    while (strip < line.size() && strip < k + 2 && (line[strip] == ' ' || line[strip] == '\t')) ++strip;
    items.back().nested.push_back(line.substr(strip));
  }

  if (nesting.depth + 1 >= kMaxInlineDepth) {
    std::string out;
    for (std::string_view line : lines) {
      if (!out.empty()) out += '\n';
      out += latex_escape_text(line);
    }
    return out;
  }
  LatexNesting inner = nesting;
  ++inner.depth;
  const bool opens = nesting.environments < kMaxListEnvironments &&
                     (numbered ? nesting.enumerate : nesting.itemize) < kMaxListsOfOneKind;
  if (opens) {
    ++inner.environments;
    ++(numbered ? inner.enumerate : inner.itemize);
  }
  const std::string environment = numbered ? "enumerate" : "itemize";
  std::string out = opens ? "\\begin{" + environment + "}\n" : "";
  for (ListItem& item : items) {
    std::size_t nested_from = item.nested.size();
    for (std::size_t n = 0; n < item.nested.size(); ++n) {
      if (parse_list_marker(item.nested[n])) {
        nested_from = n;
        break;
      }
      const std::string_view piece = base::trim(item.nested[n]);
      item.text += ' ';
      item.text += piece;
    }
    out += "\\item " + guard_leading_bracket(inline_markdown_to_latex(item.text, InlinePlace::text, nesting.budget)) + "\n";
    if (nested_from < item.nested.size()) {
      const std::vector<std::string_view> nested(item.nested.begin() + static_cast<std::ptrdiff_t>(nested_from), item.nested.end());
      out += markdown_list_to_latex(nested, inner) + "\n";
    }
  }
  if (opens) {
    out += "\\end{" + environment + "}";
  } else if (out.ends_with('\n')) {
    out.pop_back();  // flattened: the items stand in the enclosing list
  }
  return out;
}

std::vector<std::string> split_markdown_table_row(std::string_view row) {
  std::string_view t = base::trim(row);
  while (t.starts_with('|')) t.remove_prefix(1);
  if (t.ends_with('|') && !(t.size() >= 2 && t[t.size() - 2] == '\\')) t.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '|') {
      cells.emplace_back(base::trim(cell));
      cell.clear();
    } else if (t[i] == '\\' && i + 1 < t.size()) {
      if (t[i + 1] == '|') {
        cell += '|';
      } else {
        cell += t[i];
        cell += t[i + 1];
      }
      ++i;
    } else {
      cell += t[i];
    }
  }
  cells.emplace_back(base::trim(cell));
  return cells;
}

namespace {
std::string without_blank_lines(std::string_view math) {
  std::string out;
  for (std::string_view line : split_lines(math)) {
    if (base::trim(line).empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}
}  // namespace

std::string display_math_to_latex(std::string_view math, LatexBudget* budget) {
  // Symbols typed as characters are the formula's own, as their commands.
  const std::string s = math_symbol_commands(without_blank_lines(base::trim(math)));
  static constexpr std::array<std::string_view, 14> kDisplayEnvironments = {
      "align",   "align*",   "gather",   "gather*",   "flalign",  "flalign*",  "alignat",
      "alignat*", "multline", "multline*", "equation", "equation*", "eqnarray", "eqnarray*"};
  if (s.starts_with("\\begin{")) {
    const auto close = s.find('}');
    const std::string_view name = std::string_view(s).substr(7, close == std::string::npos ? 0 : close - 7);
    if (close != std::string::npos && std::ranges::find(kDisplayEnvironments, name) != kDisplayEnvironments.end()) {
      const std::string closing = "\\end{" + std::string(name) + "}";
      if (!s.ends_with(closing) || s.size() < close + 1 + closing.size()) return math_source_block(s);
      // The guard reads the environment whole: its cells, rows and tags.
      if (!latex_guard(s, false, GuardPlace::display_math, budget)) return math_source_block(s);
      return formula_text_as_typed(s);
    }
  }
  if (holds_display_environment(s, GuardPlace::display_math) || !latex_guard(s, false, GuardPlace::display_math, budget)) {
    return math_source_block("$$" + s + "$$");
  }
  // An empty formula gets no blank line, which would end the paragraph inside the display.
  if (s.empty()) return "\\[\n\\]";
  return "\\[\n" + formula_text_as_typed(s) + "\n\\]";
}

std::string math_source_block(std::string_view source) {
  std::string flat(source);
  std::ranges::replace(flat, '\n', ' ');
  return "\\par\\noindent\\texttt{" + latex_escape_code(flat) + "}\\par";
}

}  // namespace corvanel::notebook::latex
