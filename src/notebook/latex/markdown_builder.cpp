/*
 * Gathers running text into paragraphs, collapses its white space outside code spans, and keeps
 * finished paragraphs and ready-made blocks in the order they came. Text collects in `pending`
 * until a blank line or a ready-made block ends the paragraph. A paragraph still pending after the
 * last text reaches `blocks` only through one more flush_paragraph.
 */
#include "notebook/latex/markdown_builder.h"

#include "base/unicode.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace corvanel::notebook::latex {

namespace {

struct TickRun {
  std::size_t at;
  std::size_t length;
};

// The runs of backticks in `text`, in order.
std::vector<TickRun> tick_runs(std::string_view text) {
  std::vector<TickRun> runs;
  for (std::size_t at = text.find('`'); at != std::string_view::npos; at = text.find('`', at)) {
    // A run that reaches the end of the text gives npos, which std::min turns into the text's
    // size.
    const std::size_t end = std::min(text.find_first_not_of('`', at), text.size());
    runs.push_back({at, end - at});
    at = end;
  }
  return runs;
}

// `space` carries a gap still owed from one call to the next, so white space on either side of a
// code span is written once. Leading white space owes nothing, and a trailing gap is never paid.
void append_words(std::string& joined, std::string_view text, bool& space) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t c = base::next_scalar(text, next);
    if (base::is_white_space(c)) {
      space = !joined.empty();
    } else {
      if (space) joined += ' ';
      space = false;
      joined.append(text.substr(i, next - i));
    }
    i = next;
  }
}

}  // namespace

void flush_paragraph(MarkdownBuilder& builder) {
  // White space is collapsed outside code spans; a code span (a backtick run to the next run of
  // its length, as Markdown reads it) keeps its spaces as typed.
  const std::string_view text = builder.pending;
  const std::vector<TickRun> runs = tick_runs(text);
  // For each length, the runs of that length in order, and how far the walk has passed them.
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_length;
  for (std::size_t k = 0; k < runs.size(); ++k) by_length[runs[k].length].push_back(k);
  std::unordered_map<std::size_t, std::size_t> passed;
  std::string joined;
  bool space = false;
  std::size_t copied = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const TickRun run = runs[k];
    if (run.at < copied) continue;
    const std::vector<std::size_t>& same = by_length[run.length];
    // `k` only grows, so this position never moves back and the search for closing runs stays
    // linear. In "`a``b`" the runs have lengths 1, 2, 1: the first closes at the third, and the
    // middle one is copied as content.
    std::size_t& next = passed[run.length];
    while (next < same.size() && same[next] <= k) ++next;
    if (next == same.size()) continue;  // closes nothing: text
    const TickRun close = runs[same[next]];
    append_words(joined, text.substr(copied, run.at - copied), space);
    if (space) joined += ' ';
    space = false;
    joined.append(text.substr(run.at, close.at + close.length - run.at));
    copied = close.at + close.length;
    k = same[next];
  }
  append_words(joined, text.substr(copied), space);
  // `text` is a view of `pending`, so this must wait until the last piece is copied.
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
    // An empty last piece only means that the text ended in a line break, so it breaks no
    // paragraph by itself.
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
