#include "notebook/annotations.h"

#include "base/unicode.h"
#include "notebook/latex/blocks.h"
#include "notebook/latex/inline.h"
#include "store/session/annotation_anchor.h"

#include <algorithm>
#include <array>

namespace corvanel::notebook {
namespace {

using store::session::Annotation;
using store::session::AnnotationKind;

constexpr std::size_t kBookmarkTextLimit = 120;

std::string bookmark_text(const store::session::SessionRecord& record, const Annotation& bookmark) {
  if (!bookmark.anchor.quote.empty()) return latex::collapse_whitespace(bookmark.anchor.quote);
  const auto message = store::session::message_text_by_id(record, bookmark.anchor.message_id);
  if (!message) return {};
  std::string text = latex::collapse_whitespace(*message);
  if (base::count_scalars(text) <= kBookmarkTextLimit) return text;
  std::string cut(base::trim_end(base::truncate_scalars(text, kBookmarkTextLimit)));
  return cut + "\xE2\x80\xA6";
}

struct AtomicRun {
  std::size_t start, end;
};

struct PlacementLine {
  std::size_t start, end;  // content range: the inline text the block converter reads there
  bool table;              // a table row, its cells between its "|"
};

// The stretches the LaTeX block converter reads as inline text, from its own reading of the
// blocks: a quote's prefix, a list marker, a fence, a display and a table's delimiter row are
// never in one, at any depth of quotes and lists.
std::vector<PlacementLine> content_lines(std::string_view text) {
  std::vector<PlacementLine> lines;
  for (const latex::InlineStretch& s : latex::markdown_inline_stretches(text)) lines.push_back({s.start, s.end, s.table});
  std::ranges::sort(lines, {}, &PlacementLine::start);
  return lines;
}

std::size_t content_start(std::string_view, const PlacementLine& line) { return line.start; }

void push_trimmed(std::vector<HighlightSpan>& pieces, std::string_view text, std::size_t from, std::size_t to, HighlightColor color) {
  while (from < to && base::is_white_space(static_cast<unsigned char>(text[from]))) ++from;
  while (to > from && base::is_white_space(static_cast<unsigned char>(text[to - 1]))) --to;
  if (from < to) pieces.push_back({from, to, color});
}

}  // namespace

ExportAnnotations collect_export_annotations(const store::session::SessionRecord& record) {
  ExportAnnotations result;
  for (const Annotation& annotation : record.annotations.items) {
    if (annotation.kind == AnnotationKind::bookmark) {
      result.bookmarks.push_back({&annotation, bookmark_text(record, annotation)});
      continue;
    }
    const auto resolved = store::session::resolve_annotation_anchor(record, annotation.anchor);
    if (!resolved || resolved->start >= resolved->end || !annotation.color) {
      result.moved.push_back(&annotation);
      continue;
    }
    result.spans[annotation.anchor.message_id].push_back({resolved->start, resolved->end, *annotation.color});
    if (annotation.note) result.notes.push_back(&annotation);
  }
  return result;
}

namespace {

// A "|" that parts two cells: not one escaped as "\\|", which the cell holds.
bool is_cell_pipe(std::string_view markdown, std::size_t at) {
  return markdown[at] == '|' && !(at > 0 && markdown[at - 1] == '\\');
}

bool is_table_line(std::string_view, const PlacementLine& line) { return line.table; }

// The stretches of `markdown` that the inline converter reads on their own, in order: each
// content line's text after its block prefix, or each cell of a table row.
template <typename Visit>
void for_each_inline_stretch(std::string_view markdown, const std::vector<PlacementLine>& lines, Visit&& visit) {
  for (const PlacementLine& line : lines) {
    const std::size_t from = content_start(markdown, line);
    if (from >= line.end) continue;
    if (!is_table_line(markdown, line)) {
      visit(from, line.end);
      continue;
    }
    std::size_t cell = from;
    for (std::size_t k = from; k <= line.end; ++k) {
      if (k == line.end || is_cell_pipe(markdown, k)) {
        if (k > cell) visit(cell, k);
        cell = k + 1;
      }
    }
  }
}

// Each construct the converter reads as one unit, in the stretch it reads it in: no unit runs
// across a line end or a cell, and an emphasis reads as the converter reads it.
std::vector<AtomicRun> inline_units(std::string_view markdown, const std::vector<PlacementLine>& lines) {
  std::vector<AtomicRun> runs;
  for_each_inline_stretch(markdown, lines, [&](std::size_t from, std::size_t to) {
    const std::string_view stretch = markdown.substr(from, to - from);
    for (const auto& [start, end] : latex::inline_markdown_units(stretch)) runs.push_back({from + start, from + end});
  });
  return runs;
}

// Characters whose meaning depends on their neighbour: between two of them (or after a
// backslash) a mark would part "**", "~~", "$$", "](", "![" or an escape.
bool is_delimiter_char(char c) { return std::string_view("*_~$`[]()!<>\\").find(c) != std::string_view::npos; }

bool is_parting_edge(std::string_view markdown, std::size_t at) {
  if (at == 0 || at >= markdown.size()) return false;
  return markdown[at - 1] == '\\' || (is_delimiter_char(markdown[at - 1]) && is_delimiter_char(markdown[at]));
}

}  // namespace

std::vector<HighlightSpan> place_highlights_in_markdown(std::string_view markdown, const std::vector<HighlightSpan>& spans) {
  if (spans.empty()) return {};
  const std::vector<PlacementLine> lines = content_lines(markdown);
  const std::vector<AtomicRun> runs = inline_units(markdown, lines);

  std::vector<HighlightSpan> widened = spans;
  for (HighlightSpan& span : widened) {
    span.end = std::min<std::uint64_t>(span.end, markdown.size());
    // Runs are disjoint and ascending: widening until nothing changes reaches the runs at both
    // ends, however many a widened span comes to touch; an edge that would part two delimiter
    // characters moves outwards too.
    for (bool changed = true; changed;) {
      changed = false;
      auto first = std::ranges::lower_bound(runs, span.start, {}, [](const AtomicRun& r) { return r.end; });
      for (auto run = first == runs.begin() ? first : std::prev(first); run != runs.end() && run->start < span.end; ++run) {
        if (run->end <= span.start) continue;
        if (run->start < span.start || run->end > span.end) {
          span.start = std::min<std::uint64_t>(span.start, run->start);
          span.end = std::max<std::uint64_t>(span.end, run->end);
          changed = true;
        }
      }
      if (span.start < span.end && is_parting_edge(markdown, span.start)) {
        --span.start;
        changed = true;
      }
      if (span.start < span.end && is_parting_edge(markdown, span.end)) {
        ++span.end;
        changed = true;
      }
    }
  }
  // Each widened span with the bytes the learner gave it.
  struct Widened {
    HighlightSpan span;
    std::uint64_t given_start;
    std::uint64_t given_end;
  };
  std::vector<Widened> ordered;
  ordered.reserve(widened.size());
  for (std::size_t k = 0; k < widened.size(); ++k) ordered.push_back({widened[k], spans[k].start, spans[k].end});
  std::ranges::stable_sort(ordered, {}, [](const Widened& entry) { return entry.span.start; });
  std::vector<HighlightSpan> merged;
  std::uint64_t given_end = 0;  // the furthest end the learner gave a span merged so far
  for (const Widened& entry : ordered) {
    const HighlightSpan& span = entry.span;
    if (!merged.empty() && span.start < merged.back().end) {
      // Highlights of two colours that only met, widened over one code span or link between
      // them, keep their colours: the later one starts where the earlier ends.
      if (span.color != merged.back().color && entry.given_start >= given_end) {
        if (span.end > merged.back().end) merged.push_back({merged.back().end, span.end, span.color});
      } else {
        merged.back().end = std::max(merged.back().end, span.end);
      }
    } else {
      merged.push_back(span);
    }
    given_end = std::max(given_end, entry.given_end);
  }

  std::vector<HighlightSpan> pieces;
  for (const HighlightSpan& span : merged) {
    auto line = std::ranges::lower_bound(lines, span.start + 1, {}, [](const PlacementLine& l) { return l.end; });
    for (; line != lines.end() && line->start < span.end; ++line) {
      if (line->end <= span.start) continue;
      const std::size_t from = std::max<std::size_t>(span.start, content_start(markdown, *line));
      const std::size_t to = std::min<std::size_t>(span.end, line->end);
      if (from >= to) continue;
      if (!is_table_line(markdown, *line)) {
        push_trimmed(pieces, markdown, from, to, span.color);
        continue;
      }
      std::size_t cell = from;
      for (std::size_t k = from; k <= to; ++k) {
        if (k == to || is_cell_pipe(markdown, k)) {
          push_trimmed(pieces, markdown, cell, k, span.color);
          cell = k + 1;
        }
      }
    }
  }
  return pieces;
}

}  // namespace corvanel::notebook
