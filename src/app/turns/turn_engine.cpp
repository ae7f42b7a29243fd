#include "app/turns/turn_engine.h"

#include "agents/refusal/refusal.h"
#include "agents/roles/role_model.h"
#include "app/services.h"
#include "base/log.h"
#include "engine/engine_source.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace corvanel::app::turns {

namespace {

using agents::refusal::ModelTier;

constexpr std::string_view kTurnEngineLog = "corvanel_api::turns";

// A custom endpoint's model the endpoint no longer lists (the learner loaded another model in
// its server, say): the learner is to choose another model, not to add a credential.
bool custom_model_not_offered(const engine::EngineSource& engines, const store::session::ModelRef& model) {
  if (model.provider != "openai-compat") return false;
  return std::ranges::none_of(engines.list_models(), [&](const engine::ModelInfo& row) {
    return row.provider == model.provider && row.id == model.id;
  });
}

}  // namespace

Refusal turn_refusal(const agents::refusal::Refusal& refusal) {
  Refusal refused = refuse(RefusalKind::unavailable, agents::refusal::refusal_code(refusal),
                           agents::refusal::refusal_text(refusal));
  const Json message = agents::refusal::refusal_message(refusal);
  for (const auto& [key, value] : message.items()) {
    if (key != "error" && key != "code") refused.extra[key] = value;
  }
  return refused;
}

std::expected<ResolvedEngine, Refusal> resolve_turn_engine(
    const Services& state, const std::optional<store::session::SessionModelSettings>& model_settings,
    bool foreground) {
  store::settings::SettingsView settings = load_settings(state);
  const agents::roles::RoleModelChoice choice = agents::roles::model_settings_json(settings, model_settings);
  if (const auto* missing = std::get_if<agents::roles::MissingTier>(&choice)) {
    return std::unexpected(turn_refusal(agents::refusal::ModelsNotConfigured{{missing->tier}}));
  }
  const auto& chosen = std::get<agents::roles::ChosenModel>(choice);
  // A failed open reads to the learner as the provider being unusable, unless the model is not
  // offered at all.
  const Refusal key_missing =
      turn_refusal(agents::refusal::ProviderKeyMissing{chosen.model.provider, {ModelTier::strong}});
  if (!state.engines || !state.engines->provider_is_configured(chosen.model.provider)) {
    return std::unexpected(key_missing);
  }
  auto opened = foreground ? state.engines->open_engine(chosen.model)
                           : state.engines->open_background_engine(chosen.model);
  if (!opened) {
    // The reply does not carry the cause; the log keeps it for whoever looks into it.
    log::warn(kTurnEngineLog, "turn engine could not be opened model={} foreground={} error={}",
              agents::roles::format_model_ref(chosen.model), foreground, opened.error());
    if (custom_model_not_offered(*state.engines, chosen.model)) {
      return std::unexpected(turn_refusal(agents::refusal::ModelNotOffered{chosen.model.provider, chosen.model.id}));
    }
    return std::unexpected(key_missing);
  }
  return ResolvedEngine{chosen.model, static_cast<std::uint8_t>(ModelTier::strong), chosen.thinking_level,
                        std::move(*opened), std::move(settings)};
}

}  // namespace corvanel::app::turns
