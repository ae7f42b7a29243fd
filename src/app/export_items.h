#pragma once
// The renderable pieces of a session that the exports, the notebook and the knowledge base
// share, in message order.
//
// Interim form until the full exports land: learner texts and the teaching agent's text
// pieces (text blocks and send_to_user messages); figures and practice notes are not
// collected yet.
#include "store/session/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::app {

enum class ExportItemKind { learner, tutor, figure };

struct ExportItem {
  ExportItemKind kind;
  std::string text;
  std::optional<std::string> message_id;
  std::uint64_t offset = 0;  // byte offset in the message's display text (pieces joined by "\n\n")
};

std::vector<ExportItem> collect_export_items(const store::session::SessionRecord& record);

}  // namespace corvanel::app
