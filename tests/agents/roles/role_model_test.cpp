/*
 * Checks how a role gets its model from the settings, and how that choice becomes an engine or a
 * described failure. Selection goes from the role's own slot to the slot of its tier and then, if
 * the student fallback is on, to the strong slot; it ends in a chosen model or the name of the
 * missing tier. The first tests check this on settings alone. The fixture tests go on to open
 * engines through a fake source, which decides which providers are configured and what opening a
 * model returns.
 */
#include "agents/roles/role_model.h"

#include "base/async/channel.h"
#include "support/scripted_engine.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <set>

namespace corvanel::agents::roles {
namespace {

using refusal::ModelsNotConfigured;
using refusal::ProviderKeyMissing;
using refusal::Refusal;
using refusal::VisionNotSupported;
using store::settings::SettingsView;

// Without a level the thinkingLevel key is left out instead of being set to null. Provider and id
// are not checked here, so a case can pass empty ones on purpose.
Json slot(std::string provider, std::string id, std::optional<std::string> level = std::nullopt) {
  Json value = {{"model", {{"provider", std::move(provider)}, {"id", std::move(id)}}}};
  if (level) value["thinkingLevel"] = *level;
  return value;
}

// A slot with a level but no model: selection moves past it to find a model, yet the level it met
// here still counts.
Json level_only(std::string level) { return Json{{"thinkingLevel", std::move(level)}}; }

// Settings with every slot empty; each case fills what it needs.
SettingsView empty_settings(bool student_fallback) {
  SettingsView settings = store::settings::default_settings();
  // The defaults are only a starting point; the model slots are cleared so that a default model
  // cannot turn up in a result and hide a wrong choice.
  settings.strong_slot.reset();
  settings.cheap_slot.reset();
  settings.vision_slot.reset();
  settings.agent_models = Json::object();
  settings.student_fallback = student_fallback;
  return settings;
}

struct ChoiceCase {
  const char* name;
  ModelRole role;
  bool student_fallback;
  // Raw JSON, so that a row can hold a malformed slot, such as one whose id is the number 4.
  // Nullopt means that the slot is not set at all.
  std::optional<Json> strong, cheap, vision;
  Json agent_models;
  // Either a ChosenModel with its reference, tier and level, or a MissingTier that names the slot
  // to fill.
  RoleModelChoice expected;
};

TEST(RoleModelCandidates, PicksTheFirstSlotWithAModelAndTheFirstLevelOnTheWay) {
  using enum ModelTier;
  const Json none = Json::object();
  // The expected tier tells which step supplied the model: a role's own slot reports the role's
  // tier, the fallback reports strong. In the level-only row, the extractor's slot gives "high"
  // but no model, the cheap slot gives the model, and the "low" of the strong slot is not reached,
  // so the result is c:cheap at high. Unknown levels are skipped, and the match depends on case:
  // "HIGH" does not count.
  const ChoiceCase cases[] = {
      {"own slot first", ModelRole::researcher, true, slot("s", "strong"), slot("c", "cheap"), std::nullopt,
       Json{{"researcher", slot("r", "own", "low")}}, ChosenModel{{"r", "own"}, cheap, ThinkingLevel::low}},
      {"empty role slot falls to cheap", ModelRole::researcher, true, slot("s", "strong"), slot("c", "cheap"),
       std::nullopt, Json{{"researcher", Json::object()}}, ChosenModel{{"c", "cheap"}, cheap, std::nullopt}},
      {"then to strong", ModelRole::researcher, true, slot("s", "strong", "high"), std::nullopt, std::nullopt, none,
       ChosenModel{{"s", "strong"}, strong, ThinkingLevel::high}},
      {"nothing with fallback names strong", ModelRole::researcher, true, std::nullopt, std::nullopt, std::nullopt,
       none, MissingTier{strong}},
      {"nothing without fallback names cheap", ModelRole::researcher, false, slot("s", "strong"), std::nullopt,
       std::nullopt, none, MissingTier{cheap}},
      {"nothing without fallback names vision", ModelRole::visual_maker, false, slot("s", "strong"), slot("c", "c"),
       std::nullopt, none, MissingTier{vision}},
      {"a level-only role slot lends its level", ModelRole::extractor, true, slot("s", "strong", "low"),
       slot("c", "cheap"), std::nullopt, Json{{"extractor", level_only("high")}},
       ChosenModel{{"c", "cheap"}, cheap, ThinkingLevel::high}},
      {"a later level is used when none came before", ModelRole::auditor, true, std::nullopt,
       slot("c", "cheap", "minimal"), std::nullopt, none, ChosenModel{{"c", "cheap"}, cheap, ThinkingLevel::minimal}},
      {"levels past the chosen slot do not count", ModelRole::auditor, true, slot("s", "strong", "max"),
       slot("c", "cheap"), std::nullopt, none, ChosenModel{{"c", "cheap"}, cheap, std::nullopt}},
      {"an unknown level is no level", ModelRole::demo_builder, true, std::nullopt, slot("c", "cheap", "HIGH"),
       std::nullopt, Json{{"demoBuilder", level_only("extreme")}}, ChosenModel{{"c", "cheap"}, cheap, std::nullopt}},
      {"an empty id is no model", ModelRole::researcher, true, slot("s", "strong"), slot("c", ""), std::nullopt,
       Json{{"researcher", slot("", "x")}}, ChosenModel{{"s", "strong"}, strong, std::nullopt}},
      {"a model that is not text is no model", ModelRole::researcher, true, slot("s", "strong"),
       Json{{"model", {{"provider", "c"}, {"id", 4}}}}, std::nullopt, Json{{"researcher", "text"}},
       ChosenModel{{"s", "strong"}, strong, std::nullopt}},
      {"roles without a slot start at their tier", ModelRole::titling, true, slot("s", "strong"), slot("c", "cheap"),
       std::nullopt, Json{{"titling", slot("t", "t")}}, ChosenModel{{"c", "cheap"}, cheap, std::nullopt}},
      {"pdf reader on vision", ModelRole::pdf_reader, true, slot("s", "strong"), slot("c", "cheap"),
       slot("v", "eyes"), Json{{"pdf_reader", slot("x", "x")}}, ChosenModel{{"v", "eyes"}, vision, std::nullopt}},
      {"pdf reader falls back to strong", ModelRole::pdf_reader, true, slot("s", "strong"), slot("c", "cheap"),
       std::nullopt, none, ChosenModel{{"s", "strong"}, strong, std::nullopt}},
      {"visual maker's own slot", ModelRole::visual_maker, false, std::nullopt, std::nullopt, std::nullopt,
       Json{{"visualMaker", slot("o", "vm", "medium")}}, ChosenModel{{"o", "vm"}, vision, ThinkingLevel::medium}},
      {"subject inference on cheap", ModelRole::subject_inference, false, std::nullopt, slot("c", "cheap"),
       std::nullopt, none, ChosenModel{{"c", "cheap"}, cheap, std::nullopt}},
  };
  for (const ChoiceCase& c : cases) {
    // Built anew for each row, so a slot set by one case cannot reach the next.
    SettingsView settings = empty_settings(c.student_fallback);
    settings.strong_slot = c.strong;
    settings.cheap_slot = c.cheap;
    settings.vision_slot = c.vision;
    settings.agent_models = c.agent_models;
    EXPECT_EQ(role_model_candidates(settings, c.role), c.expected) << c.name;
  }
}

TEST(RoleModelCandidates, RoleTableAndJobKinds) {
  EXPECT_EQ(model_role_name(ModelRole::demo_builder), "demoBuilder");
  EXPECT_EQ(model_role_slot(ModelRole::visual_maker), "visualMaker");
  // This role has no slot of its own, which is why the table above can put a model under
  // "pdf_reader" and still expect it to be ignored. Roles that have one are looked up by the
  // camel-case name, such as "visualMaker".
  EXPECT_EQ(model_role_slot(ModelRole::pdf_reader), std::nullopt);
  EXPECT_EQ(model_role_tier(ModelRole::pdf_reader), ModelTier::vision);
  EXPECT_EQ(model_role_tier(ModelRole::titling), ModelTier::cheap);
  EXPECT_EQ(model_role_for_job_kind("research"), ModelRole::researcher);
  EXPECT_EQ(model_role_for_job_kind("demo"), ModelRole::demo_builder);
  EXPECT_EQ(model_role_for_job_kind("visual"), ModelRole::visual_maker);
  EXPECT_EQ(model_role_for_job_kind("pdf"), ModelRole::pdf_reader);
  // An unknown kind of job gives nullopt and not some default role.
  EXPECT_EQ(model_role_for_job_kind("sketch"), std::nullopt);
  // An id may contain a colon itself. Here the id is "llama:3b", so splitting the text at its last
  // colon would give the wrong parts.
  EXPECT_EQ(format_model_ref({"openai-compat", "llama:3b"}), "openai-compat:llama:3b");
}

TEST(ModelSettingsJson, TheChatsOwnModelThenStrong) {
  using store::session::SessionModelSettings;
  SettingsView settings = empty_settings(true);
  // Nullopt is a chat without settings of its own. With the strong slot empty as well, strong is
  // the tier reported as missing, even though the fallback is on.
  EXPECT_EQ(model_settings_json(settings, std::nullopt), RoleModelChoice(MissingTier{ModelTier::strong}));

  settings.strong_slot = slot("s", "strong", "high");
  EXPECT_EQ(model_settings_json(settings, std::nullopt),
            RoleModelChoice(ChosenModel{{"s", "strong"}, ModelTier::strong, ThinkingLevel::high}));
  // No model of its own: the strong slot's level unless the chat sets one.
  EXPECT_EQ(model_settings_json(settings, SessionModelSettings{std::nullopt, "low", {}}),
            RoleModelChoice(ChosenModel{{"s", "strong"}, ModelTier::strong, ThinkingLevel::low}));
  // Its own model: its own level only.
  EXPECT_EQ(model_settings_json(settings, SessionModelSettings{ModelRef{"a", "m"}, std::nullopt, {}}),
            RoleModelChoice(ChosenModel{{"a", "m"}, ModelTier::strong, std::nullopt}));
  EXPECT_EQ(model_settings_json(settings, SessionModelSettings{ModelRef{"a", "m"}, "xhigh", {}}),
            RoleModelChoice(ChosenModel{{"a", "m"}, ModelTier::strong, ThinkingLevel::xhigh}));
}

// An engine source over fixed answers: which providers are configured, and what opening each
// model gives.
class FakeEngineSource final : public engine::EngineSource {
 public:
  // The transparent comparator lets contains() take a string_view without building a string first.
  std::set<std::string, std::less<>> configured;
  // The value is what opening the model returns: an engine, or the text of an error.
  std::map<std::string, std::expected<engine::EnginePtr, std::string>> engines;  // by "<provider>:<id>"
  // Clears the configured providers while a model is being opened, so that a provider can pass a
  // check before the opening and fail one after it.
  bool forget_keys_on_open = false;
  // Opening is const, so the record has to be mutable. It lets a test prove that no opening was
  // tried.
  mutable std::vector<std::string> opened;

