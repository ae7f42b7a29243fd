/*
 * Drives create_cram_sheet from graph and settings files to the stored sheet, with a scripted
 * engine in place of a model, and then checks how drill misses reach the review store. A build
 * asks the engine once, asks again when the first answer is unusable or too long, and gives up
 * after the second. Scripted turns are used in the order they are pushed, one per request, so a
 * turn left over from one build would feed the next. Usage adds up over both calls and is reported
 * on failure as well as on success.
 */
#include "app/cram/sheets.h"

#include "api/state.h"
#include "base/async/runtime.h"
#include "store/cram/store.h"
#include "store/review/document.h"
#include "support/files.h"
#include "support/one_engine_source.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

using namespace corvanel::testing;
using ::testing::HasSubstr;

constexpr const char* kCramBuildNodes =
    R"({"id":"p1","name":"One","statement":"First.","aliases":[],"provenance":[{"chatId":"c1","messageId":"m1"}]}
{"id":"p2","name":"Two","statement":"Second.","aliases":[],"provenance":[{"chatId":"c1","messageId":"m1"}]}
)";

constexpr const char* kCramBuildAnswer =
    R"({"sections":[{"heading":"Basics","markdown":"- one\n- two","nodeIds":["p1","p2"]}],"drill":[{"nodeId":"p2","prompt":"Two?","answer":"Second"}]})";

// cost is in millionths of a dollar: 250'000 and 500'000 add up to a costUsd of 0.75. With cache
// reads and writes counted, one reply has 10 + 3 + 2 = 15 input tokens.
engine::EngineEvent done_costing(std::string text, std::optional<std::uint64_t> cost) {
  engine::EngineReply reply;
  reply.parts.emplace_back(engine::TextPart{std::move(text)});
  reply.usage = {.input_tokens = 10, .output_tokens = 4, .cache_read_tokens = 3, .cache_write_tokens = 2};
  reply.cost = cost;
  return {engine::Done{std::move(reply), engine::StopReason::stop}};
}

class CramBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<ScriptedEngine>(runtime.executor());
    auto config = api::core_config(dir.path());
    // Must be set before config is moved into the state. The settings file can only be written
    // afterwards, because its path comes from the state.
    config.engine_source = std::make_shared<OneEngineSource>(engine);
    state = api::new_app_state(std::move(config), std::string(64, 'a'));
    write_file(dir / "graph" / "nodes.jsonl", kCramBuildNodes);
    use_provider("openai-compat");
  }
  // The next build sees the new provider without a new state; the first test relies on this when
  // it switches midway.
  void use_provider(const std::string& provider) {
    write_file(state->services.settings_path, R"({"models":{"strong":{"model":{"provider":")" + provider + R"(","id":"m"}}}})");
  }
  std::expected<Json, Refusal> build(Json body = Json::object()) {
    return runtime.block_on(create_cram_sheet(services_handle(state), std::move(body)));
  }

  // Declared first and so destroyed last: the engine is built on its executor.
  base::Runtime runtime{2};
  TempDir dir;
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<api::AppState> state;
};

