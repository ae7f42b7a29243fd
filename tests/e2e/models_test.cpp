// End-to-end: GET /api/models of the real server, with the learner's custom endpoint saved
// against its local fake (which lists the model the strong slot names) and the Claude Code
// program in the data folder played by the scripted stand-in at the pinned version.
#include "e2e/chat_fixture.h"
#include "support/fake_claude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::e2e {
namespace {

using ::testing::Contains;

class ModelList : public ServedChat {
 protected:
  void SetUp() override {
    const auto folder = data / "cli" / "2.1.318";
    std::filesystem::create_directories(folder);
    claude.emplace(folder);
    ServedChat::SetUp();
  }

  std::optional<testing::FakeClaude> claude;
};

std::vector<std::string> provider_rows(const Json& catalog) {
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

  ASSERT_EQ(catalog["models"].size(), 1u) << catalog.dump();
  EXPECT_EQ(catalog["models"][0]["provider"], "openai-compat");
  EXPECT_EQ(catalog["models"][0]["id"], kModel);

  const Json strong = {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}, {"thinkingLevel", nullptr}};
  EXPECT_EQ(catalog["defaults"], strong);
  EXPECT_EQ(catalog["slots"]["strong"], strong);
  // Every role falls back to the strong slot.
  EXPECT_EQ(catalog["rolePins"]["researcher"]["slotUsed"], "strong");
  EXPECT_EQ(catalog["rolePins"]["researcher"]["model"], strong["model"]);

  const auto rows = provider_rows(catalog);
  EXPECT_EQ(rows.front(), "anthropic-api=false");
  EXPECT_THAT(rows, Contains("openai-compat=true"));
  // The pinned program is installed but nobody signed it in.
  EXPECT_THAT(rows, Contains("claude-cli=false"));
  EXPECT_THAT(rows, Contains("chatgpt-subscription=false"));
}

}  // namespace
}  // namespace corvanel::e2e