  bool provider_is_configured(std::string_view provider) const override { return configured.contains(provider); }
  std::expected<engine::EnginePtr, std::string> open_background_engine(const ModelRef& model) const override {
    opened.push_back(format_model_ref(model));
    // Removing const is well defined here because the fixture holds the source as a non-const
    // member.
    if (forget_keys_on_open) const_cast<FakeEngineSource*>(this)->configured.clear();
    auto it = engines.find(format_model_ref(model));
    // A model without an entry is an error that names it, so a forgotten entry in a test is easy
    // to find.
    if (it == engines.end()) return std::unexpected("no engine for " + format_model_ref(model));
    return it->second;
  }
  std::expected<engine::EnginePtr, std::string> open_engine(const ModelRef& model) const override {
    // Both ways of opening give the same answer and leave the same record, so the tests do not
    // depend on which one is used.
    return open_background_engine(model);
  }
  std::vector<engine::ModelInfo> list_models() const override { return {}; }
};

// A failure as the interface sees it: the refusal's 503 body, or the open failure's text and code.
Json described(const std::expected<engine::EnginePtr, RoleModelFailure>& resolved) {
  // A success becomes a plain string, which equals none of the expected bodies. An unexpected
  // success then shows up as a readable mismatch.
  if (resolved) return "engine";
  const RoleModelFailure& failure = resolved.error();
  if (const auto* refused = std::get_if<Refusal>(&failure)) return refusal::refusal_message(*refused);
  return Json{{"error", role_model_failure_text(failure)}, {"code", role_model_failure_code(failure)}};
}

Json refused(const Refusal& refusal) { return refusal::refusal_message(refusal); }

// GoogleTest builds a new fixture for each test, so configured providers, engines and the record
// of openings start out empty.
class ResolveRoleModel : public ::testing::Test {
 protected:
  // Text is accepted in both cases; the flag adds images. The descriptor is the same for every
  // engine made here, whatever key it is stored under, so the tests tell engines apart by pointer.
  std::shared_ptr<corvanel::testing::ScriptedEngine> engine(bool images) {
    engine::EngineCapabilities capabilities{std::nullopt, std::nullopt, {engine::InputKind::text}, {}};
    if (images) capabilities.inputs.push_back(engine::InputKind::image);
    return std::make_shared<corvanel::testing::ScriptedEngine>(io_.get_executor(), engine::EngineDescriptor{"p", "m", "M"},
                                                     capabilities);
  }

