/*
 * Imports notes files through run_notes_import, with the fixture's on_part answering for each part
 * in place of the models, and checks what an import leaves behind. A file's path gives the key
 * under which its claim, source entry and finish event are found. The tests compare the returned
 * outcome with that stored state, covering completion, failure, abort, a busy file, missing models
 * and a task destroyed midway. The last test needs no registry and checks the JSON row written for
 * an outcome.
 */
#include "agents/extraction/batch_fixture.h"

#include "agents/refusal/refusal.h"
#include "store/graph/files.h"

#include <thread>

namespace corvanel::agents::extraction::testing {
namespace {

using namespace std::chrono_literals;
using store::graph::Merged;

class NotesImportTest : public BatchTest {
 protected:
  // Blocks until the import has ended, so the checks after it see its final state.
  NotesImportOutcome import(std::string path, std::string text) {
    return rt.block_on(run_notes_import(registry, gate, std::move(path), std::move(text)));
  }
  // An unreadable sources document and an absent key both give nullopt.
  std::optional<store::graph::SourceEntry> source_entry(const std::string& key) {
    auto sources = store::graph::read_sources_doc(*registry->graph);
    if (!sources) return std::nullopt;
    auto found = sources->find(key);
    if (found == sources->end()) return std::nullopt;
    return found->second;
  }
  std::size_t checkpoints() { return store::graph::read_checkpoint_rows(*registry->graph)->records.size(); }

  // Copies share one count of permits: the stuck import below runs on a copy, yet this member then
  // reads 2 of 3.
  base::Semaphore gate{3};
};

// The last line ends in a newline too, which is why the expected part texts below add their final
// line by hand.
std::string lines_of(std::size_t count, std::string_view line) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += line;
    text += '\n';
  }
  return text;
}

TEST_F(NotesImportTest, AFileOfSeveralPartsIsFoldedAndRecorded) {
  // Each `abcd` line uses one unit of the budget, so 600 lines split into parts of 500 and 100.
  set_budget(500);
  const std::string path = "notes/a.md";
  // Written out, not computed, so that a changed derivation fails here; it would file the same
  // path under a new key and lose sight of its earlier runs.
  const std::string key = "src_b33a8099b0121956";
  auto rx = subscribe_progress(*registry);
  auto outcome = import(path, lines_of(600, "abcd"));
  ASSERT_TRUE(std::holds_alternative<notes_import::Completed>(outcome));
  // In order: parts, done, failed, then nodes, links and chains appended, and chains dropped. Two
  // parts each add one node.
  EXPECT_EQ(std::get<notes_import::Completed>(outcome).stats, (ExtractionStats{2, 2, 0, 2, 0, 0, 0}));

  auto seen = seen_parts();
  ASSERT_EQ(seen.size(), 2u);
  // A notes part carries its source key in the chat_id field.
  EXPECT_EQ(seen[0].chat_id, key);
  EXPECT_EQ(seen[0].source_text, "FILE notes/a.md (part 1/2)\n\n" + lines_of(499, "abcd") + "abcd");
  EXPECT_EQ(seen[1].source_text, "FILE notes/a.md (part 2/2)\n\n" + lines_of(99, "abcd") + "abcd");
  EXPECT_TRUE(seen[0].coverage_rows.empty());
  EXPECT_FALSE(seen[0].passage_ids);
  EXPECT_FALSE(seen[0].discipline);
  EXPECT_TRUE(seen[0].source_alive);

  auto entry = source_entry(key);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file_path, path);
  EXPECT_TRUE(entry->imported_at);
  ASSERT_EQ(entry->extractions.size(), 1u);
  EXPECT_EQ(entry->extractions[0]["stats"],
            (Json{{"nodesAppended", 2}, {"linksAppended", 0}, {"chainsAppended", 0}}));
  // One checkpoint for the whole import, not one per part.
  EXPECT_EQ(checkpoints(), 1u);
  EXPECT_FALSE(entry->unfinished);  // completed: nothing says it is still to import
  EXPECT_EQ(finishes(events_until_now(rx)), (std::vector<std::string>{"done " + key}));

  // A second import of the same path keeps the history and adds its own run.
  ASSERT_TRUE(std::holds_alternative<notes_import::Completed>(import(path, "one line\n")));
  EXPECT_EQ(source_entry(key)->extractions.size(), 2u);
}

