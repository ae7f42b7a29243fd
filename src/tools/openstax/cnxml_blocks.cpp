// The table and quotation rules of the CNXML converter.
#include "tools/openstax/cnxml.h"

#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace corvanel::tools::openstax {

namespace {

constexpr std::string_view kLeftDoubleQuote = "\xE2\x80\x9C";
constexpr std::string_view kRightDoubleQuote = "\xE2\x80\x9D";
constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kHorizontalBar = "\xE2\x80\x95";

// A header of one cell per column from two or more header rows: the non-empty texts of the
// column joined with spaces.
std::vector<std::string> merge_header_rows(const std::vector<std::vector<std::string>>& rows, std::size_t columns) {
  // Rows may be shorter than the table. The rows {"Gas", ""} and {"Name", "Mass"} give {"Gas
  // Name", "Mass"}; skipping empty cells avoids stray spaces.
  std::vector<std::string> header(columns);
  for (std::size_t column = 0; column < columns; ++column) {
    for (const auto& row : rows) {
      if (column >= row.size() || row[column].empty()) continue;
      if (!header[column].empty()) header[column] += ' ';
      header[column] += row[column];
    }
  }
  return header;
}

// "— name" for a text that begins (after white space) with an em dash or horizontal bar.
std::optional<std::string> attribution_text(std::string_view text) {
  // Both dashes come out as an em dash and one space, however the source spaced them.
  text = base::trim_start(text);
  for (const auto dash : {kEmDash, kHorizontalBar}) {
    if (text.starts_with(dash)) return std::string(kEmDash) + " " + std::string(base::trim_start(text.substr(dash.size())));
  }
  return std::nullopt;
}

// The last quoted line, when it is an attribution, written as an em dash, a space and the name.
void mark_attribution_line(MarkdownBlock& block) {
  // Walks back to the last plain segment that holds a line break and looks at what follows that
  // break. This needs the break characters still in place, so it must run before quote_plain_text.
  for (auto it = block.segments.rbegin(); it != block.segments.rend(); ++it) {
    if (it->atomic) continue;
    const auto at = it->text.rfind(kQuoteLineBreak);
    if (at == std::string::npos) continue;
    const auto head = at + kQuoteLineBreak.size();
    if (auto line = attribution_text(std::string_view(it->text).substr(head))) it->text = it->text.substr(0, head) + *line;
    // Stops here even when the line is no attribution, since an earlier line must not be taken for
    // one.
    return;
  }
  // Without a line break the whole block is one line, so its beginning decides. The block must
  // have at least one segment.
  auto& first = block.segments.front();
  if (first.atomic) return;
  if (auto line = attribution_text(first.text)) first.text = std::move(*line);
}

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A plain segment of a quote: spaces around its line breaks dropped, every line quoted.
std::string quote_plain_text(std::string text) {
  // One pass can leave a space behind: with two spaces before a break, the search resumes past the
  // first. "a", two spaces, break, "b" needs a second pass, and the loop ends after a pass that
  // changes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& pattern : {std::string(" ") + std::string(kQuoteLineBreak), std::string(kQuoteLineBreak) + " "}) {
      for (auto at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at)) {
        // The space is the first character of one pattern and follows the break in the other, so
        // the position to erase differs.
        text.erase(pattern.front() == ' ' ? at : at + kQuoteLineBreak.size(), 1);
        changed = true;
      }
    }
  }
  // Newlines must be handled before the break characters. In the other order the newlines just
  // inserted would be matched as well, and their lines quoted twice.
  replace_every(text, "\n", "\n> ");
  replace_every(text, kQuoteLineBreak, "\n> ");
  return text;
}

void write_block_quote(ModuleWriter& writer, const XmlNode& quote, ConvertContext context) {
  finish_paragraph(writer);
  // The quote is built in a separate writer, so its blocks can be prefixed before they join the
  // outer ones. The footnote count is copied in and back out, which keeps numbers unique across
  // the quote's edge.
  ModuleWriter inner;
  inner.quote_mode = true;
  inner.footnote_count = writer.footnote_count;
  // Depth 0 makes titles inside the quote bold lines instead of headings.
  cnxml_to_markdown(inner, quote.children, {0, context.list_kind, context.display_math});
  finish_paragraph(inner);
  writer.footnote_count = inner.footnote_count;
  if (!inner.blocks.empty()) mark_attribution_line(inner.blocks.back());
  MarkdownBlock block{{{false, "> "}}};
  for (std::size_t i = 0; i < inner.blocks.size(); ++i) {
    // A quoted empty line keeps the blocks in one quotation: paragraphs a and b become "> a", ">"
    // and "> b".
    if (i > 0) block.segments.push_back({false, "\n>\n> "});
    for (auto& segment : inner.blocks[i].segments) {
      if (segment.atomic) replace_every(segment.text, "\n", "\n> ");
      else segment.text = quote_plain_text(std::move(segment.text));
      block.segments.push_back(std::move(segment));
    }
  }
  // The opening "> " is always there, so a single segment means that the quote had no content.
  if (block.segments.size() > 1) writer.blocks.push_back(std::move(block));
  // The inner writer held its definitions back, so they now follow the quote. If the outer writer
  // is itself inside a quote, they wait there again.
  std::ranges::move(inner.pending_notes, std::back_inserter(writer.pending_notes));
  emit_pending_notes(writer);
}

}  // namespace

