#include "app/turns/turn_engine.h"

#include "api/state.h"
#include "app/refusal_json.h"
#include "engine/engine_source.h"
#include "support/files.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>

namespace corvanel::app::turns {
namespace {

using api::AppState;
using api::core_config;
using api::new_app_state;

using store::ThinkingLevel;
using store::session::ModelRef;
using store::session::SessionModelSettings;

// Configured providers open engines for every model but those listed as refused; background
// opens can be refused on their own.
class FakeSource final : public engine::EngineSource {
 public:
  explicit FakeSource(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::set<std::string> configured{"openai-compat", "anthropic-api", "claude-cli"};
  std::set<std::string> refused_models;
  bool background_refused = false;
  mutable std::vector<std::pair<ModelRef, bool>> opened;  // model, foreground

  bool provider_is_configured(std::string_view provider) const override {
    return configured.contains(std::string(provider));
  }
  std::expected<engine::EnginePtr, std::string> open_background_engine(const ModelRef& model) const override {
    if (background_refused) return std::unexpected("background use is off");
    return open(model, false);
  }
  std::expected<engine::EnginePtr, std::string> open_engine(const ModelRef& model) const override {
    return open(model, true);
  }
  std::vector<engine::ModelInfo> listed;  // the catalogue
  std::vector<engine::ModelInfo> list_models() const override { return listed; }

 private:
  std::expected<engine::EnginePtr, std::string> open(const ModelRef& model, bool foreground) const {
    if (refused_models.contains(model.id)) return std::unexpected("no such model");
    opened.emplace_back(model, foreground);
    return std::make_shared<testing::ScriptedEngine>(ex_);
  }
  boost::asio::any_io_executor ex_;
};

Json slot(std::string provider, std::string id, std::optional<std::string> level = std::nullopt) {
  Json value = {{"model", {{"provider", std::move(provider)}, {"id", std::move(id)}}}};
  if (level) value["thinkingLevel"] = *level;
  return value;
}

SessionModelSettings chat_settings(std::optional<ModelRef> model, std::optional<std::string> level) {
  SessionModelSettings settings;
  settings.model = std::move(model);
  settings.thinking_level = std::move(level);
  return settings;
}

class ResolveTurnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = core_config(dir.path());
    source = std::make_shared<FakeSource>(io.get_executor());
    config.engine_source = source;
    state = new_app_state(std::move(config), std::string(64, 'a'));
  }
  void write_strong(const std::optional<Json>& strong) {
    Json models = Json::object();
    if (strong) models["strong"] = *strong;
    testing::write_file(state->services.settings_path, Json{{"models", models}}.dump());
  }

