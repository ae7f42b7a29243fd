#include "notebook/latex/block_reader.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace corvanel::notebook::latex {
namespace {

// The lines of the text as CommonMark ends them ("\n", "\r\n" or "\r"), without their ends.
std::vector<std::string_view> reader_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    lines.push_back(text.substr(start, end - start));
    if (end == text.size()) break;
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

bool is_blank_view(std::string_view line) {
  return std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view drop_front(std::string_view line, std::size_t n) { return line.substr(std::min(n, line.size())); }

// A container's view of the lines it spans: line `first + k` is `lines[k]`.
struct View {
  std::size_t first = 0;
  std::vector<std::string_view> lines;
  std::string_view at(std::size_t line) const {
    return line >= first && line - first < lines.size() ? lines[line - first] : std::string_view{};
  }
};

struct NodeSpan {
  std::size_t first, last;  // source lines, 0-based and inclusive
  std::size_t column;       // of its first line, 0-based
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text), lines_(reader_lines(text)) {}

  MarkdownBlock run(cmark_node* document) {
    View root{0, lines_};
    MarkdownBlock block{MarkdownBlockKind::document};
    children(document, root, 0, block);
    fill_gaps(root, 0, lines_.empty() ? 0 : lines_.size() - 1, block);
    return block;
  }

 private:
  NodeSpan span(cmark_node* node) const {
    const int start_line = std::max(1, cmark_node_get_start_line(node));
    int end_line = std::max(start_line, cmark_node_get_end_line(node));
    // A container that ends at column 0 ends with the line before.
    if (cmark_node_get_end_column(node) == 0 && end_line > start_line) --end_line;
    const std::size_t last_line = lines_.empty() ? 0 : lines_.size() - 1;
    return {std::min<std::size_t>(start_line - 1, last_line), std::min<std::size_t>(end_line - 1, last_line),
            static_cast<std::size_t>(std::max(1, cmark_node_get_start_column(node)) - 1)};
  }

  // The part of `view`'s line that starts at the source column (or later, where the view does).
  std::string_view from_column(const View& view, std::size_t line, std::size_t column) const {
    const std::string_view v = view.at(line);
    const std::size_t line_start = static_cast<std::size_t>(lines_[line].data() - text_.data());
    const std::size_t at = line_start + std::min(column, lines_[line].size());
    const std::size_t v_start = static_cast<std::size_t>(v.data() - text_.data());
    return at <= v_start ? v : drop_front(v, at - v_start);
  }

  std::vector<std::string_view> own_lines(const View& view, const NodeSpan& s) const {
    std::vector<std::string_view> out;
    for (std::size_t line = s.first; line <= s.last; ++line) out.push_back(line == s.first ? from_column(view, line, s.column) : view.at(line));
    return out;
  }

  static std::string_view atx_title(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    while (i < line.size() && line[i] == '#') ++i;
    std::string_view title = line.substr(i);
    while (!title.empty() && (title.front() == ' ' || title.front() == '\t')) title.remove_prefix(1);
    while (!title.empty() && (title.back() == ' ' || title.back() == '\t')) title.remove_suffix(1);
    // A closing run of "#" after a space (or the whole title) is no part of it.
    std::size_t hashes = 0;
    while (hashes < title.size() && title[title.size() - 1 - hashes] == '#') ++hashes;
    if (hashes > 0 && (hashes == title.size() || title[title.size() - 1 - hashes] == ' ' || title[title.size() - 1 - hashes] == '\t')) {
      title.remove_suffix(hashes);
      while (!title.empty() && (title.back() == ' ' || title.back() == '\t')) title.remove_suffix(1);
    }
    return title;
  }

  void children(cmark_node* parent, const View& view, int depth, MarkdownBlock& into) {
    for (cmark_node* child = cmark_node_first_child(parent); child != nullptr; child = cmark_node_next(child)) {
      // The paragraph that a table's header row ends is given no position by this reader (its
      // lines are then a gap's paragraph).
      if (cmark_node_get_start_line(child) < 1) continue;
      NodeSpan s = span(child);
      into.children.push_back(block(child, view, depth, s));
      spans_of_children_.push_back(s);
    }
  }

  // Lines of the container that no child holds and that hold text (link reference
  // definitions, which CommonMark keeps out of the tree): paragraphs of their own, in place.
  void fill_gaps(const View& inner, std::size_t first, std::size_t last, MarkdownBlock& container) {
    const std::size_t count = container.children.size();
    const std::vector<NodeSpan> spans(spans_of_children_.end() - static_cast<std::ptrdiff_t>(count), spans_of_children_.end());
    spans_of_children_.resize(spans_of_children_.size() - count);
    std::vector<MarkdownBlock> children;
    std::size_t next_line = first;
    const auto gap = [&](std::size_t to) {  // lines [next_line, to)
      MarkdownBlock paragraph{MarkdownBlockKind::paragraph};
      for (std::size_t line = next_line; line < to && line <= last; ++line) {
        const std::string_view v = inner.at(line);
        if (is_blank_view(v)) {
          if (!paragraph.lines.empty()) children.push_back(std::move(paragraph));
          paragraph = MarkdownBlock{MarkdownBlockKind::paragraph};
          continue;
        }
        paragraph.lines.push_back(v);
      }
      if (!paragraph.lines.empty()) children.push_back(std::move(paragraph));
    };
    for (std::size_t c = 0; c < count; ++c) {
      if (spans[c].first > next_line) gap(spans[c].first);
      children.push_back(std::move(container.children[c]));
      next_line = std::max(next_line, spans[c].last + 1);
    }
    if (last + 1 > next_line) gap(last + 1);
    container.children = std::move(children);
  }

  MarkdownBlock block(cmark_node* node, const View& view, int depth, NodeSpan& s) {
    MarkdownBlock b;
    const std::string_view type = cmark_node_get_type_string(node);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        b.kind = MarkdownBlockKind::paragraph;
        b.lines = own_lines(view, s);
        return b;
      case CMARK_NODE_HEADING:
        b.kind = MarkdownBlockKind::heading;
        b.level = cmark_node_get_heading_level(node);
        b.lines = own_lines(view, s);
        if (b.lines.size() == 1) {
          b.lines.front() = atx_title(b.lines.front());
        } else {
          b.lines.pop_back();  // a setext heading's underline
        }
        return b;
      case CMARK_NODE_THEMATIC_BREAK: b.kind = MarkdownBlockKind::thematic_break; return b;
      case CMARK_NODE_CODE_BLOCK: {
        b.kind = MarkdownBlockKind::code;
        const char* literal = cmark_node_get_literal(node);
        if (literal != nullptr) b.literal = literal;
        return b;
      }
      case CMARK_NODE_HTML_BLOCK:
        b.kind = MarkdownBlockKind::html;
        b.lines = own_lines(view, s);
        return b;
      case CMARK_NODE_BLOCK_QUOTE:
      case CMARK_NODE_LIST:
        b.lines = own_lines(view, s);
        if (depth + 1 >= kMaxBlockDepth) {
          b.kind = MarkdownBlockKind::deep;
          return b;
        }
        if (cmark_node_get_type(node) == CMARK_NODE_LIST) {
          b.kind = MarkdownBlockKind::list;
          b.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
          b.start = cmark_node_get_list_start(node);
          b.tight = cmark_node_get_list_tight(node) != 0;
          children(node, view, depth + 1, b);
          spans_of_children_.resize(spans_of_children_.size() - b.children.size());
          return b;
        }
        b.kind = MarkdownBlockKind::quote;
        {
          View inner{s.first, {}};
          for (std::string_view line : b.lines) {
            std::size_t i = 0;
            while (i < 3 && i < line.size() && line[i] == ' ') ++i;
            if (i < line.size() && line[i] == '>') {
              ++i;
              if (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
              line = line.substr(i);
            }
            inner.lines.push_back(line);
          }
          children(node, inner, depth + 1, b);
          fill_gaps(inner, s.first, s.last, b);
        }
        return b;
      case CMARK_NODE_ITEM: {
        b.kind = MarkdownBlockKind::item;
        b.lines = own_lines(view, s);
        cmark_node* first = cmark_node_first_child(node);
        if (first == nullptr) return b;
        // Its content's indent: where its first block starts, within the list's view.
        const NodeSpan fs = span(first);
        const std::string_view at_first = view.at(fs.first);
        const std::size_t line_start = static_cast<std::size_t>(lines_[fs.first].data() - text_.data());
        const std::size_t v_start = static_cast<std::size_t>(at_first.data() - text_.data());
        const std::size_t indent = line_start + fs.column > v_start ? line_start + fs.column - v_start : 0;
        View inner{s.first, {}};
        for (std::size_t k = 0; k < b.lines.size(); ++k) {
          std::string_view line = b.lines[k];
          if (k == 0) {
            line = drop_front(view.at(s.first), indent);
          } else {
            std::size_t i = 0;
            while (i < indent && i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            line = line.substr(i);
          }
          inner.lines.push_back(line);
        }
        children(node, inner, depth, b);
        fill_gaps(inner, s.first, s.last, b);
        return b;
      }
      default: break;
    }
    if (type == "table") {
      // Its rows stand one a line, the header's and the delimiter row's first, and it ends with
      // its last row: where it starts is found from there (the reader places the header of a
      // table that ends a paragraph on the paragraph's first line).
      b.kind = MarkdownBlockKind::table;
      std::size_t rows = 0;
      for (cmark_node* row = cmark_node_first_child(node); row != nullptr; row = cmark_node_next(row)) ++rows;
      const std::size_t body = rows > 0 ? rows - 1 : 0;
      s.first = s.last >= body + 1 ? s.last - body - 1 : 0;
      std::size_t line = s.first;
      for (cmark_node* row = cmark_node_first_child(node); row != nullptr; row = cmark_node_next(row)) {
        const std::string_view row_type = cmark_node_get_type_string(row);
        MarkdownBlock r{MarkdownBlockKind::table_row};
        r.header = row_type == "table_header";
        r.lines.push_back(view.at(line));
        b.children.push_back(std::move(r));
        line += line == s.first ? 2 : 1;
      }
      return b;
    }
    // A block of no kind above (none with these extensions): its lines as a paragraph.
    b.kind = MarkdownBlockKind::paragraph;
    b.lines = own_lines(view, s);
    return b;
  }

  std::string_view text_;
  std::vector<std::string_view> lines_;
  std::vector<NodeSpan> spans_of_children_;  // a stack: each container's children's spans
};

struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct ParserFree {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};

// The most cells a table may have: GitHub's reading gives each row the header's count of cells,
// so that a wide header over many short lines would make millions (a header of 100 columns
// over 100,000 one-letter lines took 6 s and 100 MB to read).
constexpr std::size_t kMaxTableCells = 200'000;

// A delimiter row (after the prefixes of quotes and items around it): "|", "-", ":" and white
// space, holding a "|" and a "-"; its count of cells is its count of runs of "-".
std::size_t delimiter_row_cells(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
  // A list marker before it.
  if (i + 1 < line.size() && (line[i] == '-' || line[i] == '*' || line[i] == '+') && line[i + 1] == ' ') i += 2;
  std::size_t runs = 0;
  bool pipe = false;
  bool in_run = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '-') {
      if (!in_run) ++runs;
      in_run = true;
      continue;
    }
    in_run = false;
    if (c == '|') {
      pipe = true;
    } else if (c != ':' && c != ' ' && c != '\t') {
      return 0;
    }
  }
  return pipe ? runs : 0;
}

