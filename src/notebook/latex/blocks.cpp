#include "notebook/latex/blocks.h"

#include "base/unicode.h"
#include "notebook/latex/block_reader.h"
#include "notebook/latex/guard.h"
#include "notebook/latex/inline.h"
#include "notebook/latex/table.h"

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

// The longest heading set as one (see `kHeadingCommands`).
constexpr std::size_t kLongHeadingBytes = 400;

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
std::string escaped_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) out += '\n';
    out += latex_escape_text(line);
  }
  return out;
}

// The heading commands by level; TeX keeps a heading on one page, so one longer than a few
// lines would run past the page's foot, and the text after it with it: such a title is a
// paragraph in bold.
constexpr std::array<std::string_view, 6> kHeadingCommands = {"section",   "subsection",   "subsubsection",
                                                              "paragraph", "subparagraph", "subparagraph"};

bool opens_display(std::string_view line) {
  const std::string_view t = strip_leading(line);
  return t.starts_with("$$") || t.starts_with("\\[");
}

// Writes the blocks CommonMark reads as LaTeX, or (with `stretches`) only notes where the
// inline text it would convert stands in `text`.
class BlockWriter {
 public:
  BlockWriter(std::string_view text, std::vector<InlineStretch>* stretches) : text_(text), stretches_(stretches) {}

