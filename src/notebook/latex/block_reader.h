#pragma once
// The block structure of one message's Markdown as CommonMark reads it (with GitHub's pipe
// tables), the chat's own reading: block quotes, lists and their items, fenced and indented code,
// headings, thematic breaks, HTML blocks and paragraphs, each with the source lines it holds.
// The lines are views into the text read, with the prefixes of the quotes and items around them
// taken off, so that the writer converts each leaf's own bytes (its LaTeX, formulas and
// highlight marks as typed) and a highlight's offsets find the same text. Pure; none fails.
//
// Bounds: quotes and lists nested deeper than `kMaxBlockDepth` are one `deep` block holding
// their lines; no text of the message is left out (lines CommonMark reads as no block, such
// as link reference definitions, are a paragraph of their own).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook::latex {

inline constexpr int kMaxBlockDepth = 64;

enum class MarkdownBlockKind {
  document,
  paragraph,       // `lines`: its lines (the first from where its text starts)
  heading,         // `lines`: its title's lines; `level`
  thematic_break,
  code,            // `literal`: its lines as CommonMark gives them, each ending in "\n"
  html,            // `lines`, written as text
  quote,
  list,            // `ordered`, `start`, `tight`; children are items
  item,
  table,           // children are rows
  table_row,       // `lines`: its one line; `header`
  deep,            // `lines`: the source of a quote or list past the depth bound
};

struct MarkdownBlock {
  MarkdownBlockKind kind = MarkdownBlockKind::document;
  std::vector<std::string_view> lines;
  std::string literal;
  int level = 0;
  bool ordered = false;
  long start = 1;
  bool tight = true;
  bool header = false;
  std::vector<MarkdownBlock> children;
};

// The views in the answer point into `text`, which must outlive it.
MarkdownBlock read_markdown_blocks(std::string_view text);

}  // namespace corvanel::notebook::latex
