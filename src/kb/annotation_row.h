#pragma once
// The knowledge base's row for one highlight or bookmark of a session, as its session read
// lists them: {"messageIndex", "messageId", "kind"?, "quote", "label"?, "note"?}. `kind` is
// the highlight's colour; a bookmark has none.
#include "base/json.h"
#include "store/session/annotations.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvanel::kb {

struct KbAnnotation {
  std::uint64_t message_index = 0;
  std::string message_id;
  std::optional<std::string> kind;  // "key", "exam" or "confusing"
  std::string quote;
  std::optional<std::string> label;
  std::optional<std::string> note;

  template <class V>
  void fields(V& v) {
    v("messageIndex", message_index);
    v("messageId", message_id);
    v("kind", kind);
    v("quote", quote);
    v("label", label);
    v("note", note);
  }
};

// A session's dialogue as the knowledge base returns it: message id to its position from 0.
using MessageIndex = std::unordered_map<std::string, std::uint64_t>;

// The row for `annotation`; none when its message is not in the index.
std::optional<KbAnnotation> kb_annotation_row(const MessageIndex& messages, const store::session::Annotation& annotation);

Json kb_annotation_to_json(const KbAnnotation& row);

}  // namespace corvanel::kb
