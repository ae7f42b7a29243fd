#include "agents/extraction/batch_fixture.h"

#include "store/graph/files.h"
#include "store/session/coverage.h"
#include "store/session/transcript_measures.h"

#include "support/session_records.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace corvanel::agents::extraction::testing {
namespace {

using namespace std::chrono_literals;
using store::graph::Merged;

std::vector<std::vector<std::string>> passages_of(const std::vector<SeenPart>& parts) {
  std::vector<std::vector<std::string>> out;
  for (const SeenPart& part : parts) out.emplace_back(part.passage_ids->begin(), part.passage_ids->end());
  return out;
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST_F(BatchTest, StretchesFollowTheBudget) {
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::vector<std::uint64_t> units;
    std::vector<std::vector<std::string>> stretches;
  };
  const Case cases[] = {
      {"a unit that would pass the budget opens the next", 500, {300, 300, 100}, {{"m1"}, {"m2", "m3"}}},
      {"a stretch closes once it reaches the budget", 500, {500, 10}, {{"m1"}, {"m2"}}},
      {"a unit larger than the budget is one stretch", 4096, {9000}, {{"m1"}}},
      {"small units share one stretch", 500, {100, 100, 100}, {{"m1", "m2", "m3"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "chat" + std::to_string(n++);
    std::vector<Json> messages{corvanel::testing::user("u1", "hello")};
    for (std::size_t i = 0; i < c.units.size(); ++i) messages.push_back(teacher("m" + std::to_string(i + 1), c.units[i]));
    save_chat(chat, messages);
    set_budget(c.budget);
    parts.clear();
    auto stats = run_batch(chat);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->parts, c.stretches.size());
    EXPECT_EQ(stats->parts_done, c.stretches.size());
    EXPECT_EQ(passages_of(seen_parts()), c.stretches);
  }
}

// A model stated at 2,000,000 tokens whose endpoint named 8,192 in a refusal of the chat's turn:
// the batch packs stretches that fit that window beside the extractor's instructions, and hands
// its parts the chat's window.
TEST_F(BatchTest, OnAWindowTheChatsTurnsLearnedStretchesFitItAndThePartsPlanInIt) {
  auto windowed = std::make_shared<corvanel::testing::ScriptedEngine>(
      rt.executor(), engine::EngineDescriptor{"p", "m", "M"},
      engine::EngineCapabilities{2'000'000, 4'096, {engine::InputKind::text}, {}});
  registry = extraction_registry(registry->graph, registry->chats,
                                 std::make_shared<corvanel::testing::OneEngineSource>(windowed),
                                 [this] { return current_settings(); }, nullptr,
                                 [this](ExtractionPart part) { return answer_part(std::move(part)); });
  std::vector<std::optional<std::uint64_t>> windows;
  on_part = [&](ExtractionPart& part) -> boost::asio::awaitable<PartResult> {
    {
      std::lock_guard lock(mutex);
      windows.push_back(part.window ? part.window->window_for(*part.extractor) : std::nullopt);
    }
    co_return Merged{1, 0, 0, 0, 0};
  };
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "a window named" : "none named");
    const std::string chat = named ? "named" : "stated";
    std::vector<Json> messages{corvanel::testing::user("u1", "hello")};
    for (int i = 1; i <= 3; ++i) messages.push_back(teacher("m" + std::to_string(i), 2'000));
    save_chat(chat, messages);
    if (named) {
      auto record = load_chat(chat);
      record.messages.emplace_back(store::session::answered_refusal_marker(
          corvanel::testing::context_refused_reply("p", "m", 8'192, 9'000, 2'000'000)));
      ASSERT_TRUE(registry->chats->save_session(record));
    }
    set_budget(4'096);
    parts.clear();
    windows.clear();
    ASSERT_TRUE(run_batch(chat));
    const std::vector<std::vector<std::string>> two{{"m1", "m2"}, {"m3"}};
    const std::vector<std::vector<std::string>> three{{"m1"}, {"m2"}, {"m3"}};
    EXPECT_EQ(passages_of(seen_parts()), named ? three : two);
    const std::optional<std::uint64_t> window = named ? std::optional<std::uint64_t>(8'192) : 2'000'000;
    EXPECT_EQ(windows, std::vector<std::optional<std::uint64_t>>(named ? 3 : 2, window));
  }
}

TEST_F(BatchTest, APartGetsItsPassagesRowsAndTheChatsSubject) {
  save_chat("c1",
            {corvanel::testing::assistant("m1", {corvanel::testing::text_block("x\ny")}, "stop"),
             corvanel::testing::user("u1", "ok"),
             corvanel::testing::assistant("m2", {corvanel::testing::text_block("z")}, "stop")},
            "biology");
  ASSERT_TRUE(run_batch("c1"));
  auto seen = seen_parts();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source_text, "TEACHER [m1]\nx\ny\n\nTEACHER [m2]\nz");
  EXPECT_EQ(seen[0].discipline, "biology");
  EXPECT_TRUE(seen[0].source_alive);
  EXPECT_EQ(seen[0].index, 1u);
  EXPECT_EQ(seen[0].count, 1u);
  ASSERT_EQ(seen[0].coverage_rows.size(), 2u);
  EXPECT_EQ(seen[0].coverage_rows[0].chat_id, "c1");
  EXPECT_EQ(seen[0].coverage_rows[0].fp, store::session::unit_fingerprint("m1", {"x", "y"}));
  EXPECT_EQ(seen[0].coverage_rows[0].tokens, 1u);
  EXPECT_EQ(seen[0].coverage_rows[1].fp, store::session::unit_fingerprint("m2", {"z"}));
}

TEST_F(BatchTest, CoveredProseIsLeftOutAndAnEditedMessageIsFoldedAgain) {
  save_chat("c1", {teacher("m1", 10), teacher("m2", 10), teacher("m3", 10)});
  // m1 is covered as it stands; m2 was covered before it was edited; m3's row is another chat's.
  const auto record = load_chat("c1");
  const auto units = store::session::all_coverage_units(record);
  std::vector<store::graph::CoverageRow> rows = {
      {"c1", units[0].fingerprint, 10, "t", {}},
      {"c1", store::session::unit_fingerprint("m2", {"old wording"}), 3, "t", {}},
      {"other", units[2].fingerprint, 10, "t", {}},
  };
  ASSERT_TRUE(store::graph::write_coverage_rows(*registry->graph, rows));
  ASSERT_TRUE(run_batch("c1"));
  EXPECT_EQ(passages_of(seen_parts()), (std::vector<std::vector<std::string>>{{"m2", "m3"}}));
}

TEST_F(BatchTest, NothingToFoldLeavesEverythingAlone) {
  save_chat("covered", {teacher("m1", 10)});
  const auto units = store::session::all_coverage_units(load_chat("covered"));
  ASSERT_TRUE(store::graph::write_coverage_rows(*registry->graph, {{"covered", units[0].fingerprint, 10, "t", {}}}));
  save_chat("silent", {corvanel::testing::user("u1", "hello"),
                       corvanel::testing::assistant("m1", {corvanel::testing::text_block("  \n ")}, "stop")});
  record_last_failure(*registry, "covered", "earlier");
  auto rx = subscribe_progress(*registry);
  for (const char* chat : {"covered", "silent"}) {
    auto stats = run_batch(chat);
    ASSERT_TRUE(stats);
    EXPECT_EQ(*stats, ExtractionStats{});
    EXPECT_TRUE(load_chat(chat).extractions.empty());
  }
  EXPECT_TRUE(events_until_now(rx).empty());
  EXPECT_TRUE(seen_parts().empty());
  EXPECT_EQ(last_failure(*registry, "covered")->message, "earlier");
}

TEST_F(BatchTest, TwoFailedPartsOfThreeAreCountedAndNoted) {
  set_budget(10);
  save_chat("c1", {teacher("m1", 10), teacher("m2", 10), teacher("m3", 10)});
  on_part = [](ExtractionPart& part) -> boost::asio::awaitable<PartResult> {
    if (part.run->run.index == 2) co_return Merged{2, 1, 3, 1, 0};
    co_return std::unexpected("model said no " + std::to_string(part.run->run.index));
  };
  auto rx = subscribe_progress(*registry);
  auto stats = run_batch("c1");
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (ExtractionStats{3, 1, 2, 2, 1, 3, 1}));
  EXPECT_EQ(last_failure(*registry, "c1")->message, "2 of 3 extraction part(s) failed: model said no 1");
  EXPECT_FALSE(last_failure(*registry, "c1")->code);
  EXPECT_EQ(finishes(events_until_now(rx)), (std::vector<std::string>{"failed c1"}));
  EXPECT_TRUE(list_extraction_runs(*registry).empty());

  const auto record = load_chat("c1");
  ASSERT_EQ(record.extractions.size(), 1u);
  EXPECT_EQ(*record.extractions[0].stats,
            (Json{{"nodesAppended", 2}, {"linksAppended", 1}, {"chainsAppended", 3}, {"chainsDropped", 1}}));
}

TEST_F(BatchTest, EveryPartFailingWritesUsageWithoutCounts) {
  save_chat("c1", {teacher("m1", 10)});
  on_part = [](ExtractionPart&) -> boost::asio::awaitable<PartResult> { co_return std::unexpected(std::string("boom")); };
  ASSERT_TRUE(run_batch("c1"));
  const auto record = load_chat("c1");
  ASSERT_EQ(record.extractions.size(), 1u);
  EXPECT_FALSE(record.extractions[0].stats);
  EXPECT_TRUE(record.extractions[0].stages);
  EXPECT_EQ(last_failure(*registry, "c1")->message, "1 of 1 extraction part(s) failed: boom");
}

TEST_F(BatchTest, AbortDuringTheSecondPartStopsTheBatch) {
  set_budget(10);
  save_chat("c1", {teacher("m1", 10), teacher("m2", 10), teacher("m3", 10)});
  record_last_failure(*registry, "c1", "earlier");
  on_part = [this](ExtractionPart& part) -> boost::asio::awaitable<PartResult> {
    if (part.run->run.index == 1) co_return Merged{1, 0, 0, 0, 0};
    EXPECT_TRUE(abort_extraction_runs(*registry, "c1"));
    co_return std::unexpected(std::string("aborted"));
  };
  auto rx = subscribe_progress(*registry);
  auto stats = run_batch("c1");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->parts_done, 1u);
  EXPECT_EQ(stats->parts_failed, 0u);
  EXPECT_EQ(seen_parts().size(), 2u);  // the third never ran
  EXPECT_EQ(finishes(events_until_now(rx)), (std::vector<std::string>{"aborted c1"}));
  EXPECT_EQ(load_chat("c1").extractions.size(), 1u);
  // A part merged and none failed: the old note goes.
  EXPECT_FALSE(last_failure(*registry, "c1"));
}

TEST_F(BatchTest, AnAbortWhileTheLastPartSucceedsIsNotNoticed) {
  save_chat("c1", {teacher("m1", 10)});
  on_part = [this](ExtractionPart&) -> boost::asio::awaitable<PartResult> {
    abort_extraction_runs(*registry, "c1");
    co_return Merged{1, 0, 0, 0, 0};
  };
  auto rx = subscribe_progress(*registry);
  ASSERT_TRUE(run_batch("c1"));
  EXPECT_EQ(finishes(events_until_now(rx)), (std::vector<std::string>{"done c1"}));
}

TEST_F(BatchTest, WithoutModelsTheBatchIsRefusedBeforeItClaims) {
  settings.cheap_slot.reset();
  settings.strong_slot.reset();
  save_chat("c1", {teacher("m1", 10)});
  auto rx = subscribe_progress(*registry);
  auto stats = run_batch("c1");
  ASSERT_FALSE(stats);
  ASSERT_TRUE(std::holds_alternative<ExtractionRefused>(stats.error()));
  const auto note = last_failure(*registry, "c1");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->code, "models_not_configured");
  EXPECT_EQ(note->message, extraction_error_text(stats.error()));
  EXPECT_EQ(finishes(events_until_now(rx)), (std::vector<std::string>{"refused c1"}));
  EXPECT_TRUE(seen_parts().empty());
  EXPECT_EQ(source->opens.load(), 0);
  EXPECT_TRUE(load_chat("c1").extractions.empty());
}

TEST_F(BatchTest, AChatThatDoesNotExistLeavesNoTrace) {
  auto rx = subscribe_progress(*registry);
  auto stats = run_batch("ghost");
  ASSERT_FALSE(stats);
  EXPECT_TRUE(std::holds_alternative<ChatNotFound>(stats.error()));
  EXPECT_EQ(extraction_error_text(stats.error()), "chat not found");
  EXPECT_TRUE(events_until_now(rx).empty());
  EXPECT_FALSE(last_failure(*registry, "ghost"));
}

TEST_F(BatchTest, UsageOfThePartsReachesTheEntryAndTheChat) {
  set_budget(10);
  save_chat("c1", {teacher("m1", 10), teacher("m2", 10)});
  std::vector<Json> live;
  on_part = [&](ExtractionPart& part) -> boost::asio::awaitable<PartResult> {
    part.usage.extractor.model = "p:m";
    part.usage.extractor.steps.push_back({.input_tokens = 100, .output_tokens = 10});
    set_run_usage(*part.run, part.usage);
    live.push_back(list_extraction_runs(*registry)[part.run->run.index - 1].usage);
    co_return Merged{1, 0, 0, 0, 0};
  };
  ASSERT_TRUE(run_batch("c1"));
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].dump(),
            R"({"extractor":{"model":"p:m","steps":[{"inputTokens":100,"outputTokens":10}]},"auditor":{"steps":[]}})");
  EXPECT_EQ(live[1]["extractor"]["steps"].size(), 2u);  // the batch's usage so far

  const auto record = load_chat("c1");
  ASSERT_EQ(record.extractions.size(), 1u);
  const auto& run = record.extractions[0];
  EXPECT_TRUE(run.started_at.ends_with("#000000"));
  EXPECT_TRUE(run.at);
  EXPECT_TRUE(run.duration_ms);
  ASSERT_TRUE(run.stages);
  ASSERT_TRUE(run.stages->extractor);
  EXPECT_EQ(run.stages->extractor->steps.size(), 2u);
  EXPECT_EQ((*run.stats)["nodesAppended"], 2);
}

TEST_F(BatchTest, ConcurrentBatchesNeverPassThePermitsOrTheGraphLock) {
  set_budget(10);
  constexpr int kChats = 6;
  for (int c = 0; c < kChats; ++c) {
    save_chat("c" + std::to_string(c), {teacher("m1", 10), teacher("m2", 10), teacher("m3", 10)});
  }
  std::atomic<int> extracting{0}, most_extracting{0}, merging{0}, most_merging{0};
  auto raise = [](std::atomic<int>& now, std::atomic<int>& most) {
    const int value = ++now;
    int seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
  };
  // The gates as the part run takes them.
  on_part = [&](ExtractionPart& part) -> boost::asio::awaitable<PartResult> {
    const auto& reg = *part.registry;
    {
      auto permit = co_await reg.extract_permits.acquire(part.cancel);
      if (!permit) co_return std::unexpected(std::string("aborted"));
      set_run_phase(reg, *part.run, ExtractionPhase::extracting);
      raise(extracting, most_extracting);
      co_await pause(3ms);
      --extracting;
    }
    set_run_phase(reg, *part.run, ExtractionPhase::waiting);
    auto guard = co_await reg.graph_lock.lock(part.cancel);
    if (!guard) co_return std::unexpected(std::string("aborted"));
    set_run_phase(reg, *part.run, ExtractionPhase::merging);
    raise(merging, most_merging);
    co_await pause(1ms);
    --merging;
    co_return Merged{1, 0, 0, 0, 0};
  };
  std::vector<base::TaskHandle> batches;
  std::atomic<int> merged_parts{0};
  for (int c = 0; c < kChats; ++c) {
    auto one = [](ExtractionRegistryPtr registry, std::string chat, std::atomic<int>& merged) -> boost::asio::awaitable<void> {
      auto stats = co_await run_extraction_batch(std::move(registry), std::move(chat));
      if (stats) merged += static_cast<int>(stats->parts_done);
    };
    batches.push_back(base::spawn_task(rt.executor(), one(registry, "c" + std::to_string(c), merged_parts), "batch"));
  }
  for (auto& batch : batches) EXPECT_EQ(batch.join_blocking_for(60s), std::optional<bool>(true));
  EXPECT_EQ(merged_parts.load(), kChats * 3);
  EXPECT_LE(most_extracting.load(), 3);
  EXPECT_GE(most_extracting.load(), 1);
  EXPECT_EQ(most_merging.load(), 1);
  EXPECT_EQ(registry->extract_permits.available(), 3u);
  EXPECT_TRUE(list_extraction_runs(*registry).empty());
}

TEST_F(BatchTest, ABatchAskedForWhileOneRunsRunsOnceMoreAfterIt) {
  save_chat("c1", {teacher("m1", 10)});
  base::CancelSignal release, first_part_started;
  on_part = [&](ExtractionPart& part) -> boost::asio::awaitable<PartResult> {
    if (part.passage_ids->contains("m1")) {
      first_part_started.cancel();
      co_await release.wait();
    }
    // As a merge does: the stretch is covered from now on.
    EXPECT_TRUE(store::graph::write_coverage_rows(*part.registry->graph, part.coverage_rows));
    co_return Merged{1, 0, 0, 0, 0};
  };
  auto first = base::spawn_task(
      rt.executor(),
      [](ExtractionRegistryPtr registry) -> boost::asio::awaitable<void> {
        auto stats = co_await run_extraction_batch(registry, "c1");
        EXPECT_TRUE(stats);
      }(registry),
      "first batch");
  rt.block_on(first_part_started.wait());

  // A turn settled meanwhile: its batch finds the chat busy and returns at once.
  save_chat("c1", {teacher("m1", 10), teacher("m2", 10)});
  auto second = run_batch("c1");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, ExtractionStats{});

