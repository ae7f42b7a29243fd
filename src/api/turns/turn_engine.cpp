/*
 * Picks the model for a chat turn from the stored settings and the session's own, then opens an
 * engine for it. Each failure becomes an "unavailable" reply worded by the refusal module, so
 * callers get either a ready engine or an error they can return as it is.
 */
#include "api/turns/turn_engine.h"

#include "agents/refusal/refusal.h"
#include "agents/roles/role_model.h"
#include "api/state.h"
#include "base/log.h"

#include <utility>
#include <variant>

namespace corvanel::api::turns {

namespace {

using agents::refusal::ModelTier;
using agents::refusal::Refusal;

constexpr std::string_view kTurnEngineLog = "corvanel_api::turns";

ApiError refusal_reply(const Refusal& refusal) {
  return ApiError{ApiStatus::unavailable, agents::refusal::refusal_message(refusal)};
}

}  // namespace

std::expected<ResolvedEngine, ApiError> resolve_turn_engine(
    const AppState& state, const std::optional<store::session::SessionModelSettings>& model_settings,
    bool foreground) {
  // Loaded anew on each call, so a changed setting takes effect at the next resolution.
  const store::settings::SettingsView settings = load_settings(state);
  const agents::roles::RoleModelChoice choice = agents::roles::model_settings_json(settings, model_settings);
  if (const auto* missing = std::get_if<agents::roles::MissingTier>(&choice)) {
    return std::unexpected(refusal_reply(agents::refusal::ModelsNotConfigured{{missing->tier}}));
  }
  const auto& chosen = std::get<agents::roles::ChosenModel>(choice);
  // A failed open reads to the learner as the provider being unusable, whatever the cause.
  const ApiError key_missing =
      refusal_reply(agents::refusal::ProviderKeyMissing{chosen.model.provider, {ModelTier::strong}});
  // Checked before opening, so an unconfigured provider is refused without the warning that a
  // failed open logs below.
  if (!state.engines || !state.engines->provider_is_configured(chosen.model.provider)) {
    return std::unexpected(key_missing);
  }
  // The foreground flag only selects how the engine is opened; the model choice above is the same
  // for both.
  auto opened = foreground ? state.engines->open_engine(chosen.model)
                           : state.engines->open_background_engine(chosen.model);
  if (!opened) {
    // The reply does not carry the cause; the log keeps it for whoever looks into it.
    log::warn(kTurnEngineLog, "turn engine could not be opened model={} foreground={} error={}",
              agents::roles::format_model_ref(chosen.model), foreground, opened.error());
    return std::unexpected(key_missing);
  }
  // The engine is moved out of opened, which must not be read afterwards.
  return ResolvedEngine{chosen.model, static_cast<std::uint8_t>(ModelTier::strong), chosen.thinking_level,
                        std::move(*opened)};
}

}  // namespace corvanel::api::turns
