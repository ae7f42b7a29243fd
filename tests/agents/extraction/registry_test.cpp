/*
 * Checks the bookkeeping of extraction batches through the registry's free functions, without
 * running a real part. A test builds a registry over its own temporary folder, makes run entries
 * with `batch`, hands them over under a chat id, then looks at the listing, the cancel signals or
 * the event channel. Entries are shared pointers, so a test that keeps its copy can watch what the
 * registry does to them, even after the batch has left the list. Event tests must subscribe before
 * the calls they want to observe.
 */
#include "agents/extraction/registry.h"

#include "agents/extraction/part_run.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <variant>

namespace corvanel::agents::extraction {
namespace {

using namespace std::chrono_literals;
namespace ev = extraction_event;

// Both stores share one folder, and the two null arguments and default settings suffice because
// these tests touch only batches, events, ids and failure notes. A part that did start would end
// with the error from `no_parts`.
ExtractionRegistryPtr bare_registry(const std::filesystem::path& dir) {
  PartRunner no_parts = [](ExtractionPart) -> boost::asio::awaitable<std::expected<store::graph::Merged, std::string>> {
    co_return std::unexpected(std::string("no part runner in this test"));
  };
  return extraction_registry(std::make_shared<store::graph::GraphStore>(dir),
                             std::make_shared<store::session::ChatStore>(dir), nullptr,
                             [] { return store::settings::SettingsView{}; }, nullptr, std::move(no_parts));
}

// Indexes run from 1 to `count`, so `entries[1]` is part 2. The entries are all built from one
// signal, which is why cancelling the batch is visible through the caller's own `cancel`.
std::vector<RunEntryPtr> batch(std::string_view chat_id, std::string_view started_at, std::uint64_t count,
                               const base::CancelSignal& cancel) {
  std::vector<RunEntryPtr> entries;
  for (std::uint64_t i = 1; i <= count; ++i) {
    entries.push_back(new_run_entry(std::string(chat_id), "Cells", std::string(started_at), i, count, cancel));
  }
  return entries;
}

// Every event already sent to `rx`, in order, without waiting for more.
std::vector<ExtractionEvent> drain(base::Runtime& rt, ExtractionEventReceiver& rx, std::size_t expected) {
  // `expected` limits the number of receives, so it must not exceed what was sent. A receive that
  // yields nothing ends the loop early, and the caller's size check then reports the shortfall.
  std::vector<ExtractionEvent> events;
  for (std::size_t i = 0; i < expected; ++i) {
    auto got = rt.block_on(rx.receive());
    if (!got) break;
    events.push_back(std::move(*got));
  }
  return events;
}

TEST(ExtractionRegistry, ASecondBatchOfOneSourceIsRefusedAndTheFirstIsUntouched) {
  corvanel::testing::TempDir dir;
  auto registry = bare_registry(dir.path());
  base::CancelSignal first_cancel, second_cancel;
  auto first = batch("c1", "2026-01-01T00:00:00.000Z#000000", 2, first_cancel);
  // Set before registration, so finding `auditing` in the listing later shows that the original
  // entry is still there and was not replaced.
  set_run_phase(*registry, *first[1], ExtractionPhase::auditing);
  ASSERT_TRUE(register_extraction_runs(*registry, "c1", first));

  auto second = batch("c1", "2026-01-01T00:00:01.000Z#000001", 3, second_cancel);
  // The batch is moved into the call below, leaving this weak pointer as the test's only link to
  // the entry. It expires only if the refusing registry keeps no reference.
  std::weak_ptr<RunEntry> refused = second[0];
  EXPECT_FALSE(register_extraction_runs(*registry, "c1", std::move(second)));
  EXPECT_TRUE(refused.expired());

  auto runs = list_extraction_runs(*registry);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].index, 1u);
  EXPECT_EQ(runs[1].phase, ExtractionPhase::auditing);
  EXPECT_TRUE(extraction_running(*registry, "c1"));
  EXPECT_FALSE(extraction_running(*registry, "c2"));
}

TEST(ExtractionRegistry, AnEmptyListRegistersWithoutBlockingTheNext) {
  corvanel::testing::TempDir dir;
  auto registry = bare_registry(dir.path());
  base::CancelSignal cancel;
  // An empty batch is accepted but occupies nothing: there is nothing to abort afterwards, and a
  // real batch for the same chat can follow.
  EXPECT_TRUE(register_extraction_runs(*registry, "c1", {}));
  EXPECT_FALSE(abort_extraction_runs(*registry, "c1"));
  EXPECT_TRUE(register_extraction_runs(*registry, "c1", batch("c1", "t#000000", 1, cancel)));
}

TEST(ExtractionRegistry, AbortFiresEverySignalAndLeavesTheEntriesListed) {
  corvanel::testing::TempDir dir;
  auto registry = bare_registry(dir.path());
  EXPECT_FALSE(abort_extraction_runs(*registry, "never"));
  base::CancelSignal cancel;
  auto entries = batch("c1", "t#000000", 2, cancel);
  ASSERT_TRUE(register_extraction_runs(*registry, "c1", entries));
  EXPECT_TRUE(abort_extraction_runs(*registry, "c1"));
  // The caller's signal and the entry's own copy share one state, so both report the cancellation.
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_TRUE(entries[1]->cancel.is_cancelled());
  // Aborting only signals. The entries stay listed until `finish_extraction_runs` takes the batch
  // out.
  EXPECT_EQ(list_extraction_runs(*registry).size(), 2u);
}

