#pragma once
// Which model each role of the system runs on, read from the settings, and the engine of a
// background role. A role's own slot under `agent.models` (when it has one) comes first, then
// the slot of its tier (`models.cheap` or `models.vision`), then, with
// `models.studentFallback` on, `models.strong`; the first slot naming a model wins and the
// first thinking level met on the way to it applies.
//
//   auto engine = resolve_role_model(source, settings, ModelRole::researcher);
//   if (!engine) fail_job(role_model_failure_text(engine.error()), role_model_failure_code(engine.error()));
//
// When the configuration cannot serve the role the answer is a `Refusal`; when a configured
// engine cannot be opened, the engine's own error. Nothing is logged here.
#include "agents/refusal/refusal.h"
#include "base/json.h"
#include "engine/engine_source.h"
#include "store/session/model_settings.h"
#include "store/settings/settings_view.h"
#include "store/thinking_level.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvanel::agents::roles {

using refusal::ModelTier;
using store::ThinkingLevel;
using store::session::ModelRef;

enum class ModelRole : std::uint8_t {
  researcher,         // research job; cheap; own slot "researcher"
  demo_builder,       // demo job; cheap; "demoBuilder"
  extractor,          // knowledge extraction; cheap; "extractor"
  auditor,            // identity audit of extraction; cheap; "auditor"
  visual_maker,       // figure job; vision; "visualMaker"
  pdf_reader,         // PDF job; vision; no own slot
  titling,            // session titling; cheap; no own slot
  subject_inference,  // subject inference; cheap; no own slot
};

// "researcher", "demoBuilder", "extractor", "auditor", "visualMaker", "pdf_reader", "titling",
// "subject_inference".
std::string_view model_role_name(ModelRole role);
ModelTier model_role_tier(ModelRole role);
// The role's key under `agent.models`, when it has one.
std::optional<std::string_view> model_role_slot(ModelRole role);
// The role of a background job's kind ("research", "demo", "visual", "pdf"); none for another.
std::optional<ModelRole> model_role_for_job_kind(std::string_view kind);

// One slot as read: a model only when `model.provider` and `model.id` are both non-empty
// texts; a level only when `thinkingLevel` names one.
struct RoleModelCandidate {
  std::optional<ModelRef> model;
  std::optional<ThinkingLevel> thinking_level;
  ModelTier tier = ModelTier::strong;
  bool operator==(const RoleModelCandidate&) const = default;
};

RoleModelCandidate parse_model_slot(const std::optional<Json>& slot, ModelTier tier);

struct ChosenModel {
  ModelRef model;
  ModelTier tier = ModelTier::strong;  // the tier of the slot it came from
  std::optional<ThinkingLevel> thinking_level;
  bool operator==(const ChosenModel&) const = default;
};
struct MissingTier {
  ModelTier tier = ModelTier::strong;
  bool operator==(const MissingTier&) const = default;
};
using RoleModelChoice = std::variant<ChosenModel, MissingTier>;

RoleModelChoice role_model_candidates(const store::settings::SettingsView& settings, ModelRole role);

// The chat's own model: the chat's choice, else `models.strong`; the chat's level when set,
// else (only without a model of its own) the level of `models.strong`. Tier always strong.
RoleModelChoice model_settings_json(const store::settings::SettingsView& settings,
                                    const std::optional<store::session::SessionModelSettings>& chat);

// A configured provider whose engine could not be opened (an unknown model, a model no longer
// offered, a connection that broke since): the engine source's error as it stands. Code
// `engine_unavailable`.
struct EngineOpenFailed {
  std::string model;  // "<provider>:<model>"
  std::string cause;
  bool operator==(const EngineOpenFailed&) const = default;
};
using RoleModelFailure = std::variant<refusal::Refusal, EngineOpenFailed>;

// "could not open the model <provider>:<model>: <cause>".
std::string engine_open_failed_text(const EngineOpenFailed& failure);
// The failure's text wherever it is shown, logged or stored: the refusal's sentence, or the
// engine's error as above.
std::string role_model_failure_text(const RoleModelFailure& failure);
// The refusal's code, or "engine_unavailable".
std::string_view role_model_failure_code(const RoleModelFailure& failure);

// The engine of a background role, running every request at the chosen thinking level
// unless the request sets its own. Refusals: `models_not_configured` with the missing tier;
// `provider_key_missing` with the provider and the role's tier when the provider has no
// usable credential (asked again when opening fails, so a key removed meanwhile still reads
// as missing); `vision_not_supported` when an image role fell back to a strong model that
// takes no images.
std::expected<engine::EnginePtr, RoleModelFailure> resolve_role_model(const engine::EngineSource& source,
                                                                      const store::settings::SettingsView& settings,
                                                                      ModelRole role);

// "<provider>:<model>", nothing escaped.
std::string format_model_ref(const ModelRef& model);

}  // namespace corvanel::agents::roles
