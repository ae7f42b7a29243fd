#include "notebook/latex/markdown_builder.h"

#include "base/unicode.h"

namespace corvanel::notebook::latex {

void flush_paragraph(MarkdownBuilder& builder) {
  std::string joined;
  for (const std::string_view word : base::split_white_space(builder.pending)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  builder.pending.clear();
  if (!joined.empty()) builder.blocks.push_back(std::move(joined));
}

void push_block(MarkdownBuilder& builder, std::string block) {
  flush_paragraph(builder);
  if (!base::trim(block).empty()) builder.blocks.push_back(std::move(block));
}

void push_text_lines(MarkdownBuilder& builder, std::string_view text) {
  std::size_t line_end = text.find('\n');
  builder.pending += text.substr(0, line_end);
  bool paragraph_break = false;
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 1;
    line_end = text.find('\n', start);
    const std::string_view piece = text.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const bool last = line_end == std::string_view::npos;
    if (!last && base::trim(piece).empty()) {
      paragraph_break = true;
      continue;
    }
    if (paragraph_break) {
      flush_paragraph(builder);
      paragraph_break = false;
    } else {
      builder.pending += ' ';
    }
    builder.pending += piece;
  }
}

}  // namespace corvanel::notebook::latex
