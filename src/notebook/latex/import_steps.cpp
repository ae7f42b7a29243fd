/*
 * Turns the bodies of LaTeX lists and tables into single Markdown strings, quotes paragraphs, and
 * runs the whole conversion over a list of sources. Lists and tables both begin with
 * split_latex_top_level, whose depth counts keep an inner list or table inside one piece; each
 * piece then goes back to the inline converter together with the nesting depth. A table passes
 * through next_table_row, which pulls rows by a cursor it advances, then convert_table_cells, and
 * at last collect_import_lines, once the widest row is known. The pieces are views, so the body
 * must outlive them.
 */
#include "notebook/latex/import_steps.h"

#include "base/unicode.h"

#include <algorithm>
#include <utility>

namespace corvanel::notebook::latex {
namespace {

// `at` must not lie past the end of the text, where substr throws; a text too short for the prefix
// gives false.
bool step_starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at).starts_with(prefix);
}

bool is_step_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Replaces each occurrence of `command`, with an optional "(...)" and a "{...}" group right
// after it, by one space.
std::string strip_command_with_groups(std::string_view text, std::string_view command) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(command, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out += ' ';
    std::size_t i = found + command.size();
    if (i < text.size() && text[i] == '(') {
      const std::size_t close = text.find(')', i);
      // Without a ")" the rest of the text goes with the command.
      i = close == std::string_view::npos ? text.size() : close + 1;
    }
    if (i < text.size() && text[i] == '{') {
      // Counting depth lets the group hold inner braces; an unclosed one runs to the end.
      // "\cmidrule(lr){2-3}x" becomes " x".
      int depth = 0;
      for (; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) {
          ++i;
          break;
        }
      }
    }
    at = i;
  }
  out.append(text.substr(at));
  return out;
}

// Scans left to right and never rereads what it inserted. `from` must not be empty, or the search
// would find the same place forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string_view::npos; at = found + from.size()) {
    out.append(text.substr(at, found - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}


std::string escape_pipes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// One pass that tracks brace depth, environment depth and whether a "$" is open, and cuts only
// where all three are clear. "&" is matched as a plain character, the other separators at their
// backslash. Separators are left out of the pieces, and n cuts give n + 1 pieces, so empty text
// gives one empty piece and text before the first "\item" is piece 0.
std::vector<std::string_view> split_latex_top_level(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  int braces = 0;
  int environments = 0;
  bool in_math = false;
  std::size_t piece_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool top_level = braces == 0 && environments == 0 && !in_math;
    if (c == '$') {
      in_math = !in_math;
    } else if (c == '{') {
      ++braces;
    } else if (c == '}') {
      --braces;
    } else if (c == '&' && separator == "&" && top_level) {
      pieces.push_back(text.substr(piece_start, i - piece_start));
      piece_start = i + 1;
      braces = environments = 0;
      in_math = false;
    } else if (c == '\\') {
      if (step_starts_with_at(text, i, "\\begin{")) ++environments;
      if (step_starts_with_at(text, i, "\\end{")) --environments;
      const bool separator_here = braces == 0 && environments == 0 && !in_math && separator != "&" &&
                                  step_starts_with_at(text, i, separator);
      const std::size_t after = i + separator.size();
      // A control word runs on through letters: in "\itemsep" the "s" after "\item" shows that
      // this is another command.
      const bool glued_to_letter = separator_here && is_step_letter(separator.back()) && after < text.size() &&
                                   is_step_letter(text[after]);
      if (separator_here && !glued_to_letter) {
        pieces.push_back(text.substr(piece_start, i - piece_start));
        piece_start = after;
        i = after;
        continue;
      }
      // Steps over the escaped character too, so "\$", "\{" and "\&" change no state: "\$5 & \$6"
      // still splits at its "&".
      i += 2;
      continue;
    }
    ++i;
  }
  pieces.push_back(text.substr(std::min(piece_start, text.size())));
  return pieces;
}

