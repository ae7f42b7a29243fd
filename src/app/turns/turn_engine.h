#pragma once
// Which model serves a session's turn, and its opened engine. Every failure is the learner-
// facing 503 refusal ("models_not_configured" or "provider_key_missing"), ready to answer.
//
//   auto resolved = resolve_turn_engine(*state, session.settings, /*foreground=*/true);
//   if (!resolved) co_return std::unexpected(resolved.error());

#include "agents/refusal/refusal.h"
#include "app/refusal.h"
#include "engine/engine.h"
#include "store/session/model_settings.h"
#include "store/settings/settings_view.h"
#include "store/thinking_level.h"

#include <cstdint>
#include <expected>
#include <optional>

namespace corvanel::app {
struct Services;
}

namespace corvanel::app::turns {

struct ResolvedEngine {
  store::session::ModelRef model;
  std::uint8_t slot = 0;  // 0 strong, 1 cheap, 2 vision; always strong for a turn
  std::optional<store::ThinkingLevel> thinking_level;
  engine::EnginePtr engine;
  // The settings the model was chosen from, read with it: what follows in the same turn or
  // admission takes them instead of reading settings.json again. Absent: read them.
  std::optional<store::settings::SettingsView> settings;
};

// A model refusal as the learner-facing 503, with the members the page branches on
// ("provider", "slots", "missing", ...) after its code.
Refusal turn_refusal(const agents::refusal::Refusal& refusal);

// Reads settings.json afresh (and keeps them in the result); `foreground` opens the engine for
// a turn the learner waits for, else for background work (wake turns, compaction).
[[nodiscard]] std::expected<ResolvedEngine, Refusal> resolve_turn_engine(
    const Services& state, const std::optional<store::session::SessionModelSettings>& model_settings,
    bool foreground);

}  // namespace corvanel::app::turns
