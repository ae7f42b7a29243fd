/*
 * Collects the text a session title is made from in one pass over the stored messages. The first
 * user message opens the collection, assistant messages after it add their pieces to one reply
 * string, and the next user message ends it. Both parts are cut when the result is built, and an
 * empty reply gives no result.
 */
#include "agents/titles.h"

#include "base/unicode.h"

namespace corvanel::agents {
namespace {

constexpr std::size_t kMaxMaterialChars = 2000;
constexpr const char* kToolTextKeys[] = {"question", "prompt", "message", "statement"};

void append_piece(std::string& out, std::string_view piece) {
  // Trimming is a test here: a piece that isn't blank is added with its own outer white space.
  if (base::trim(piece).empty()) return;
  if (!out.empty()) out += "\n\n";
  out += piece;
}

void append_reply_pieces(std::string& out, const store::session::AssistantMessage& message) {
  for (const store::session::Block& block : message.content) {
    if (const auto* text = std::get_if<store::session::TextBlock>(&block)) {
      append_piece(out, text->text);
    } else if (const auto* call = std::get_if<store::session::ToolCallBlock>(&block)) {
      if (!call->arguments.is_object()) continue;
      // A call holding several of these keys adds each text, in the order of the array and not of
      // the arguments.
      for (const char* key : kToolTextKeys) {
        const auto it = call->arguments.find(key);
        if (it != call->arguments.end() && it->is_string()) append_piece(out, it->get_ref<const std::string&>());
      }
    }
  }
}

std::string cut(std::string_view text) { return std::string(base::truncate_scalars(text, kMaxMaterialChars)); }

}  // namespace

std::optional<TitleMaterial> session_title_material(const store::session::SessionRecord& record) {
  const store::session::UserMessage* first = nullptr;
  std::string reply;
  for (const store::session::StoredMessage& message : record.messages) {
    if (const auto* user = std::get_if<store::session::UserMessage>(&message)) {
      if (first != nullptr) break;
      first = user;
    } else if (const auto* assistant = std::get_if<store::session::AssistantMessage>(&message)) {
      if (first != nullptr) append_reply_pieces(reply, *assistant);
    }
  }
  if (first == nullptr || reply.empty()) return std::nullopt;
  return TitleMaterial{cut(first->content), cut(reply)};
}

}  // namespace corvanel::agents