TEST_F(CramBuild, CostIsKnownOnlyWhenEveryCallReportedOne) {
  // Both priced: the sum, no subscription. Input counts cache reads and writes.
  engine->push({done_costing("no json here", 250'000)});
  engine->push({done_costing(kCramBuildAnswer, 500'000)});
  auto priced = build();
  ASSERT_TRUE(priced) << refusal_text(priced.error());
  EXPECT_EQ((*priced)["usage"], Json::parse(R"({"inputTokens":30,"outputTokens":8,"costUsd":0.75})"));

  // Only the second priced, on the ChatGPT plan: no cost, the subscription named.
  use_provider("chatgpt-subscription");
  // One unpriced call makes the whole cost null; the 500'000 of the other is not shown as if it
  // were the total.
  engine->push({done_costing("no json here", std::nullopt)});
  engine->push({done_costing(kCramBuildAnswer, 500'000)});
  auto plan = build();
  ASSERT_TRUE(plan) << refusal_text(plan.error());
  EXPECT_EQ((*plan)["usage"], Json::parse(R"({"inputTokens":30,"outputTokens":8,"costUsd":null,"subscription":"ChatGPT"})"));

  // The retry conversation: the first answer as the assistant's, then the instruction.
  const auto requests = engine->requests();
  // Two builds of two calls each, so index 3 is the retry of the second build.
  ASSERT_EQ(requests.size(), 4u);
  const auto& retry = requests[3].messages;
  ASSERT_EQ(retry.size(), 3u);
  EXPECT_EQ(retry[1].role, engine::MessageRole::assistant);
  EXPECT_EQ(std::get<engine::TextPart>(retry[2].parts[0]).text, agents::cram::kCramRetryUnusable);
  // The id of the finished sheet is already the chat id of its engine requests.
  EXPECT_EQ(requests[3].chat_id, (*plan)["id"]);
  EXPECT_FALSE(requests[3].thinking_level);
  EXPECT_TRUE(requests[3].tools.empty());
}

TEST_F(CramBuild, FailuresCarryTheUsageAndStoreNothing) {
  struct Case {
    std::vector<engine::EngineEvent> second;
    std::string message;
  };
  // Three ways for the second call to go wrong: an engine error, a stream that stops after a
  // delta, and JSON that parses but makes no usable sheet.
  const Case cases[] = {
      {{engine::EngineEvent{engine::Failed{{}, {"rate limited", engine::EngineErrorKind::rate_limit}}}}, "rate limited"},
      {{engine::EngineEvent{engine::TextDelta{"{"}}}, "the engine stream ended without a terminal event"},
      {{done_costing(R"({"sections":[{"heading":"#","markdown":"x"}]})", 1)}, "the model did not return a usable cram sheet"},
  };
  for (const auto& c : cases) {
    engine->push({done_costing("prose only", 1'000'000)});
    engine->push(c.second);
    auto failed = build();
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().kind, RefusalKind::upstream_failure);
    EXPECT_EQ(failed.error().code, "cram_failed");
    EXPECT_EQ(failed.error().message, "the cram sheet could not be written: " + c.message);
    // Only a finished reply adds usage: the first two cases count the first call alone, 15, and
    // the third counts both, 30.
    EXPECT_EQ(failed.error().extra["usage"]["inputTokens"], c.message.starts_with("the model") ? 30 : 15) << c.message;
  }
  EXPECT_TRUE(store::list_cram_sheets(*state->services.cram).empty());
}

TEST_F(CramBuild, AnOverLongAnswerIsRetriedNotTrimmed) {
  std::string words;
  for (int i = 0; i < 300; ++i) words += " w";
  // Comes to 302 words: 300 times "w", the dash, and the heading. The cap for 5 minutes is 300.
  const Json long_answer = {{"sections", Json::array({{{"heading", "Long"}, {"markdown", "-" + words}}})}};
  // Over the cap, then unusable: the first answer is not trimmed and kept.
  engine->push({done_costing(long_answer.dump(), 1)});
  engine->push({done_costing("still no json", 1)});
  auto failed = build(Json{{"minutes", 5}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the cram sheet could not be written: the model did not return a usable cram sheet");
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(std::get<engine::TextPart>(requests[1].messages.back().parts[0]).text,
            agents::cram::cram_retry_over_cap(302, 300));
  // Over the cap, then within it: the second answer is stored as written.
  engine->push({done_costing(long_answer.dump(), 1)});
  engine->push({done_costing(kCramBuildAnswer, 1)});
  auto built = build(Json{{"minutes", 5}});
  ASSERT_TRUE(built) << refusal_text(built.error());
  EXPECT_EQ((*built)["sections"][0]["heading"], "Basics");
  // The model's answer has no drill id; the build assigns it.
  EXPECT_EQ((*built)["drill"][0]["id"], "d1");
  EXPECT_TRUE((*built)["sheetMarkdown"].get<std::string>().starts_with("# Cram sheet — ")) << (*built)["sheetMarkdown"];
}

TEST_F(CramBuild, NothingToCramComesBeforeTheModel) {
  write_file(dir / "graph" / "nodes.jsonl", "");
  // No model is configured either, so the refusal code shows which of the two checks runs first.
  write_file(state->services.settings_path, "{}");
  auto refused = build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "nothing_to_cram");
  EXPECT_TRUE(engine->requests().empty());
}

TEST(CramDrill, MissesAreRecordedOncePerSheetAndDrill) {
  TempDir dir;
  store::review::ReviewStore store(dir / "review.json", std::make_shared<store::review::FixedOffsetZone>(0));
  const std::int64_t now = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  // The same drill twice in one batch, for a node that the review document does not hold yet.
  const std::vector<store::review::MissedDrill> missed{{"d1", "p_new"}, {"d1", "p_new"}};
  auto recorded = apply_drill_results(store, missed, now, "cram_1");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, 1u);
  auto doc = store::review::read_review_doc_locked(store);
  ASSERT_TRUE(doc);
  const auto& item = doc->nodes.at("p_new");
  EXPECT_EQ(item.strength, 1);
  EXPECT_EQ(item.seeded, store::review::SeededKind::fresh);
  // A first miss creates the item with strength 1, due one day after now.
  EXPECT_EQ(item.next_due, "2026-01-02T00:00:00.000Z");
  ASSERT_EQ(item.history.size(), 1u);
  // Sheet and drill together form the key that stops repeats: the same pair sent a second later
  // adds nothing, so a resend cannot count a miss twice.
  EXPECT_EQ(item.history[0].key, "cram:cram_1:d1");
  // The same drill of another sheet is another miss; of the same sheet, none.
  EXPECT_EQ(apply_drill_results(store, {{"d1", "p_new"}}, now + 1000, "cram_1").value(), 0u);
  EXPECT_EQ(apply_drill_results(store, {{"d1", "p_new"}}, now + 1000, "cram_2").value(), 1u);
}

TEST(CramDrill, ResultsAreReadWhole) {
  EXPECT_TRUE(read_drill_results(Json::parse(R"({"results": []})")));
  auto read = read_drill_results(Json::parse(R"({"results": [{"drillId": " d1 ", "gotIt": false}]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->front().drill_id, "d1");
  // In order: no list, an object for the list, gotIt as a string, an id that is blank once
  // trimmed, and an entry that is not an object. One message serves them all.
  for (const char* bad : {R"({})", R"({"results": {}})", R"({"results": [{"drillId": "d1", "gotIt": "no"}]})",
                          R"({"results": [{"drillId": "  ", "gotIt": true}]})", R"({"results": [[]]})"}) {
    auto refused = read_drill_results(Json::parse(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "results must be a list of {drillId: string, gotIt: boolean}");
  }
}

}  // namespace
}  // namespace corvanel::app