TEST(ExtractionRegistry, ListingsSortByBatchIdAndKeepPartOrder) {
  corvanel::testing::TempDir dir;
  auto registry = bare_registry(dir.path());
  EXPECT_TRUE(list_extraction_runs(*registry).empty());
  base::CancelSignal a, b;
  // The later batch is registered first, so insertion order would put `zz_late` in front. Sorted
  // by batch id, the four rows are `aa_early` 1, 2, 3 and then `zz_late` 1.
  ASSERT_TRUE(register_extraction_runs(*registry, "zz_late", batch("zz_late", "2026-01-02T00:00:00.000Z#000001", 1, a)));
  ASSERT_TRUE(register_extraction_runs(*registry, "aa_early", batch("aa_early", "2026-01-01T00:00:00.000Z#000000", 3, b)));
  auto runs = list_extraction_runs(*registry);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].chat_id, "aa_early");
  EXPECT_EQ(runs[0].index, 1u);
  EXPECT_EQ(runs[2].index, 3u);
  EXPECT_EQ(runs[3].chat_id, "zz_late");
}

TEST(ExtractionRegistry, PhasesAndEndsAreAnnouncedAfterTheBatchLeftToo) {
  corvanel::testing::TempDir dir;
  base::Runtime rt(1);
  auto registry = bare_registry(dir.path());
  // Nobody listens yet: dropped without harm.
  broadcast_progress(*registry, ev::Finished{"done", "nobody"});
  // The broadcast above came before this subscription and must not show up: the first event
  // drained below is the `extracting` progress.
  auto rx = subscribe_progress(*registry);

  base::CancelSignal cancel;
  auto entries = batch("c1", "t#000000", 2, cancel);
  ASSERT_TRUE(register_extraction_runs(*registry, "c1", entries));
  set_run_phase(*registry, *entries[1], ExtractionPhase::extracting);
  finish_extraction_runs(*registry, "c1", "done");
  set_run_phase(*registry, *entries[1], ExtractionPhase::merging);  // the part still holds its entry
  // An end is announced even for a chat that has no batch, which makes this the fourth event.
  finish_extraction_runs(*registry, "never", "failed");

  auto events = drain(rt, rx, 4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], ExtractionEvent(ev::Progress{ExtractionPhase::extracting, 2, "c1"}));
  EXPECT_EQ(events[1], ExtractionEvent(ev::Finished{"done", "c1"}));
  EXPECT_EQ(events[2], ExtractionEvent(ev::Progress{ExtractionPhase::merging, 2, "c1"}));
  EXPECT_EQ(events[3], ExtractionEvent(ev::Finished{"failed", "never"}));
  EXPECT_TRUE(list_extraction_runs(*registry).empty());
  // The late phase change was written to the entry itself, not only broadcast, although the
  // listing is already empty.
  EXPECT_EQ(entries[1]->run.phase, ExtractionPhase::merging);
}

TEST(ExtractionRegistry, BatchIdsSortInTheOrderTheyBegan) {
  // Six digits is a minimum width: 7 is padded to 000007, while 1000000 takes seven digits and is
  // not cut. Within one timestamp the padding makes text order follow the counter up to 999999.
  EXPECT_EQ(format_batch_id(0, 7), "1970-01-01T00:00:00.000Z#000007");
  EXPECT_EQ(format_batch_id(0, 999999), "1970-01-01T00:00:00.000Z#999999");
  EXPECT_EQ(format_batch_id(0, 1000000), "1970-01-01T00:00:00.000Z#1000000");
  corvanel::testing::TempDir dir;
  auto registry = bare_registry(dir.path());
  const std::string first = next_batch_id(*registry);
  const std::string second = next_batch_id(*registry);
  EXPECT_TRUE(first.ends_with("#000000"));
  EXPECT_TRUE(second.ends_with("#000001"));
  // When both ids fall in the same millisecond, the counter alone decides this text comparison.
  EXPECT_LT(first, second);
}

TEST(ExtractionRegistry, FailureNotesAreReplacedAndCleared) {
  corvanel::testing::TempDir dir;
  auto registry = bare_registry(dir.path());
  EXPECT_FALSE(last_failure(*registry, "c1"));
  record_last_failure(*registry, "c1", "first", "models_not_configured");
  // Recorded without a code, so the note must be replaced as a whole: a leftover
  // `models_not_configured` would fail the check on `note->code`.
  record_last_failure(*registry, "c1", "second");
  auto note = last_failure(*registry, "c1");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->message, "second");
  EXPECT_FALSE(note->code);
  EXPECT_TRUE(note->at.ends_with("Z"));
  clear_last_failure(*registry, "c1");
  // Clearing a note that is already gone must do no harm.
  clear_last_failure(*registry, "c1");
  EXPECT_FALSE(last_failure(*registry, "c1"));
}

}  // namespace
}  // namespace corvanel::agents::extraction
