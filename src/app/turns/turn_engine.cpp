#include "app/turns/turn_engine.h"

#include "agents/refusal/refusal.h"
#include "agents/roles/role_model.h"
#include "app/services.h"
#include "base/log.h"
#include "engine/engine_source.h"

#include <utility>
#include <variant>

namespace corvanel::app::turns {

namespace {

using agents::refusal::ModelTier;

constexpr std::string_view kTurnEngineLog = "corvanel_api::turns";

// The learner-facing refusal, with the members the page branches on ("provider", "slots",
// "missing") after its code.
Refusal engine_refusal(const agents::refusal::Refusal& refusal) {
  Refusal refused = refuse(RefusalKind::unavailable, agents::refusal::refusal_code(refusal),
                           agents::refusal::refusal_text(refusal));
  const Json message = agents::refusal::refusal_message(refusal);
  for (const auto& [key, value] : message.items()) {
    if (key != "error" && key != "code") refused.extra[key] = value;
  }
  return refused;
}

}  // namespace

std::expected<ResolvedEngine, Refusal> resolve_turn_engine(
    const Services& state, const std::optional<store::session::SessionModelSettings>& model_settings,
    bool foreground) {
  store::settings::SettingsView settings = load_settings(state);
  const agents::roles::RoleModelChoice choice = agents::roles::model_settings_json(settings, model_settings);
  if (const auto* missing = std::get_if<agents::roles::MissingTier>(&choice)) {
    return std::unexpected(engine_refusal(agents::refusal::ModelsNotConfigured{{missing->tier}}));
  }
  const auto& chosen = std::get<agents::roles::ChosenModel>(choice);
  // A failed open reads to the learner as the provider being unusable, whatever the cause.
  const Refusal key_missing =
      engine_refusal(agents::refusal::ProviderKeyMissing{chosen.model.provider, {ModelTier::strong}});
  if (!state.engines || !state.engines->provider_is_configured(chosen.model.provider)) {
    return std::unexpected(key_missing);
  }
  auto opened = foreground ? state.engines->open_engine(chosen.model)
                           : state.engines->open_background_engine(chosen.model);
  if (!opened) {
    // The reply does not carry the cause; the log keeps it for whoever looks into it.
    log::warn(kTurnEngineLog, "turn engine could not be opened model={} foreground={} error={}",
              agents::roles::format_model_ref(chosen.model), foreground, opened.error());
    return std::unexpected(key_missing);
  }
  return ResolvedEngine{chosen.model, static_cast<std::uint8_t>(ModelTier::strong), chosen.thinking_level,
                        std::move(*opened), std::move(settings)};
}

}  // namespace corvanel::app::turns
