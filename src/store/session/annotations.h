#pragma once
// The learner's highlights and bookmarks on a chat's transcript, kept in the session record's
// "annotations" list. JSON keys in order: id, kind, color (null for a bookmark), anchor, note,
// label (each null when none), createdAt; the anchor's: messageId, quote, prefix, suffix,
// start, end (UTF-16 offsets).
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store::session {

enum class AnnotationKind { highlight, bookmark };
enum class HighlightColor { key, exam, confusing };

struct AnnotationAnchor {
  std::string message_id;
  std::string quote;
  std::string prefix;
  std::string suffix;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct Annotation {
  std::string id;
  AnnotationKind kind = AnnotationKind::bookmark;
  std::optional<HighlightColor> color;  // highlights only
  AnnotationAnchor anchor;
  std::optional<std::string> note;
  std::optional<std::string> label;
  std::string created_at;
};

// "key", "exam" or "confusing".
std::string_view highlight_color_name(HighlightColor color);

Json annotation_to_json(const Annotation& annotation);
// None unless the id and the anchor's message id are non-blank texts and the kind is
// "bookmark", or "highlight" with one of the three colours.
std::optional<Annotation> read_annotation(const Json& value);

}  // namespace corvanel::store::session
