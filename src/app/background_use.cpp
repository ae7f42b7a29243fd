/*
 * Resolves the model choice from the saved settings and the chat's own, then checks the account
 * only when a "chatgpt-subscription" model was chosen. The overload that takes a chat id pins the
 * services, reads the settings from the chat's record and hands both to the other.
 */
#include "app/background_use.h"

#include "agents/roles/role_model.h"
#include "app/services.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "store/session/store.h"

#include <utility>
#include <variant>

namespace corvanel::app {

bool background_use_allowed(const Services& state,
                            const std::optional<store::session::SessionModelSettings>& chat_settings) {
  const auto choice = agents::roles::model_settings_json(load_settings(state), chat_settings);
  const auto* chosen = std::get_if<agents::roles::ChosenModel>(&choice);
  if (chosen == nullptr || chosen->model.provider != "chatgpt-subscription") return true;
  // The ChatGPT plan runs unattended only on a connected account that needs no new sign-in, and
  // with the learner's consent.
  if (!state.chatgpt) return false;
  // Readiness and consent are both judged on this one snapshot, so they describe the same moment
  // of the account.
  const auto snapshot = state.chatgpt->chatgpt_account_snapshot();
  return providers::chatgpt::chatgpt_account_ready(snapshot) && snapshot.background_consent;
}

bool background_use_allowed(const std::weak_ptr<const Services>& state, std::string_view chat_id) {
  // The strong reference keeps the services alive through the whole check.
  auto alive = state.lock();
  if (!alive) return false;
  std::optional<store::session::SessionModelSettings> chat_settings;
  if (auto loaded = alive->chats->load_session_tail(chat_id); loaded && *loaded) {
    chat_settings = std::move((*loaded)->settings);
  }
  return background_use_allowed(*alive, chat_settings);
}

}  // namespace corvanel::app
