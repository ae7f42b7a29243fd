// End-to-end: GET /api/models of the real server, with the learner's custom endpoint saved
// against its local fake (which lists the model the strong slot names) and the Claude Code
// program in the data folder played by the scripted stand-in at the pinned version, signed in.
#include "e2e/chat_fixture.h"
#include "support/fake_claude.h"

#include <gtest/gtest.h>

namespace corvanel::e2e {
namespace {

class ModelList : public ServedChat {
 protected:
  void SetUp() override {
    const auto folder = data / "cli" / "2.1.318";
    std::filesystem::create_directories(folder);
    claude.emplace(folder);
    testing::FakeClaude::sign_in(data / "claude-config", R"({"loggedIn":true,"subscriptionType":"max"})");
    ServedChat::SetUp();
  }

  std::optional<testing::FakeClaude> claude;
};

std::vector<std::string> listed_provider_rows(const Json& catalog) {
  std::vector<std::string> rows;
  for (const Json& row : catalog["providers"]) {
    rows.push_back(row["id"].get<std::string>() + "=" + (row["keyPresent"].get<bool>() ? "true" : "false"));
  }
  return rows;
}

TEST_F(ModelList, ListsTheCustomEndpointsModelAndEveryProvider) {
  const HttpResponse listed = call("GET", "/api/models");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.header("Cache-Control"), "no-store");
  const Json catalog = Json::parse(listed.body);

  std::vector<std::string> keys;
  for (const auto& [key, value] : catalog.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"models", "defaults", "rolePins", "slots", "providers"}));

  std::vector<std::string> models;
  for (const Json& row : catalog["models"]) models.push_back(row["provider"].get<std::string>() + ":" + row["id"].get<std::string>());
  EXPECT_EQ(models, (std::vector<std::string>{"claude-cli:opus", "claude-cli:sonnet", "claude-cli:haiku",
                                              std::string("openai-compat:") + kModel}));

  const Json strong = {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}, {"thinkingLevel", nullptr}};
  EXPECT_EQ(catalog["defaults"], strong);
  EXPECT_EQ(catalog["slots"]["strong"], strong);
  // Every role falls back to the strong slot.
  EXPECT_EQ(catalog["rolePins"]["researcher"]["slotUsed"], "strong");
  EXPECT_EQ(catalog["rolePins"]["researcher"]["model"], strong["model"]);

  EXPECT_EQ(listed_provider_rows(catalog), (std::vector<std::string>{"anthropic-api=false", "claude-cli=true",
                                                              "chatgpt-subscription=false", "openai-compat=true"}));

  // Signed out behind the server's back: the next answer probes again and sees it.
  std::filesystem::remove(data / "claude-config" / "fake-auth.json");
  const HttpResponse again = call("GET", "/api/models");
  ASSERT_EQ(again.status, 200) << again.body;
  const Json signed_out = Json::parse(again.body);
  EXPECT_EQ(listed_provider_rows(signed_out), (std::vector<std::string>{"anthropic-api=false", "claude-cli=false",
                                                                 "chatgpt-subscription=false", "openai-compat=true"}));
  EXPECT_EQ(signed_out["models"].size(), 1u) << signed_out.dump();
}

}  // namespace
}  // namespace corvanel::e2e
