/*
 * Turns a stored annotation into a knowledge-base row by looking up its message's position, and
 * turns that row into JSON through the row's own field list.
 */
#include "kb/annotation_row.h"

#include "base/json_record.h"

namespace corvanel::kb {

std::optional<KbAnnotation> kb_annotation_row(const MessageIndex& messages, const store::session::Annotation& annotation) {
  const auto found = messages.find(annotation.anchor.message_id);
  // Position 0 is a real first message, so an unknown message gives no row instead of one at the
  // default index.
  if (found == messages.end()) return std::nullopt;
  KbAnnotation row;
  row.message_index = found->second;
  row.message_id = annotation.anchor.message_id;
  if (annotation.color) row.kind = std::string(store::session::highlight_color_name(*annotation.color));
  row.quote = annotation.anchor.quote;
  row.label = annotation.label;
  row.note = annotation.note;
  return row;
}

Json kb_annotation_to_json(const KbAnnotation& row) { return base::to_json_value(row); }

}  // namespace corvanel::kb
