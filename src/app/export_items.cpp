#include "app/export_items.h"

#include "base/unicode.h"

namespace corvanel::app {
namespace {

using namespace store::session;

// One display piece of an assistant message, and whether its text is stored in the message
// itself (a piece decoded from a JSON text argument counts for offsets but is not exported).
struct Piece {
  std::string text;
  bool stored_in_message;
};

std::optional<std::string> first_text_member(const Json& object) {
  for (const char* key : {"message", "text", "content"}) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::vector<Piece> display_pieces(const AssistantMessage& message) {
  std::vector<Piece> pieces;
  for (const Block& block : message.content) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      pieces.push_back({text->text, true});
      continue;
    }
    const auto* call = std::get_if<ToolCallBlock>(&block);
    if (call == nullptr || call->name != "send_to_user") continue;
    if (call->arguments.is_object()) {
      if (auto text = first_text_member(call->arguments)) pieces.push_back({std::move(*text), true});
    } else if (call->arguments.is_string()) {
      const Json decoded = Json::parse(call->arguments.get<std::string>(), nullptr, false);
      if (decoded.is_object()) {
        if (auto text = first_text_member(decoded)) pieces.push_back({std::move(*text), false});
      }
    }
  }
  return pieces;
}

bool reply_failed(const AssistantMessage& message) {
  return message.error_message.has_value() || message.stop_reason == "aborted" || message.stop_reason == "error";
}

}  // namespace

std::vector<ExportItem> collect_export_items(const SessionRecord& record) {
  std::vector<ExportItem> items;
  for (const StoredMessage& message : record.messages) {
    if (const auto* user = std::get_if<UserMessage>(&message)) {
      items.push_back({ExportItemKind::learner, user->content, user->id, 0});
      continue;
    }
    const auto* assistant = std::get_if<AssistantMessage>(&message);
    if (assistant == nullptr || reply_failed(*assistant)) continue;
    std::uint64_t offset = 0;
    for (Piece& piece : display_pieces(*assistant)) {
      const std::uint64_t length = piece.text.size();
      if (piece.stored_in_message && !base::trim(piece.text).empty()) {
        items.push_back({ExportItemKind::tutor, std::move(piece.text), assistant->id, offset});
      }
      offset += length + 2;
    }
  }
  return items;
}

}  // namespace corvanel::app