  // The blocks of a document, quote or item, each converted, in order.
  std::vector<std::string> blocks(const std::vector<MarkdownBlock>& children, const LatexNesting& nesting) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const MarkdownBlock& child = children[i];
      if (child.kind == MarkdownBlockKind::paragraph || child.kind == MarkdownBlockKind::html) {
        i = text_lines(children, i, nesting, out);
        continue;
      }
      std::string converted = block(child, nesting);
      if (!converted.empty() || child.kind == MarkdownBlockKind::code) out.push_back(std::move(converted));
    }
    return out;
  }

  static std::string joined(const std::vector<std::string>& blocks, std::string_view between) {
    std::string out;
    for (const std::string& b : blocks) {
      if (!out.empty()) out += between;
      out += b;
    }
    return out;
  }

 private:
  void note(std::string_view view, bool table) {
    if (stretches_ == nullptr || view.empty()) return;
    const auto start = static_cast<std::size_t>(view.data() - text_.data());
    if (view.data() < text_.data() || start + view.size() > text_.size()) return;
    stretches_->push_back({start, start + view.size(), table});
  }

  std::string inline_text(std::string_view text, InlinePlace place, const LatexNesting& nesting) {
    return stretches_ != nullptr ? std::string() : inline_markdown_to_latex(text, place, nesting.budget);
  }

  // The lines of the paragraph at `i` and of the blocks after it that a display it opens runs
  // into (a display's lines may hold blank lines, list markers or anything else: they are the
  // formula's up to its closer), as paragraphs and displays. Answers the last block it took.
  std::size_t text_lines(const std::vector<MarkdownBlock>& siblings, std::size_t i, const LatexNesting& nesting, std::vector<std::string>& out) {
    std::vector<std::string_view> lines = siblings[i].lines;
    std::vector<std::string> paragraph;
    const auto flush = [&] {
      if (stretches_ == nullptr) latex_paragraph_lines(paragraph, out, nesting.budget);
      paragraph.clear();
    };
    const auto text_line = [&](std::string_view line) {
      note(line, false);
      paragraph.emplace_back(line);
    };
    std::size_t k = 0;
    // Further lines of the display: the next sibling's, when this block's are used up.
    const auto more = [&] {
      while (k >= lines.size()) {
        if (i + 1 >= siblings.size()) return false;
        ++i;
        for (std::string_view line : sibling_lines(siblings[i])) lines.push_back(line);
      }
      return true;
    };
    while (k < lines.size()) {
      const std::string_view line = lines[k++];
      if (!opens_display(line)) {
        text_line(line);
        continue;
      }
      flush();
      const std::string_view t = strip_leading(line);
      const std::string_view closer = t.starts_with("$$") ? "$$" : "\\]";
      const std::string_view rest = t.substr(2);
      std::string math;
      std::string_view after;
      if (const auto close = rest.find(closer); close != std::string_view::npos) {
        math = rest.substr(0, close);
        after = rest.substr(close + 2);
      } else {
        math = rest;
        while (more()) {
          const std::string_view next = lines[k++];
          math += '\n';
          if (const auto close = next.find(closer); close != std::string_view::npos) {
            math += next.substr(0, close);
            after = next.substr(close + closer.size());
            break;
          }
          math += next;
        }
      }
      if (stretches_ == nullptr) out.push_back(display_math_to_latex(math, nesting.budget));
      // What follows the closer starts a paragraph: nothing is dropped.
      while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
      if (!base::trim(after).empty()) text_line(after);
    }
    flush();
    return i;
  }

  // A block's source lines, as a display running into it reads them.
  static std::vector<std::string_view> sibling_lines(const MarkdownBlock& b) {
    if (b.kind == MarkdownBlockKind::code) {
      std::vector<std::string_view> lines;
      std::string_view literal = b.literal;
      while (!literal.empty()) {
        const auto end = literal.find('\n');
        lines.push_back(literal.substr(0, end));
        literal = end == std::string_view::npos ? std::string_view{} : literal.substr(end + 1);
      }
      return lines;
    }
    if (!b.lines.empty() || b.children.empty()) return b.lines;
    std::vector<std::string_view> lines;
    for (const MarkdownBlock& child : b.children) {
      for (std::string_view line : sibling_lines(child)) lines.push_back(line);
    }
    return lines;
  }

  std::string block(const MarkdownBlock& b, const LatexNesting& nesting) {
    switch (b.kind) {
      case MarkdownBlockKind::heading: {
        std::string title;
        std::size_t bytes = 0;
        for (std::string_view line : b.lines) {
          note(line, false);
          if (!title.empty()) title += ' ';
          title += inline_text(base::trim(line), InlinePlace::text, nesting);
          bytes += line.size();
        }
        if (stretches_ != nullptr) return {};
        if (bytes > kLongHeadingBytes) return "\\par\\noindent\\textbf{" + title + "}\\par";
        return "\\" + std::string(kHeadingCommands[std::clamp(b.level, 1, 6) - 1]) + "*{" + title + "}";
      }
      case MarkdownBlockKind::thematic_break: return "\\par\\noindent\\rule{\\linewidth}{0.4pt}\\par";
      case MarkdownBlockKind::code: {
        if (stretches_ != nullptr) return {};
        std::string code;
        std::string_view literal = b.literal;
        if (literal.ends_with('\n')) literal.remove_suffix(1);
        bool first = true;
        while (!first || !literal.empty()) {
          const auto end = literal.find('\n');
          if (!first) code += '\n';
          code += code_line(literal.substr(0, end), nesting.environments);
          first = false;
          if (end == std::string_view::npos) break;
          literal.remove_prefix(end + 1);
        }
        return "\\begin{alltt}\n" + code + "\n\\end{alltt}";
      }
      case MarkdownBlockKind::table: return table(b, nesting);
      case MarkdownBlockKind::quote: return quote(b, nesting);
      case MarkdownBlockKind::list: return list(b, nesting);
      case MarkdownBlockKind::deep: return stretches_ != nullptr ? std::string() : escaped_lines(b.lines);
      default: return {};
    }
  }

  std::string table(const MarkdownBlock& b, const LatexNesting& nesting) {
    std::vector<std::vector<std::string>> rows;
    for (const MarkdownBlock& row : b.children) {
      if (row.lines.empty()) continue;
      note(row.lines.front(), true);
      rows.push_back(split_markdown_table_row(row.lines.front()));
    }
    if (stretches_ != nullptr || rows.empty()) return {};
    return markdown_table_to_latex(rows, nesting.budget);
  }

  std::string quote(const MarkdownBlock& b, const LatexNesting& nesting) {
    if (nesting.depth + 1 >= kMaxInlineDepth) return stretches_ != nullptr ? std::string() : escaped_lines(b.lines);
    LatexNesting inner = nesting;
    ++inner.depth;
    if (nesting.environments >= kMaxListEnvironments) {
      // Too deep for another environment: the quote's blocks stand in the enclosing one.
      return joined(blocks(b.children, inner), "\n\n");
    }
    ++inner.environments;
    const std::string converted = joined(blocks(b.children, inner), "\n\n");
    if (stretches_ != nullptr) return {};
    return "\\begin{quote}\n" + converted + "\n\\end{quote}";
  }

  std::string list(const MarkdownBlock& b, const LatexNesting& nesting) {
    if (nesting.depth + 1 >= kMaxInlineDepth) return stretches_ != nullptr ? std::string() : escaped_lines(b.lines);
    LatexNesting inner = nesting;
    ++inner.depth;
    const bool opens = nesting.environments < kMaxListEnvironments && (b.ordered ? nesting.enumerate : nesting.itemize) < kMaxListsOfOneKind;
    if (opens) {
      ++inner.environments;
      ++(b.ordered ? inner.enumerate : inner.itemize);
    }
    const std::string environment = b.ordered ? "enumerate" : "itemize";
    std::string out;
    if (opens) {
      out = "\\begin{" + environment + "}\n";
      // The counter stands one before the first item's number.
      if (b.ordered && b.start != 1) {
        static constexpr std::array<std::string_view, 4> kCounters = {"enumi", "enumii", "enumiii", "enumiv"};
        out += "\\setcounter{" + std::string(kCounters[std::clamp(inner.enumerate, 1, 4) - 1]) + "}{" + std::to_string(b.start - 1) + "}\n";
      }
    }
    for (const MarkdownBlock& item : b.children) {
      std::vector<std::string> parts = blocks(item.children, inner);
      // A loose item's blocks are paragraphs apart; a tight one's follow line by line.
      std::string content = joined(parts, b.tight ? "\n" : "\n\n");
      const bool text_first = !item.children.empty() && (item.children.front().kind == MarkdownBlockKind::paragraph ||
                                                         item.children.front().kind == MarkdownBlockKind::html);
      // An item that opens with another block starts it on a line of its own.
      out += text_first ? "\\item " + guard_leading_bracket(std::move(content)) + "\n"
                        : "\\item" + std::string(content.empty() ? "" : "\n") + content + "\n";
    }
    if (stretches_ != nullptr) return {};
    if (opens) {
      out += "\\end{" + environment + "}";
    } else if (out.ends_with('\n')) {
      out.pop_back();  // flattened: the items stand in the enclosing list
    }
    return out;
  }

  std::string_view text_;
  std::vector<InlineStretch>* stretches_;
};

}  // namespace

std::string markdown_blocks_to_latex(std::string_view text) { return markdown_blocks_to_latex(text, LatexNesting{}); }

std::string markdown_blocks_to_latex(std::string_view text, const LatexNesting& nesting) {
  const MarkdownBlock document = read_markdown_blocks(text);
  BlockWriter writer(text, nullptr);
  return BlockWriter::joined(writer.blocks(document.children, nesting), "\n\n");
}

std::vector<InlineStretch> markdown_inline_stretches(std::string_view text) {
  const MarkdownBlock document = read_markdown_blocks(text);
  std::vector<InlineStretch> stretches;
  BlockWriter writer(text, &stretches);
  writer.blocks(document.children, LatexNesting{});
  return stretches;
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