// A space takes each command's place so that the text on its two sides does not run together.
std::string strip_table_rules(std::string_view cell) {
  std::string text(cell);
  for (std::string_view rule : {"\\hline", "\\toprule", "\\midrule", "\\bottomrule", "\\endhead", "\\endfirsthead",
                                "\\endfoot", "\\endlastfoot"}) {
    text = replace_all(text, rule, " ");
  }
  text = strip_command_with_groups(text, "\\cline");
  return strip_command_with_groups(text, "\\cmidrule");
}


std::optional<std::vector<std::string>> next_table_row(std::span<const std::string_view> rows, std::size_t& position,
                                                       const TableContext& context) {
  while (position < rows.size()) {
    const std::string_view row = rows[position++];
    // The split leaves the "[2pt]" of "\\[2pt]" at the start of the next row, where it would show
    // up as text of the first cell.
    const OptionalArg spacing = read_optional_latex_arg(row, 0);
    const std::string_view content = spacing.content ? row.substr(spacing.end) : row;
    const std::vector<std::string_view> cell_texts = split_latex_top_level(content, "&");
    std::vector<std::string> cells = convert_table_cells(cell_texts, context);
    const bool has_content =
        std::any_of(cells.begin(), cells.end(), [](const std::string& cell) { return !base::trim(cell).empty(); });
    if (has_content) return cells;
  }
  return std::nullopt;
}

std::vector<std::string> convert_table_cells(std::span<const std::string_view> cells,
                                             const TableContext& context) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (std::string_view cell : cells) {
    // Rules go before the conversion, while they are still LaTeX; pipes are escaped after it, so
    // that those the conversion writes are covered too. A bare "|" would end the cell.
    out.push_back(escape_pipes(convert_latex_fragment(strip_table_rules(cell), context.import, context.depth)));
  }
  return out;
}

// `sources` is overwritten member by member while includes need the LaTeX text, hence the second
// list. A caller must copy, not move, its list into `sources` if it passes the same one as
// `originals`.
std::vector<LatexSource> convert_tex_sources(std::vector<LatexSource> sources, const std::vector<LatexSource>& originals,
                                             const base::CancelSignal* cancel) {
  // One budget and one reading of each included file for the import: a big file that every
  // document includes is read once and comes in within the budget.
  LatexIncludes includes(originals, kLatexInputBudgetBytes, cancel);
  for (LatexSource& source : sources) {
    if (includes.cancelled()) break;
    if (is_tex_file_name(source.name)) source.text = latex_to_markdown(source.name, source.text, includes);
  }
  return sources;
}

void collect_import_lines(std::span<const std::vector<std::string>> rows, std::size_t columns,
                          std::vector<std::string>& lines) {
  for (const std::vector<std::string>& row : rows) {
    std::string line = "|";
    for (std::size_t column = 0; column < columns; ++column) {
      line += ' ';
      // With 2 columns the row {"a"} gives "| a |  |".
      if (column < row.size()) line += row[column];
      line += " |";
    }
    lines.push_back(std::move(line));
  }
}

// "a\r\nb\n" becomes "> a\n> b". An empty line inside a paragraph still gets its "> ", which keeps
// the quotation in one block.
std::vector<std::string> quote_paragraphs(std::span<const std::string> paragraphs) {
  std::vector<std::string> quoted;
  quoted.reserve(paragraphs.size());
  for (const std::string& paragraph : paragraphs) {
    const std::string_view text = paragraph;
    std::string out;
    std::size_t start = 0;
    auto add_line = [&out](std::string_view line) {
      if (!out.empty()) out += '\n';
      out += "> ";
      out += line;
    };
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) {
        add_line(text.substr(start));
        break;
      }
      std::string_view line = text.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      add_line(line);
      start = end + 1;
    }
    quoted.push_back(std::move(out));
  }
  return quoted;
}


