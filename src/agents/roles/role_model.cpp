/*
 * Chooses the model a background role runs on and opens an engine for it. A fixed table gives each
 * role a tier and perhaps a settings slot of its own; the slots are parsed into candidates in
 * order of preference, and the first one with a model wins. `resolve_role_model` then checks the
 * credential, opens the engine, checks image input where a fallback needs it, and wraps the engine
 * if a thinking level was found. Failures are returned as values, either a refusal or an open
 * error, which the text and code functions turn into words. A chat's own model takes a separate,
 * shorter path based on the strong slot.
 */
#include "agents/roles/role_model.h"

#include "base/async/channel.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace corvanel::agents::roles {

namespace {

struct RoleRow {
  ModelRole role;
  std::string_view name;
  ModelTier tier;
  // The key looked up in the settings' `agent_models`, kept apart from `name`.
  std::string_view slot;  // empty: no own slot
};

// Every role passed in needs a row here, because `row_of` dereferences the search result without
// testing for the end.
constexpr std::array<RoleRow, 8> kRoles{{
    {ModelRole::researcher, "researcher", ModelTier::cheap, "researcher"},
    {ModelRole::demo_builder, "demoBuilder", ModelTier::cheap, "demoBuilder"},
    {ModelRole::extractor, "extractor", ModelTier::cheap, "extractor"},
    {ModelRole::auditor, "auditor", ModelTier::cheap, "auditor"},
    {ModelRole::visual_maker, "visualMaker", ModelTier::vision, "visualMaker"},
    {ModelRole::pdf_reader, "pdf_reader", ModelTier::vision, ""},
    {ModelRole::titling, "titling", ModelTier::cheap, ""},
    {ModelRole::subject_inference, "subject_inference", ModelTier::cheap, ""},
}};

const RoleRow& row_of(ModelRole role) {
  return *std::ranges::find(kRoles, role, &RoleRow::role);
}

// Returns a reference into `settings`, valid only as long as that object lives.
const std::optional<Json>& tier_slot(const store::settings::SettingsView& settings, ModelTier tier) {
  switch (tier) {
    case ModelTier::cheap: return settings.cheap_slot;
    case ModelTier::vision: return settings.vision_slot;
    case ModelTier::strong: break;
  }
  return settings.strong_slot;
}

std::optional<Json> role_slot(const store::settings::SettingsView& settings, ModelRole role) {
  auto key = model_role_slot(role);
  if (!key || !settings.agent_models.is_object()) return std::nullopt;
  auto it = settings.agent_models.find(*key);
  if (it == settings.agent_models.end()) return std::nullopt;
  return *it;
}

// An absent key, a value that is not a string and an empty string all read as nothing.
std::optional<std::string> non_empty_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The first candidate with a model; its level is the first level met up to and including it.
std::optional<ChosenModel> first_with_model(const std::vector<RoleModelCandidate>& candidates) {
  // Level and model may come from different slots. An own slot holding only the level "high" and a
  // tier slot holding a model with "low" give the tier's model at "high". Slots after the winner
  // are not read, so a winner without a level does not borrow one from them.
  std::optional<ThinkingLevel> level;
  for (const RoleModelCandidate& candidate : candidates) {
    if (!level) level = candidate.thinking_level;
    if (candidate.model) return ChosenModel{*candidate.model, candidate.tier, level};
  }
  return std::nullopt;
}

bool takes_images(const engine::Engine& engine) {
  const auto inputs = engine.capabilities().inputs;
  // Any input kind besides text counts as taking images.
  return std::ranges::any_of(inputs, [](engine::InputKind kind) { return kind != engine::InputKind::text; });
}

// A background engine runs at its role's thinking level; a request that names its own level
// keeps it.
class LevelledEngine final : public engine::Engine {
 public:
  LevelledEngine(engine::EnginePtr inner, ThinkingLevel level) : inner_(std::move(inner)), level_(level) {}
  engine::EngineDescriptor describe() const override { return inner_->describe(); }
  engine::EngineCapabilities capabilities() const override { return inner_->capabilities(); }
  std::optional<engine::ModelPricing> pricing() const override { return inner_->pricing(); }
  engine::EngineEvents run(engine::EngineRequest request) const override {
    // The request was taken by value, so filling in the level does not alter the caller's object.
    if (!request.thinking_level) request.thinking_level = level_;
    return inner_->run(std::move(request));
  }

 private:
  engine::EnginePtr inner_;
  ThinkingLevel level_;
};

}  // namespace

std::string_view model_role_name(ModelRole role) { return row_of(role).name; }

ModelTier model_role_tier(ModelRole role) { return row_of(role).tier; }

std::optional<std::string_view> model_role_slot(ModelRole role) {
  const std::string_view slot = row_of(role).slot;
  if (slot.empty()) return std::nullopt;
  return slot;
}

std::optional<ModelRole> model_role_for_job_kind(std::string_view kind) {
  // Job kinds have their own spelling, distinct from the role names; a kind not listed here has no
  // role.
  if (kind == "research") return ModelRole::researcher;
  if (kind == "demo") return ModelRole::demo_builder;
  if (kind == "visual") return ModelRole::visual_maker;
  if (kind == "pdf") return ModelRole::pdf_reader;
  return std::nullopt;
}

