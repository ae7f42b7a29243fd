#include "notebook/latex/import_steps.h"

#include "base/unicode.h"

#include <algorithm>
#include <utility>

namespace corvanel::notebook::latex {
namespace {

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

std::optional<std::vector<std::string>> next_table_row(std::span<const std::string_view> rows, std::size_t& position,
                                                       const TableContext& context) {
  while (position < rows.size()) {
    const std::string_view row = rows[position++];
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
    out.push_back(escape_pipes(convert_latex_fragment(strip_table_rules(cell), context.import, context.depth)));
  }
  return out;
}

std::vector<LatexSource> convert_tex_sources(std::vector<LatexSource> sources, const std::vector<LatexSource>& originals) {
  for (LatexSource& source : sources) {
    if (is_tex_file_name(source.name)) source.text = latex_to_markdown(source.name, source.text, originals);
  }
  return sources;
}

void collect_import_lines(std::span<const std::vector<std::string>> rows, std::size_t columns,
                          std::vector<std::string>& lines) {
  for (const std::vector<std::string>& row : rows) {
    std::string line = "|";
    for (std::size_t column = 0; column < columns; ++column) {
      line += ' ';
      if (column < row.size()) line += row[column];
      line += " |";
    }
    lines.push_back(std::move(line));
  }
}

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

}  // namespace corvanel::notebook::latex
