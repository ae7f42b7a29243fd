#include "kb/annotation_row.h"

namespace corvanel::kb {

std::optional<KbAnnotation> kb_annotation_row(const MessageIndex& messages, const store::session::Annotation& annotation) {
  const auto found = messages.find(annotation.anchor.message_id);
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

Json kb_annotation_to_json(const KbAnnotation& row) {
  Json out = Json::object();
  out["messageIndex"] = row.message_index;
  out["messageId"] = row.message_id;
  if (row.kind) out["kind"] = *row.kind;
  out["quote"] = row.quote;
  if (row.label) out["label"] = *row.label;
  if (row.note) out["note"] = *row.note;
  return out;
}

}  // namespace corvanel::kb