// A slot that is missing or malformed still yields a candidate, only without a model. Model and
// level are read independently, because a level without a model still matters to
// `first_with_model`.
RoleModelCandidate parse_model_slot(const std::optional<Json>& slot, ModelTier tier) {
  RoleModelCandidate candidate;
  candidate.tier = tier;
  if (!slot || !slot->is_object()) return candidate;
  if (auto model = slot->find("model"); model != slot->end() && model->is_object()) {
    auto provider = non_empty_text(*model, "provider");
    auto id = non_empty_text(*model, "id");
    // Half a reference is no model: a provider without an id, or the reverse, lets the search go
    // on to the next candidate.
    if (provider && id) candidate.model = ModelRef{std::move(*provider), std::move(*id)};
  }
  if (auto level = slot->find("thinkingLevel"); level != slot->end() && level->is_string()) {
    candidate.thinking_level = store::thinking_level_from_name(level->get_ref<const std::string&>());
  }
  return candidate;
}

RoleModelChoice role_model_candidates(const store::settings::SettingsView& settings, ModelRole role) {
  const ModelTier tier = model_role_tier(role);
  std::vector<RoleModelCandidate> candidates;
  // The own slot's candidate carries the role's tier. A model put in the visual maker's own slot
  // therefore counts as a vision choice, and the image check in `resolve_role_model` passes over
  // it.
  if (model_role_slot(role)) candidates.push_back(parse_model_slot(role_slot(settings, role), tier));
  candidates.push_back(parse_model_slot(tier_slot(settings, tier), tier));
  if (settings.student_fallback) candidates.push_back(parse_model_slot(settings.strong_slot, ModelTier::strong));
  if (auto chosen = first_with_model(candidates)) return *chosen;
  // With the fallback on, a model in the strong slot would serve the role, so that is the tier
  // reported; otherwise it is the role's own tier.
  return MissingTier{settings.student_fallback ? ModelTier::strong : tier};
}

RoleModelChoice model_settings_json(const store::settings::SettingsView& settings,
                                    const std::optional<store::session::SessionModelSettings>& chat) {
  std::optional<ThinkingLevel> chat_level;
  if (chat && chat->thinking_level) chat_level = store::thinking_level_from_name(*chat->thinking_level);
  const RoleModelCandidate strong = parse_model_slot(settings.strong_slot, ModelTier::strong);
  const bool own_model = chat && chat->model && !chat->model->provider.empty() && !chat->model->id.empty();
  // A chat with its own model uses only its own level. If the strong slot says "high" and the chat
  // names a model but no level, the level stays unset, as the slot's level belongs to another
  // model.
  if (own_model) return ChosenModel{*chat->model, ModelTier::strong, chat_level};
  if (!strong.model) return MissingTier{ModelTier::strong};
  // Here the chat has no complete model of its own, so it runs the strong one, and a level set on
  // the chat overrides the slot's.
  return ChosenModel{*strong.model, ModelTier::strong, chat_level ? chat_level : strong.thinking_level};
}

std::string engine_open_failed_text(const EngineOpenFailed& failure) {
  return "could not open the model " + failure.model + ": " + failure.cause;
}

std::string role_model_failure_text(const RoleModelFailure& failure) {
  if (const auto* refused = std::get_if<refusal::Refusal>(&failure)) return refusal::refusal_text(*refused);
  // Relies on the failure having just two alternatives: with a third, std::get would throw for it.
  return engine_open_failed_text(std::get<EngineOpenFailed>(failure));
}

std::string_view role_model_failure_code(const RoleModelFailure& failure) {
  if (const auto* refused = std::get_if<refusal::Refusal>(&failure)) return refusal::refusal_code(*refused);
  return "engine_unavailable";
}

std::expected<engine::EnginePtr, RoleModelFailure> resolve_role_model(const engine::EngineSource& source,
                                                                      const store::settings::SettingsView& settings,
                                                                      ModelRole role) {
  const RoleModelChoice choice = role_model_candidates(settings, role);
  if (const auto* missing = std::get_if<MissingTier>(&choice)) {
    return std::unexpected(refusal::Refusal{refusal::ModelsNotConfigured{{missing->tier}}});
  }
  const ChosenModel& chosen = std::get<ChosenModel>(choice);
  const ModelTier role_tier = model_role_tier(role);
  auto key_missing = [&] {
    // Names the role's tier even when the model came from the strong slot by fallback, so the
    // refusal points to the role that needs the credential.
    return std::unexpected(RoleModelFailure{refusal::Refusal{refusal::ProviderKeyMissing{chosen.model.provider, {role_tier}}}});
  };
  // Asked before opening, so that a missing credential gives the advice to add one and not an open
  // error.
  if (!source.provider_is_configured(chosen.model.provider)) return key_missing();
  auto opened = source.open_background_engine(chosen.model);
  if (!opened) {
    // Only a credential that is really gone reads as missing; any other failure is told as it is.
    if (!source.provider_is_configured(chosen.model.provider)) return key_missing();
    return std::unexpected(RoleModelFailure{EngineOpenFailed{format_model_ref(chosen.model), opened.error()}});
  }
  engine::EnginePtr engine = std::move(*opened);
  if (role_tier == ModelTier::vision && chosen.tier != ModelTier::vision && !takes_images(*engine)) {
    return std::unexpected(refusal::Refusal{refusal::VisionNotSupported{format_model_ref(chosen.model)}});
  }
  // Without a level the engine is returned unwrapped, and requests reach it as they were made.
  if (chosen.thinking_level) engine = std::make_shared<LevelledEngine>(std::move(engine), *chosen.thinking_level);
  return engine;
}

std::string format_model_ref(const ModelRef& model) { return model.provider + ":" + model.id; }

}  // namespace corvanel::agents::roles