  // Declared before the source and therefore destroyed after it: the engines kept there were given
  // an executor of this context.
  boost::asio::io_context io_;
  FakeEngineSource source_;
};

TEST_F(ResolveRoleModel, RefusesWhatTheConfigurationCannotServe) {
  SettingsView settings = empty_settings(true);
  // With the fallback on, strong is the last slot tried, so it is the one named. Below, with the
  // fallback off, the search for the PDF reader ends at its own tier, vision.
  EXPECT_EQ(described(resolve_role_model(source_, settings, ModelRole::researcher)),
            refused(ModelsNotConfigured{{ModelTier::strong}}));

  settings.student_fallback = false;
  EXPECT_EQ(described(resolve_role_model(source_, settings, ModelRole::pdf_reader)),
            refused(ModelsNotConfigured{{ModelTier::vision}}));

  // Selection stops at the first slot with a model, even when a later slot's provider works.
  settings.cheap_slot = slot("anthropic-api", "haiku");
  settings.strong_slot = slot("chatgpt-subscription", "gpt");
  settings.student_fallback = true;
  source_.configured = {"chatgpt-subscription"};
  source_.engines["chatgpt-subscription:gpt"] = engine(true);
  // The researcher has no slot of its own, so the cheap slot decides and its provider has no key.
  // The refusal names that provider and the cheap tier; the strong model would open, but it is not
  // considered.
  EXPECT_EQ(described(resolve_role_model(source_, settings, ModelRole::researcher)),
            refused(ProviderKeyMissing{"anthropic-api", {ModelTier::cheap}}));
  // The provider is checked before the opening, so a missing key leads to no attempt at all.
  EXPECT_TRUE(source_.opened.empty());
}

TEST_F(ResolveRoleModel, AnEngineThatCannotBeOpenedIsReportedAsItIs) {
  SettingsView settings = empty_settings(true);
  settings.cheap_slot = slot("anthropic-api", "claude-old");
  source_.configured = {"anthropic-api"};
  source_.engines["anthropic-api:claude-old"] = std::unexpected("unknown Anthropic model claude-old");
  auto resolved = resolve_role_model(source_, settings, ModelRole::extractor);
  // Calling error() on a result that holds an engine is undefined, so the test has to stop here if
  // the opening succeeded.
  ASSERT_FALSE(resolved);
  // The failure keeps the reference and the source's own message apart; the text shown to the
  // interface joins them after "could not open the model".
  EXPECT_EQ(std::get<EngineOpenFailed>(resolved.error()),
            (EngineOpenFailed{"anthropic-api:claude-old", "unknown Anthropic model claude-old"}));
  EXPECT_EQ(described(resolved),
            (Json{{"error", "could not open the model anthropic-api:claude-old: unknown Anthropic model claude-old"},
                  {"code", "engine_unavailable"}}));

  // A key that went missing between the check and the opening is still a missing key.
  source_.forget_keys_on_open = true;
  source_.engines["anthropic-api:claude-old"] = std::unexpected("the Anthropic API key is missing");
  // The opening clears the configured providers and then fails, so the provider no longer counts
  // as configured. The result is the refusal with its tier, not the general opening failure with
  // the source's message.
  EXPECT_EQ(described(resolve_role_model(source_, settings, ModelRole::extractor)),
            refused(ProviderKeyMissing{"anthropic-api", {ModelTier::cheap}}));
}

TEST_F(ResolveRoleModel, AnImageRoleOnTheStudentFallbackNeedsAnEngineThatSees) {
  SettingsView settings = empty_settings(true);
  settings.strong_slot = slot("openai-compat", "llama");
  // The second provider is needed at the end of the test, when the visual maker gets its own slot.
  source_.configured = {"openai-compat", "anthropic-api"};

  auto blind = engine(false);
  source_.engines["openai-compat:llama"] = blind;
  // The PDF reader has no slot of its own and the vision slot is empty, so the model comes from
  // the strong slot. In that case the engine's declared inputs count, and one that takes text
  // alone is refused by its reference.
  EXPECT_EQ(described(resolve_role_model(source_, settings, ModelRole::pdf_reader)),
            refused(VisionNotSupported{"openai-compat:llama"}));
  // Roles that need no images take the same engine.
  EXPECT_EQ(*resolve_role_model(source_, settings, ModelRole::titling), blind);

  auto seeing = engine(true);
  source_.engines["openai-compat:llama"] = seeing;
  EXPECT_EQ(*resolve_role_model(source_, settings, ModelRole::pdf_reader), seeing);

  // A vision-tier slot is used without asking.
  settings.agent_models = Json{{"visualMaker", slot("anthropic-api", "sonnet")}};
  source_.engines["anthropic-api:sonnet"] = blind;
  // The model now comes from the visual maker's own slot, so its tier is vision. The text-only
  // engine is accepted although the fallback is still on, because the check of inputs belongs to
  // the fallback.
  EXPECT_EQ(*resolve_role_model(source_, settings, ModelRole::visual_maker), blind);
}

TEST_F(ResolveRoleModel, TheEngineRunsAtTheChosenThinkingLevel) {
  SettingsView settings = empty_settings(true);
  settings.cheap_slot = slot("p", "m");
  // The model comes from the cheap slot and the level from the researcher's own, so p:m is
  // expected to run at high.
  settings.agent_models = Json{{"researcher", level_only("high")}};
  source_.configured = {"p"};
  auto inner = engine(false);
  source_.engines["p:m"] = inner;

  auto resolved = resolve_role_model(source_, settings, ModelRole::researcher);
  ASSERT_TRUE(resolved);
  // The description still comes from the engine inside, even though a level is now applied on the
  // way to it.
  EXPECT_EQ((*resolved)->describe().model, "m");
  engine::EngineRequest plain;
  (void)(*resolved)->run(plain);
  engine::EngineRequest own;
  // A level set on the request takes precedence, even when it is off. The chosen level fills in
  // just where the request has none.
  own.thinking_level = ThinkingLevel::off;
  (void)(*resolved)->run(own);
  // Read from the inner engine, so these are the requests as they arrive after the level has been
  // applied.
  const auto requests = inner->requests();
  // The entries are indexed below, so a wrong count has to end the test.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].thinking_level, ThinkingLevel::high);
  EXPECT_EQ(requests[1].thinking_level, ThinkingLevel::off);

  // Without a level the engine is handed over as it is.
  settings.agent_models = Json::object();
  // The role's slot held the one level in these settings. With it gone there is nothing to apply,
  // and the pointer is the source's own.
  EXPECT_EQ(*resolve_role_model(source_, settings, ModelRole::researcher), inner);
}

}  // namespace
}  // namespace corvanel::agents::roles
