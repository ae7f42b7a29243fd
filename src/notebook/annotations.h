#pragma once
// The learner's highlights and bookmarks as the session exports print them: sorted into notes,
// moved passages, bookmarks and the highlighted byte ranges of each message; where highlight
// marks may go in one piece of Markdown without cutting through a construct; and whitespace
// collapsing for quotes, notes and labels. Pure; none fails.
#include "store/session/annotations.h"
#include "store/session/record.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::notebook {

using store::session::HighlightColor;

// A highlighted byte range [start, end) of a UTF-8 text, on character boundaries.
struct HighlightSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  HighlightColor color = HighlightColor::key;
  bool operator==(const HighlightSpan&) const = default;
};

struct ExportBookmark {
  const store::session::Annotation* annotation;
  std::string text;  // the collapsed quote, or the start of the whole message
};

// In the order of the session's annotations; the entries point into the record.
struct ExportAnnotations {
  std::vector<const store::session::Annotation*> notes;  // placed highlights with a note
  std::vector<const store::session::Annotation*> moved;  // highlights that cannot be placed
  std::vector<ExportBookmark> bookmarks;
  // Message id -> its highlights, byte offsets into the message's display text.
  std::unordered_map<std::string, std::vector<HighlightSpan>> spans;
};

ExportAnnotations collect_export_annotations(const store::session::SessionRecord& record);

// The pieces of `markdown` to mark for `spans` (offsets within the text): each span widened
// over every construct the inline converter reads as one unit in the line or table cell it
// stands in (formulas, unit or chemistry calls, code spans, emphasis runs as Markdown's flanking
// rules read them, links, escapes) and off a place between two delimiter characters, overlapping
// spans merged (the first one's colour wins; two of different colours that overlap only once
// widened keep theirs, the later starting where the earlier ends), then cut to the content of
// each line it covers, never on fence, display-math, thematic-break or table-delimiter lines,
// block prefixes or table pipes. Ascending, disjoint.
std::vector<HighlightSpan> place_highlights_in_markdown(std::string_view markdown, const std::vector<HighlightSpan>& spans);

}  // namespace corvanel::notebook
