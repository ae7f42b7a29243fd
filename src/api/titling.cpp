/*
 * Decides whether a chat may be titled now and marks it in a mutex-guarded set, so that two
 * triggers cannot both claim it; finish takes the mark away again.
 */
#include "api/titling.h"

namespace corvanel::api {

bool TitlingInFlight::try_begin(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  // The insertion is both test and claim under one lock: second is false when the chat was already
  // there.
  return chats_.emplace(chat_id).second;
}

void TitlingInFlight::finish(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  if (const auto it = chats_.find(chat_id); it != chats_.end()) chats_.erase(it);
}

std::optional<agents::TitleMaterial> claim_session_titling(bool titling_enabled,
                                                           const store::session::ChatStore& chats,
                                                           TitlingInFlight& in_flight, std::string_view chat_id) {
  if (!titling_enabled) return std::nullopt;
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded) return std::nullopt;
  const store::session::SessionRecord& record = **loaded;
  if (record.title_source != store::session::TitleSource::prompt) return std::nullopt;
  auto material = agents::session_title_material(record);
  // Claimed last, so no refusal above leaves a mark behind.
  if (!material || !in_flight.try_begin(chat_id)) return std::nullopt;
  return material;
}

}  // namespace corvanel::api
