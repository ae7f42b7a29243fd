#include "shell/desktop/updates.h"

#include "providers/connections/release_manifest.h"

namespace corvanel::shell::desktop {
namespace {

// The version with its leading lower-case "v"s dropped and nothing else trimmed; none when
// it does not read as a semantic version.
std::optional<providers::connections::SemVer> strict_release_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.find_first_of("\t\r\n") != std::string_view::npos)
    return std::nullopt;
  return providers::connections::parse_release_version(text);
}

}  // namespace

Json rebase_update_check(Json reply, std::string_view own) {
  if (!reply.is_object()) reply = Json::object();
  const Json* latest = find_member(reply, "latest");
  const auto latest_version = strict_release_version(latest && latest->is_string() ? latest->get<std::string>() : "");
  const auto own_version = strict_release_version(own);
  const bool newer = latest_version && own_version &&
                     providers::connections::compare_versions(*latest_version, *own_version) > 0;
  reply["current"] = std::string(own);
  reply["updateAvailable"] = newer;
  return reply;
}

std::string update_offer(const Json& reply) {
  const Json* available = reply.is_object() ? find_member(reply, "updateAvailable") : nullptr;
  if (available == nullptr || !available->is_boolean() || !available->get<bool>()) return "current";
  return "manual";
}

bool any_turn_running(const Json& chats) {
  const Json* list = chats.is_object() ? find_member(chats, "chats") : nullptr;
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& chat : *list) {
    const Json* busy = chat.is_object() ? find_member(chat, "busy") : nullptr;
    if (busy && busy->is_boolean() && busy->get<bool>()) return true;
  }
  return false;
}

}  // namespace corvanel::shell::desktop
