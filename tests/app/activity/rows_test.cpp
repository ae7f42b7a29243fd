#include "app/activity/rows.h"

#include "engine/pricing.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::app {
namespace {

using agents::extraction::ExtractionPhase;
using agents::extraction::ExtractionRun;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ExtractionRows, StatusAndActivityRows) {
  const std::vector<ExtractionRun> runs = {
      {"chat_a", "Cells", "2025-06-18T10:00:00.000Z", Json{{"steps", 2}}, 2, 3, ExtractionPhase::auditing},
      {"chat_b", "Notes", "2025-06-18T11:00:00.000Z", Json(nullptr), 1, 1, ExtractionPhase::queued},
      {"chat_c", "Solo", "2025-06-18T12:00:00.000Z", Json::object(), 0, 0, ExtractionPhase::merging},
  };
  const std::vector<Json> status = extraction_run_status_json(runs);
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].dump(),
            R"({"id":"chat_a#2","chatId":"chat_a","title":"Cells 2/3","phase":"auditing",)"
            R"("startedAt":"2025-06-18T10:00:00.000Z","usage":{"steps":2}})");
  EXPECT_EQ(status[1]["title"], "Notes");
  EXPECT_EQ(status[2]["title"], "Solo");
  EXPECT_EQ(status[2]["id"], "chat_c#0");

  const std::vector<Json> activity = extraction_run_activity_json(runs);
  ASSERT_EQ(activity.size(), 3u);
  EXPECT_EQ(activity[0].dump(),
            R"({"id":"chat_a#2","chatId":"chat_a","part":2,"title":"Cells 2/3","phase":"auditing",)"
            R"("startedAt":"2025-06-18T10:00:00.000Z"})");
  EXPECT_EQ(activity[1]["phase"], "queued");
}

const std::vector<engine::ModelInfo> kCatalog = {
    {"anthropic", "claude-x", 200000, engine::ModelPricing{3, 15, 0.3, 3.75}},
    {"anthropic", "claude-x", 1, engine::ModelPricing{1000, 1000, 1000, 1000}},  // a later duplicate never wins
    {"openai", "gpt-free", std::nullopt, std::nullopt},
};

TEST(Pricing, PricesTotalsOfTheFirstMatchingRow) {
  struct Case {
    std::optional<Json> usage;
    std::optional<double> cost;
    std::optional<std::uint64_t> context;
  };
  const Json totals = {{"inputTokens", 1000000}, {"outputTokens", 100000}, {"cacheReadTokens", 10},
                       {"cacheWriteTokens", -5}, {"reasoningTokens", 7}};
  const std::vector<Case> cases = {
      {Json{{"model", "anthropic:claude-x"}, {"totals", totals}}, 3 + 1.5 + 0.000003, 200000},
      {Json{{"model", "Anthropic:claude-x"}, {"totals", totals}}, std::nullopt, std::nullopt},
      {Json{{"model", "anthropic:claude-x"}}, std::nullopt, 200000},
      {Json{{"model", "openai:gpt-free"}, {"totals", totals}}, std::nullopt, std::nullopt},
      {Json{{"model", "claude-x"}, {"totals", totals}}, std::nullopt, std::nullopt},
      {Json{{"totals", totals}}, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string label = c.usage ? c.usage->dump() : "none";
    const auto cost = price_usage_totals(kCatalog, c.usage);
    ASSERT_EQ(cost.has_value(), c.cost.has_value()) << label;
    if (cost) {
      EXPECT_DOUBLE_EQ(*cost, *c.cost) << label;
    }
    EXPECT_EQ(model_context_window(kCatalog, c.usage), c.context) << label;
  }
  EXPECT_FALSE(find_model_catalog_row(kCatalog, "anthropic", "CLAUDE-X").has_value());
}

class JobRows : public ::testing::Test {
 protected:
  JobRows() {
    std::filesystem::create_directories(dir_ / "chats");
    std::ofstream(dir_ / "chats" / "chat_1.json") << R"({"id": "chat_1", "title": "Cells"})";
  }
  static store::JobRecord job(std::string id, std::string chat, store::JobStatus status) {
    store::JobRecord j;
    j.id = std::move(id);
    j.kind = "research";
    j.chat_id = std::move(chat);
    j.tool_call_id = "call_1";
    j.status = status;
    j.activity = "queued";
    return j;
  }
  testing::TempDir dir_;
  store::session::ChatStore chats_{dir_.path()};
};

TEST_F(JobRows, RunningJobsGetTitleCostAndContext) {
  std::vector<store::JobRecord> jobs = {
      job("job_1", "chat_1", store::JobStatus::running),
      job("job_2", "chat_gone", store::JobStatus::running),
      job("job_3", "chat_1", store::JobStatus::done),
      job("job_4", "chat_1", store::JobStatus::error),
  };
  jobs[0].usage = Json{{"model", "anthropic:claude-x"}, {"totals", {{"inputTokens", 2000}}}};
  jobs[0].updated_at = "2025-06-18T10:00:00.000Z";
  jobs[1].usage = Json{{"model", "nobody:none"}};
  const std::vector<Json> rows = job_activity_json(chats_, kCatalog, jobs);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"id", "kind", "chatId", "toolCallId", "status", "activity",
                                                        "usage", "updatedAt", "sessionTitle", "costUsd",
                                                        "contextLimit"}));
  EXPECT_EQ(rows[0]["sessionTitle"], "Cells");
  EXPECT_DOUBLE_EQ(rows[0]["costUsd"].get<double>(), 0.006);
  EXPECT_EQ(rows[0]["contextLimit"], 200000);
  EXPECT_EQ(rows[1]["sessionTitle"], nullptr);
  EXPECT_EQ(rows[1]["costUsd"], nullptr);
  EXPECT_EQ(rows[1]["contextLimit"], nullptr);
}

TEST_F(JobRows, OnlyJobsRunningInThisProcessBlockDeletion) {
  const std::vector<store::JobRecord> jobs = {
      job("job_live", "chat_1", store::JobStatus::running),
      job("job_orphan", "chat_1", store::JobStatus::running),  // left behind by a crash
      job("job_done", "chat_1", store::JobStatus::done),
  };
  const auto in_registry = [](std::string_view id) { return id == "job_live" || id == "job_done"; };
  EXPECT_EQ(running_job_ids(in_registry, jobs), std::vector<std::string>{"job_live"});
}

TEST(BookmarkRows, KeepKeyOrder) {
  EXPECT_TRUE(bookmark_row_json({}).empty());
  store::session::Annotation bookmark;
  bookmark.id = "ann_1";
  bookmark.anchor.message_id = "msg_1";
  bookmark.created_at = "2025-06-18T10:00:00.000Z";
  const std::vector<Json> rows = bookmark_row_json({{"chat_1", "Cells", bookmark}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"chatId", "chatTitle", "annotation"}));
  EXPECT_EQ(rows[0]["annotation"].dump(),
            R"({"id":"ann_1","kind":"bookmark","color":null,"anchor":{"messageId":"msg_1","quote":"","prefix":"",)"
            R"("suffix":"","start":0,"end":0},"note":null,"label":null,"createdAt":"2025-06-18T10:00:00.000Z"})");
}

}  // namespace
}  // namespace corvanel::app