  boost::asio::io_context io;
  testing::TempDir dir;
  std::shared_ptr<FakeSource> source;
  std::shared_ptr<AppState> state;
};

TEST_F(ResolveTurnEngine, ChoosesTheModelAndLevelFromTheChatThenTheStrongSlot) {
  struct Case {
    const char* name;
    std::optional<Json> strong;
    std::optional<SessionModelSettings> chat;
    ModelRef model;
    std::optional<ThinkingLevel> level;
  };
  const Case cases[] = {
      {"the chat's model wins over the strong slot", slot("anthropic-api", "strong-model", "high"),
       chat_settings(ModelRef{"openai-compat", "own"}, "low"), {"openai-compat", "own"}, ThinkingLevel::low},
      {"a level alone rides the strong slot's model", slot("anthropic-api", "strong-model", "high"),
       chat_settings(std::nullopt, "minimal"), {"anthropic-api", "strong-model"}, ThinkingLevel::minimal},
      {"an own model without a valid level has none", slot("anthropic-api", "strong-model", "high"),
       chat_settings(ModelRef{"openai-compat", "own"}, std::nullopt), {"openai-compat", "own"}, std::nullopt},
      {"an unknown level counts as absent", slot("anthropic-api", "strong-model", "high"),
       chat_settings(std::nullopt, "HIGH"), {"anthropic-api", "strong-model"}, ThinkingLevel::high},
      {"no chat settings: the strong slot whole", slot("anthropic-api", "strong-model", "medium"), std::nullopt,
       {"anthropic-api", "strong-model"}, ThinkingLevel::medium},
      {"the chat's model without any strong slot", std::nullopt, chat_settings(ModelRef{"openai-compat", "own"}, "max"),
       {"openai-compat", "own"}, ThinkingLevel::max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_strong(c.strong);
    auto resolved = resolve_turn_engine(state->services, c.chat, true);
    ASSERT_TRUE(resolved) << refusal_json(resolved.error()).dump();
    EXPECT_EQ(resolved->model, c.model);
    EXPECT_EQ(resolved->thinking_level, c.level);
    EXPECT_EQ(resolved->slot, 0);
    EXPECT_NE(resolved->engine, nullptr);
  }
}

TEST_F(ResolveTurnEngine, ForegroundAndBackgroundOpenTheirOwnKindOfEngine) {
  write_strong(slot("openai-compat", "m"));
  ASSERT_TRUE(resolve_turn_engine(state->services, std::nullopt, true));
  ASSERT_TRUE(resolve_turn_engine(state->services, std::nullopt, false));
  ASSERT_EQ(source->opened.size(), 2u);
  EXPECT_TRUE(source->opened[0].second);
  EXPECT_FALSE(source->opened[1].second);
}

TEST_F(ResolveTurnEngine, EveryFailureIsA503Refusal) {
  struct Case {
    const char* name;
    std::optional<Json> strong;
    std::optional<SessionModelSettings> chat;
    std::set<std::string> configured;
    std::set<std::string> refused_models;
    bool background_refused;
    bool foreground;
    Json body;
  };
  const Json no_model = {{"error", "No model is configured for the strong slot. Pick one under Settings → Models."},
                         {"code", "models_not_configured"},
                         {"missing", {"strong"}}};
  auto key_missing = [](std::string provider, std::string text) {
    return Json{{"error", std::move(text)},
                {"code", "provider_key_missing"},
                {"provider", std::move(provider)},
                {"slots", {"strong"}}};
  };
  const Json openai_missing =
      key_missing("openai-compat", "The openai-compat credential is missing. Add it under Settings → Providers.");
  const Case cases[] = {
      {"no settings file at all", std::nullopt, std::nullopt, {"openai-compat"}, {}, false, true, no_model},
      {"a strong slot with an empty id", slot("openai-compat", ""), std::nullopt, {"openai-compat"}, {}, false, true,
       no_model},
      {"a level alone is no model", std::nullopt, chat_settings(std::nullopt, "low"), {"openai-compat"}, {}, false,
       true, no_model},
      {"provider not configured", slot("openai-compat", "m"), std::nullopt, {}, {}, false, true, openai_missing},
      {"a listed model whose engine does not open", slot("openai-compat", "m"), std::nullopt, {"openai-compat"}, {"m"},
       false, true, openai_missing},
      // The learner loaded another model in the endpoint's server: no credential is missing.
      {"a model the endpoint no longer offers", slot("openai-compat", "gone"), std::nullopt, {"openai-compat"},
       {"gone"}, false, true,
       Json{{"error", "The model gone is not offered by the custom endpoint. Pick one it offers under Settings → "
                      "Models."},
            {"code", "model_not_offered"},
            {"provider", "openai-compat"},
            {"model", "gone"}}},
      {"background use refused", slot("openai-compat", "m"), std::nullopt, {"openai-compat"}, {}, true, false,
       openai_missing},
      {"claude is told to connect", slot("claude-cli", "sonnet"), std::nullopt, {}, {}, false, true,
       key_missing("claude-cli",
                   "The Claude integration is unavailable — connect Claude under Settings → Providers.")},
  };
  engine::ModelInfo offered;
  offered.provider = "openai-compat";
  offered.id = "m";
  source->listed = {offered};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.strong) {
      write_strong(c.strong);
    } else {
      std::filesystem::remove(state->services.settings_path);
    }
    source->configured = c.configured;
    source->refused_models = c.refused_models;
    source->background_refused = c.background_refused;
    auto resolved = resolve_turn_engine(state->services, c.chat, c.foreground);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, RefusalKind::unavailable);
    EXPECT_EQ(refusal_json(resolved.error()), c.body);
  }
}

TEST_F(ResolveTurnEngine, AStateWithoutEnginesRefusesWithTheProvider) {
  auto bare = new_app_state(core_config(dir.path()), std::string(64, 'b'));
  write_strong(slot("openai-compat", "m"));
  auto resolved = resolve_turn_engine(bare->services, std::nullopt, true);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(refusal_json(resolved.error())["code"], "provider_key_missing");
}

}  // namespace
}  // namespace corvanel::app::turns