std::string convert_item_lists(std::string_view body, std::string_view base_name, const LatexImportContext& context,
                               int depth) {
  const std::vector<std::string_view> pieces = split_latex_top_level(body, "\\item");
  std::vector<std::string> lines;
  // Starts at 1 because piece 0 is what stands before the first "\item", which is dropped; `k` is
  // thus also the item's number. A body without items gives an empty string.
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    const std::string marker = base_name == "enumerate" ? std::to_string(k) + "." : std::string("-");
    // Markdown counts a line as part of the item when it is indented to where the item's text
    // begins: 2 spaces for "-", 3 for "1.", 4 for "10.".
    const std::string indent(marker.size() + 1, ' ');
    const OptionalArg label_arg = read_optional_latex_arg(pieces[k], 0);
    const std::string label = label_arg.content ? convert_latex_fragment(*label_arg.content, context, depth) : std::string();
    MarkdownBuilder item;
    convert_latex_text(pieces[k].substr(label_arg.content ? label_arg.end : 0), context, item, depth + 1);
    // Ends the open paragraph, so that the item's last text is among the blocks read below.
    flush_paragraph(item);
    const std::string lead = label.empty() ? marker : marker + " **" + label + "**";
    if (item.blocks.empty()) {
      lines.push_back(lead);
      continue;
    }
    for (std::size_t b = 0; b < item.blocks.size(); ++b) {
      const std::string_view block = item.blocks[b];
      std::size_t start = 0;
      // `<=` lets an empty block or an empty last line still give one line; the loop leaves by the
      // break once no "\n" is found.
      for (bool first_line = true; start <= block.size(); first_line = false) {
        const std::size_t end = block.find('\n', start);
        std::string_view line = block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (b == 0 && first_line) {
          lines.push_back(std::string(base::trim_end(lead + " " + std::string(line))));
        } else {
          // An empty line makes a later block a paragraph of its own. A first character that is a
          // space, "-" or a digit is taken for a nested list, which stays directly under the
          // item's text.
          const bool sets_off = b > 0 && first_line && !line.empty() && line[0] != ' ' && line[0] != '-' &&
                                !(line[0] >= '0' && line[0] <= '9');
          if (sets_off) lines.emplace_back();
          lines.push_back(indent + std::string(line));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    }
  }
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string convert_latex_tables(std::string_view body, std::string_view base_name, const LatexImportContext& context,
                                 int depth) {
  std::size_t position = 0;
  // These two environments take a width first: of "{\textwidth}{lX}" the first group must go here,
  // or it would be taken for the column spec and "{lX}" would land in the first cell.
  if (base_name == "tabularx" || base_name == "tabulary") position = read_braced_arg(body, position).end;
  const OptionalArg placement = read_optional_latex_arg(body, position);
  if (placement.content) position = placement.end;
  const std::size_t spec = skip_latex_space(body, position);
  // The column spec is skipped unread: the column count comes from the rows, and the alignment is
  // not carried over.
  if (spec < body.size() && body[spec] == '{') position = read_braced_group(body, spec).end;
  const std::vector<std::string_view> row_texts = split_latex_top_level(body.substr(position), "\\\\");
  const TableContext table{context, depth};
  std::vector<std::vector<std::string>> rows;
  std::size_t next = 0;
  while (auto row = next_table_row(row_texts, next, table)) rows.push_back(std::move(*row));
  // Also guards first(1) below, which needs at least one row.
  if (rows.empty()) return {};
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<std::string> lines;
  collect_import_lines(std::span(rows).first(1), columns, lines);
  // Markdown sees a table only when this line directly follows the header row; for 2 columns it is
  // "| --- | --- |".
  std::string separator = "|";
  for (std::size_t i = 0; i < columns; ++i) separator += " --- |";
  lines.push_back(std::move(separator));
  collect_import_lines(std::span(rows).subspan(1), columns, lines);
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace corvanel::notebook::latex