// Only a thead turns rows into header rows; tbody, tfoot and tgroup pass on the flag they were
// given. Footer rows join the body in document order, and other children are skipped with
// everything below them.
void collect_table_parts(const XmlNode& element, TableParts& parts, bool in_header) {
  for (const auto& child : element.children) {
    if (!child.is_element()) continue;
    if (child.name == "row") {
      (in_header ? parts.header_rows : parts.body_rows).push_back(row_cell_texts(child));
    } else if (child.name == "title" || child.name == "caption") {
      if (!parts.caption) parts.caption = cnxml_inline_text(child.children);
    } else if (child.name == "thead") {
      collect_table_parts(child, parts, true);
    } else if (child.name == "tbody" || child.name == "tfoot" || child.name == "tgroup") {
      collect_table_parts(child, parts, in_header);
    }
  }
}

std::vector<std::string> row_cell_texts(const XmlNode& row) {
  std::vector<std::string> cells;
  for (const auto& child : row.children) {
    if (!child.is_element() || child.name != "entry") continue;
    auto text = cnxml_inline_text(child.children);
    // A bare pipe would end the cell. An empty entry still adds a cell, so later ones keep their
    // column.
    replace_every(text, "|", "\\|");
    cells.push_back(std::move(text));
  }
  return cells;
}

// Missing cells are left blank: three columns with cells a and b give "| a | b |  |".
std::string format_table_row(std::size_t columns, std::span<const std::string> cells) {
  std::string line = "| ";
  for (std::size_t i = 0; i < columns; ++i) {
    if (i > 0) line += " | ";
    if (i < cells.size()) line += cells[i];
  }
  return line + " |";
}

void write_cnxml_table(ModuleWriter& writer, const XmlNode& table) {
  finish_paragraph(writer);
  TableParts parts;
  collect_table_parts(table, parts, false);
  if (parts.caption && !parts.caption->empty()) writer.blocks.push_back({{{false, "**" + *parts.caption + "**"}}});
  std::vector<std::vector<std::string>> rows = parts.header_rows;
  rows.insert(rows.end(), parts.body_rows.begin(), parts.body_rows.end());
  // A table without rows ends here, but its caption has already been written.
  if (rows.empty()) return;
  std::size_t columns = 1;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<std::string> header;
  std::span<const std::vector<std::string>> body;
  // A pipe table needs a header row. With no header rows the first body row takes that place, and
  // with one the first row is that header; two or more are merged into one.
  if (parts.header_rows.size() < 2) {
    header = rows.front();
    body = std::span(rows).subspan(1);
  } else {
    header = merge_header_rows(parts.header_rows, columns);
    body = parts.body_rows;
  }
  MarkdownBlock block;
  block.segments.push_back({true, format_table_row(columns, header)});
  // Rows are atomic and the newlines between them plain, so a cut can fall between rows but not
  // inside one.
  block.segments.push_back({false, "\n"});
  std::string separator = "|";
  for (std::size_t i = 0; i < columns; ++i) separator += " --- |";
  block.segments.push_back({true, std::move(separator)});
  for (const auto& row : body) {
    block.segments.push_back({false, "\n"});
    block.segments.push_back({true, format_table_row(columns, row)});
  }
  writer.blocks.push_back(std::move(block));
}

void write_cnxml_quote(ModuleWriter& writer, const XmlNode& quote, ConvertContext context) {
  // Only an explicit display="inline" stays in the paragraph; a missing attribute or another value
  // gives a block quote.
  if (find_view_by_local_name(quote, "display") != "inline") return write_block_quote(writer, quote, context);
  writer.paragraph += ' ';
  writer.paragraph += kLeftDoubleQuote;
  cnxml_to_markdown(writer, quote.children, context);
  writer.paragraph += kRightDoubleQuote;
  writer.paragraph += ' ';
}

}  // namespace corvanel::tools::openstax
