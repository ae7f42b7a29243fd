#pragma once
// Finding an annotation's passage again in its message. An anchor keeps the quoted text, some
// text around it and its UTF-16 offsets in the message's anchorable text; when the message has
// changed since, the quote is looked up again and its surroundings pick the best occurrence.
//
//   message_text_by_id(record, "m1")       -> the anchorable text of message m1, if it has one
//   locate_anchor("😀x", {quote "x", 1, 3}) -> (2, 3): the offsets no longer fit, found again
//   resolve_annotation_anchor(record, a)   -> the text with the passage as byte offsets
#include "store/session/annotations.h"
#include "store/session/record.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::store::session {

// What of a message an annotation can sit on: a learner message's text; a reply's text blocks
// and the text of its send_to_user calls (possibly none); an open response's written answer.
// None for every other message.
std::optional<std::vector<std::string>> message_text_pieces(const StoredMessage& message);

// The pieces of the first message with this id, joined by a blank line; none when no message
// has the id or the first that has it has no anchorable text.
std::optional<std::string> message_text_by_id(const SessionRecord& record, std::string_view message_id);

// The anchor's passage in `text` as [start, end) in UTF-16 code units: the stored offsets when
// they still frame the quote, else the occurrence whose surroundings match the anchor's prefix
// and suffix best (ties: nearest to the stored start, then the earlier). None when the quote
// does not occur. An empty quote is (0, 0).
std::optional<std::pair<std::size_t, std::size_t>> locate_anchor(std::string_view text, const AnnotationAnchor& anchor);

struct ResolvedAnchor {
  std::string text;  // the message's anchorable text
  std::size_t start = 0;  // byte offsets of the passage in `text`
  std::size_t end = 0;
};

// None when the message is gone, the passage is no longer in it or its offsets fall inside a
// character.
std::optional<ResolvedAnchor> resolve_annotation_anchor(const SessionRecord& record, const AnnotationAnchor& anchor);

}  // namespace corvanel::store::session
