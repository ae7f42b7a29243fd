#include "api/store_hooks.h"

namespace corvanel::api {

std::optional<std::string> lookup_session_title(const store::session::ChatStore& chats, std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded) return std::nullopt;
  return std::move((*loaded)->title);
}

std::optional<std::string> lookup_session_discipline(const store::session::ChatStore& chats,
                                                     std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded || !(*loaded)->subject) return std::nullopt;
  return std::move((*loaded)->subject->discipline);
}

}  // namespace corvanel::api