TEST_F(NotesImportTest, AnEmptyFileShowsOnePartAndCompletes) {
  auto rx = subscribe_progress(*registry);
  auto outcome = import("empty.md", "\n\r\n\n");
  ASSERT_TRUE(std::holds_alternative<notes_import::Completed>(outcome));
  EXPECT_EQ(std::get<notes_import::Completed>(outcome).stats, ExtractionStats{});
  // A file of nothing but line breaks runs no part, yet it completes, writes its checkpoint and
  // announces that it is done.
  EXPECT_TRUE(seen_parts().empty());
  EXPECT_EQ(checkpoints(), 1u);
  EXPECT_EQ(finishes(events_until_now(rx)), (std::vector<std::string>{"done " + import_source_id("empty.md")}));
}

TEST_F(NotesImportTest, UnmergedPartsEndTheImportByWhatHappened) {
  set_budget(1);
  struct Case {
    const char* name;
    std::function<PartResult(const ExtractionPart&)> answer;
    std::string label;
    std::string error;
    std::uint64_t parts_run;
  };
  // Budget 1 cuts the three-line file into three parts, indexed from 1. The error kept is the
  // first one: when all fail it is "bad 1", not "bad 3". The abort comes from inside part 1, so
  // parts 2 and 3 never run, and with no part error to quote the general text is used.
  const Case cases[] = {
      {"every part fails", [](const ExtractionPart& p) -> PartResult {
         return std::unexpected("bad " + std::to_string(p.run->run.index));
       }, "failed", "bad 1", 3},
      {"some merge", [](const ExtractionPart& p) -> PartResult {
         if (p.run->run.index == 2) return std::unexpected(std::string("bad 2"));
         return Merged{1, 0, 0, 0, 0};
       }, "partial", "bad 2", 3},
      {"abort after a merged part", [this](const ExtractionPart& p) -> PartResult {
         abort_extraction_runs(*registry, p.chat_id);
         return Merged{1, 0, 0, 0, 0};
       }, "aborted", "chunk(s) did not merge", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts.clear();
    // A coroutine lambda reads its captures from the lambda object, here held by on_part, so
    // on_part must not be replaced while an import runs. import() blocks, so the next round finds
    // none running.
    on_part = [&c](ExtractionPart& part) -> boost::asio::awaitable<PartResult> { co_return c.answer(part); };
    const std::string path = "file" + std::to_string(n++) + ".md";
    auto rx = subscribe_progress(*registry);
    auto outcome = import(path, "a\nb\nc\n");
    ASSERT_TRUE(std::holds_alternative<notes_import::Ended>(outcome));
    const auto& ended = std::get<notes_import::Ended>(outcome);
    EXPECT_EQ(ended.label, c.label);
    EXPECT_EQ(ended.error, c.error);
    // Counts the planned parts, so it stays 3 even when the abort lets only one run.
    EXPECT_EQ(ended.stats.parts, 3u);
    EXPECT_EQ(seen_parts().size(), c.parts_run);
    EXPECT_EQ(finishes(events_until_now(rx)), (std::vector<std::string>{c.label + " " + import_source_id(path)}));
    // A run that did not complete still enters the file's history, while `unfinished` stays set.
    // Each case has its own path, hence one run per entry.
    EXPECT_EQ(source_entry(import_source_id(path))->extractions.size(), 1u);
    EXPECT_EQ(source_entry(import_source_id(path))->unfinished, true);
  }
  // No checkpoint in any of the cases, not even where some parts merged.
  EXPECT_EQ(checkpoints(), 0u);
}

TEST_F(NotesImportTest, TheSamePathWhileItRunsIsBusy) {
  const std::string key = import_source_id("a.md");
  base::CancelSignal cancel;
  // Claims the key by hand, standing in for an import under way; the second one must then turn
  // back before it writes a source entry.
  ASSERT_TRUE(register_extraction_runs(*registry, key, {new_run_entry(key, "a.md", "t#000000", 1, 1, cancel)}));
  EXPECT_TRUE(std::holds_alternative<notes_import::Busy>(import("a.md", "x\n")));
  EXPECT_TRUE(seen_parts().empty());
  EXPECT_FALSE(source_entry(key));
}

TEST_F(NotesImportTest, WithoutModelsNothingIsClaimedOrWritten) {
  settings.cheap_slot.reset();
  settings.strong_slot.reset();
  auto outcome = import("a.md", "x\n");
  ASSERT_TRUE(std::holds_alternative<notes_import::Refused>(outcome));
  EXPECT_EQ(roles::role_model_failure_code(std::get<notes_import::Refused>(outcome).failure), "models_not_configured");
  EXPECT_FALSE(source_entry(import_source_id("a.md")));
  // The refusal is only returned to the caller: it is not remembered as the file's last failure,
  // and no permit stays taken.
  EXPECT_FALSE(last_failure(*registry, import_source_id("a.md")));
  EXPECT_EQ(gate.available(), 3u);
}

TEST_F(NotesImportTest, AnImportThatNeverFinishesGivesBackItsClaimAndPermit) {
  // The import's task is destroyed mid-part (its runtime stops): the file's key must not stay
  // claimed (it would refuse every node deletion until a restart) and its permit comes back.
  const base::CancelSignal never;
  on_part = [never](ExtractionPart&) -> boost::asio::awaitable<PartResult> {
    co_await never.wait();
    co_return Merged{1, 0, 0, 0, 0};
  };
  const std::string key = import_source_id("stuck.md");
  {
    // A runtime of its own, so that leaving this scope destroys the suspended task while the
    // registry and gate live on to be checked.
    base::Runtime own{1};
    // The registry and gate are parameters, not captures: parameters are copied into the coroutine
    // frame, whereas the lambda itself is gone once this statement ends.
    base::spawn(own.executor(), [](ExtractionRegistryPtr registry, base::Semaphore gate) -> boost::asio::awaitable<void> {
      (void)co_await run_notes_import(std::move(registry), std::move(gate), "stuck.md", "line\n");
    }(registry, gate), "stuck import");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (seen_parts().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(seen_parts().size(), 1u);
    EXPECT_TRUE(extraction_running(*registry, key));
    EXPECT_EQ(gate.available(), 2u);
    // While it runs, as after a crash, the file's entry says it is not wholly imported.
    ASSERT_TRUE(source_entry(key));
    EXPECT_EQ(source_entry(key)->unfinished, true);
    // The run is added to the history only when it ends.
    EXPECT_TRUE(source_entry(key)->extractions.empty());
  }
  EXPECT_FALSE(extraction_running(*registry, key));
  EXPECT_EQ(gate.available(), 3u);
}

TEST(ImportResultRow, OneRowPerOutcome) {
  // Every value differs, so two swapped fields would show. The dropped chains (7) have no member
  // in the JSON.
  const ExtractionStats stats{.parts = 3, .parts_done = 2, .parts_failed = 1, .nodes_appended = 4,
                              .links_appended = 5, .chains_appended = 6, .chains_dropped = 7};
  const Json stats_json = Json::parse(
      R"({"batches":3,"mergedBatches":2,"failedBatches":1,"nodesAppended":4,"linksAppended":5,"chainsAppended":6})");
  // Only Completed and Ended carry stats. A refusal shares the "failed" outcome with Failed and is
  // told apart by its `code`.
  const std::pair<NotesImportOutcome, Json> cases[] = {
      {notes_import::Completed{stats},
       {{"requestIndex", 4}, {"filePath", "a.md"}, {"ok", true}, {"outcome", "completed"}, {"stats", stats_json}}},
      {notes_import::Busy{},
       {{"requestIndex", 4}, {"filePath", "a.md"}, {"ok", false}, {"outcome", "busy"},
        {"error", "this file is already mid-import"}}},
      {notes_import::Ended{"partial", "chunk(s) did not merge", stats},
       {{"requestIndex", 4}, {"filePath", "a.md"}, {"ok", false}, {"outcome", "partial"},
        {"error", "chunk(s) did not merge"}, {"stats", stats_json}}},
      {notes_import::Failed{"disk full"},
       {{"requestIndex", 4}, {"filePath", "a.md"}, {"ok", false}, {"outcome", "failed"}, {"error", "disk full"}}},
      {notes_import::Refused{roles::EngineOpenFailed{"openai:m", "no route"}},
       {{"requestIndex", 4}, {"filePath", "a.md"}, {"ok", false}, {"outcome", "failed"},
        {"error", "could not open the model openai:m: no route"}, {"code", "engine_unavailable"}}},
  };
  for (const auto& [outcome, row] : cases) {
    const Json written = import_result_to_json(4, "a.md", outcome);
    EXPECT_EQ(written.dump(), row.dump());
  }

  // A refusal's reply members follow; the ones the row has keep their place.
  const refusal::Refusal missing = refusal::ProviderKeyMissing{"openai", {refusal::ModelTier::cheap}};
  const Json refused = import_result_to_json(0, "b.md", notes_import::Refused{missing});
  Json expected = {{"requestIndex", 0}, {"filePath", "b.md"}, {"ok", false}, {"outcome", "failed"},
                   {"error", refusal::refusal_text(missing)}, {"code", "provider_key_missing"}};
  const Json message = refusal::refusal_message(missing);
  for (const auto& [key, value] : message.items()) expected[key] = value;
  EXPECT_EQ(refused.dump(), expected.dump());
  // Guards the comparison above, which an empty refusal_message would also satisfy.
  EXPECT_TRUE(refused.contains("provider"));
}

}  // namespace
}  // namespace corvanel::agents::extraction::testing