// The text as the reader is to read it: a NUL a space (CommonMark reads one as U+FFFD, three
// bytes for one, which would move every column after it), and the delimiter row of a table
// that could pass `kMaxTableCells` (its cells times the lines up to the next blank one) no
// delimiter row, so that the table is read as a paragraph and written as its text. Byte for
// byte as long as the text, so that every position stays; nothing when the text stands.
std::optional<std::string> text_to_read(std::string_view text) {
  std::optional<std::string> read;
  if (text.find('\0') != std::string_view::npos) {
    read.emplace(text);
    std::ranges::replace(*read, '\0', ' ');
  }
  const std::vector<std::string_view> lines = reader_lines(text);
  std::size_t lines_to_blank = 0;  // from this line up to the next blank one
  for (std::size_t k = lines.size(); k-- > 0;) {
    lines_to_blank = is_blank_view(lines[k]) ? 0 : lines_to_blank + 1;
    const std::size_t cells = delimiter_row_cells(lines[k]);
    if (cells == 0 || cells * lines_to_blank <= kMaxTableCells) continue;
    if (!read) read.emplace(text);
    const auto at = static_cast<std::size_t>(lines[k].data() - text.data());
    for (std::size_t i = at; i < at + lines[k].size(); ++i) {
      if ((*read)[i] == '-') (*read)[i] = '.';
    }
  }
  return read;
}

}  // namespace

MarkdownBlock read_markdown_blocks(std::string_view text) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  const std::optional<std::string> changed = text_to_read(text);
  const std::string_view read = changed ? std::string_view(*changed) : text;
  const std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_SOURCEPOS));
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table")) cmark_parser_attach_syntax_extension(parser.get(), table);
  cmark_parser_feed(parser.get(), read.data(), read.size());
  const std::unique_ptr<cmark_node, NodeFree> document(cmark_parser_finish(parser.get()));
  return Reader(text).run(document.get());
}

}  // namespace corvanel::notebook::latex
