#pragma once
// The Markdown output of the LaTeX import: running text gathered into the paragraph being
// built, reflowed onto one line when it ends, and the finished blocks in order. Its owner joins
// the blocks (a document with "\n\n" and a final "\n", a fragment with one space).
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook::latex {

struct MarkdownBuilder {
  std::vector<std::string> blocks;  // never blank
  std::string pending;              // the paragraph being built
};

// Ends the paragraph: its words (split at Unicode white space) joined by single spaces become a
// block unless there are none; `pending` is emptied. A code span keeps its spaces as they are
// (a backtick run to the next run of its length).
void flush_paragraph(MarkdownBuilder& builder);
// Ends the paragraph, then appends the block unchanged unless it is blank.
void push_block(MarkdownBuilder& builder, std::string block);
// Adds text to the paragraph: the first line continues it, a single line break becomes a space
// and a blank line ends the paragraph before the next line.
void push_text_lines(MarkdownBuilder& builder, std::string_view text);

}  // namespace corvanel::notebook::latex