  release.cancel();
  ASSERT_EQ(first.join_blocking_for(30s), std::optional<bool>(true));
  EXPECT_EQ(passages_of(seen_parts()), (std::vector<std::vector<std::string>>{{"m1"}, {"m2"}}));
  EXPECT_EQ(load_chat("c1").extractions.size(), 2u);
}

TEST_F(BatchTest, AnAbortForgetsTheBatchAskedForMeanwhile) {
  save_chat("c1", {teacher("m1", 10)});
  base::CancelSignal started;
  on_part = [&](ExtractionPart& part) -> boost::asio::awaitable<PartResult> {
    started.cancel();
    co_await part.cancel.wait();
    co_return std::unexpected(std::string("aborted"));
  };
  auto first = base::spawn_task(
      rt.executor(),
      [](ExtractionRegistryPtr registry) -> boost::asio::awaitable<void> {
        (void)co_await run_extraction_batch(registry, "c1");
      }(registry),
      "first batch");
  rt.block_on(started.wait());
  ASSERT_TRUE(run_batch("c1"));  // remembered
  EXPECT_TRUE(abort_extraction_runs(*registry, "c1"));
  ASSERT_EQ(first.join_blocking_for(30s), std::optional<bool>(true));
  EXPECT_EQ(seen_parts().size(), 1u);
}

}  // namespace
}  // namespace corvanel::agents::extraction::testing
