#pragma once
// The block layer of the LaTeX export: one message's Markdown as CommonMark reads its blocks
// (`read_markdown_blocks`: block quotes, lists, fenced code, headings, thematic breaks, pipe
// tables, paragraphs and their nesting) as LaTeX, with display math ("$$...$$", "\[...\]") at
// the start of a paragraph's line, its inline content through `inline_markdown_to_latex`. Pure;
// none fails.
//
// Bounds: LaTeX stops at lists nested past four levels of one kind or six of quotes and lists
// together, so deeper levels are flattened into the innermost one that can open; quotes and
// lists deeper than `kMaxInlineDepth` come out as escaped text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook::latex {

class LatexBudget;

std::string markdown_blocks_to_latex(std::string_view text);

// The environments open around a converted text, and the budget of the document its formulas
// are drawn from (none: each formula is bounded alone).
struct LatexNesting {
  int depth = 0;        // quotes and lists converted around it, opened or flattened
  int environments = 0; // quote, itemize and enumerate environments open
  int itemize = 0;
  int enumerate = 0;
  LatexBudget* budget = nullptr;
};

std::string markdown_blocks_to_latex(std::string_view text, const LatexNesting& nesting);
// Where the inline text that `markdown_blocks_to_latex` converts stands in `text`: each
// paragraph line outside a display, each heading line, each table row (`table`: its cells
// between the "|" not escaped as "\\|"). In order; what a highlight may mark.
struct InlineStretch {
  std::size_t start = 0, end = 0;
  bool table = false;
};
std::vector<InlineStretch> markdown_inline_stretches(std::string_view text);

std::vector<std::string> split_markdown_table_row(std::string_view row);

// The text between a display-math block's delimiters as LaTeX (its blank lines dropped: a
// paragraph cannot end inside math).
std::string display_math_to_latex(std::string_view math, LatexBudget* budget = nullptr);
// The block that shows math source in typewriter type.
std::string math_source_block(std::string_view source);

}  // namespace corvanel::notebook::latex
