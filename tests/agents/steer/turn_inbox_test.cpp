/*
 * Tests the queue that carries notes from background producers into a running turn. Pushing drops
 * a note whose id is already waiting. Draining empties the queue in arrival order, skips notes
 * whose id the transcript already holds, appends the rest through a callback and records every
 * drained id as consumed. The two checks together give single delivery, since the queue forgets an
 * id once it is drained and the transcript then takes over. The last test runs this under
 * concurrent pushes.
 */
#include "agents/steer/turn_inbox.h"

#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <map>

namespace corvanel::agents::steer {
namespace {

using store::session::MarkerMessage;
using store::session::StoredMessage;
using store::session::UserMessage;

// The default type is stored as a marker, while "learner-steer" is stored as a user message, so
// the type passed here decides which variant a test must read.
WakeCargo custom_note(std::string id, std::string content, std::string type = "subagent-steer") {
  WakeCargo note;
  note.id = std::move(id);
  note.custom_type = std::move(type);
  note.content = std::move(content);
  note.display = true;
  note.details = Json{{"jobId", "job_1"}};
  note.timestamp = "2026-01-01T00:00:00.000Z";
  return note;
}

// Drains into `transcript` the way the step loop does: the appender writes the transcript.
std::vector<std::string> drain_into(TurnInbox& inbox, std::vector<StoredMessage>& transcript) {
  // The callback grows the same vector that the drain was given to search. A push_back may
  // reallocate it, so references to its elements do not survive an append.
  std::vector<std::string> consumed;
  drain_turn_notes(inbox, transcript, consumed, [&](StoredMessage message) { transcript.push_back(std::move(message)); });
  return consumed;
}

TEST(TurnInbox, ASecondPushOfAQueuedIdIsDroppedAndTheFirstContentWins) {
  TurnInbox inbox;
  push_turn_note(inbox, custom_note("steer-job_1", "first"));
  push_turn_note(inbox, custom_note("steer-job_2", "other"));
  push_turn_note(inbox, custom_note("steer-job_1", "second"));

  std::vector<StoredMessage> transcript;
  // The dropped push leaves no trace: steer-job_1 is listed once and keeps its first place in the
  // order.
  EXPECT_EQ(drain_into(inbox, transcript), (std::vector<std::string>{"steer-job_1", "steer-job_2"}));
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(std::get<MarkerMessage>(transcript[0]).content, "first");

  // Once drained, the id may be queued again; the transcript then keeps it from a second delivery.
  push_turn_note(inbox, custom_note("steer-job_1", "again"));
  // Consumed means taken off the queue, not appended. The id is reported again although the
  // transcript stays at two messages.
  EXPECT_EQ(drain_into(inbox, transcript), (std::vector<std::string>{"steer-job_1"}));
  EXPECT_EQ(transcript.size(), 2u);
}

TEST(TurnInbox, DrainingAppendsNotesInArrivalOrderInTheirStoredForms) {
  TurnInbox inbox;
  // This type marks words from the learner, which must reach the transcript as a user message.
  WakeCargo steer = custom_note("steer_abc", "slow down please", "learner-steer");
  steer.details.reset();
  steer.timestamp = "2026-02-03T04:05:06.789Z";
  push_turn_note(inbox, steer);
  push_turn_note(inbox, custom_note("steer-job_9", "[background result: research] ..."));

  std::vector<StoredMessage> transcript;
  drain_into(inbox, transcript);
  ASSERT_EQ(transcript.size(), 2u);

  // std::get throws if the variant holds another type, so this line also checks which stored form
  // was chosen.
  const auto& user = std::get<UserMessage>(transcript[0]);
  EXPECT_EQ(user.id, "steer_abc");
  EXPECT_EQ(user.content, "slow down please");
  EXPECT_EQ(user.timestamp, "2026-02-03T04:05:06.789Z");
  EXPECT_TRUE(user.extra.empty());

  const auto& marker = std::get<MarkerMessage>(transcript[1]);
  EXPECT_EQ(marker.id, "steer-job_9");
  EXPECT_EQ(marker.custom_type, "subagent-steer");
  EXPECT_TRUE(marker.display);
  EXPECT_EQ(marker.details, (Json{{"jobId", "job_1"}}));
}

TEST(TurnInbox, ANoteTheTranscriptHoldsIsConsumedButNotAppendedAgain) {
  TurnInbox inbox;
  std::vector<StoredMessage> transcript;
  UserMessage saved;
  saved.id = "steer_saved";
  saved.content = "already saved by the input path";
  transcript.push_back(saved);
  // A raw message counts by its "id" too.
  transcript.push_back(store::session::RawJson{Json{{"id", "steer-job_raw"}, {"kind", "legacy"}}});

  push_turn_note(inbox, custom_note("steer_saved", "already saved by the input path", "learner-steer"));
  push_turn_note(inbox, custom_note("steer-job_raw", "x"));
  push_turn_note(inbox, custom_note("steer-job_new", "y"));

  // All three ids are reported, including the two that were skipped, so the caller can settle
  // those notes as well.
  EXPECT_EQ(drain_into(inbox, transcript), (std::vector<std::string>{"steer_saved", "steer-job_raw", "steer-job_new"}));
  ASSERT_EQ(transcript.size(), 3u);
  EXPECT_EQ(std::get<MarkerMessage>(transcript[2]).id, "steer-job_new");
}

TEST(TurnInbox, AnEmptyInboxAppendsAndRecordsNothing) {
  TurnInbox inbox;
  std::vector<StoredMessage> transcript;
  bool appended = false;
  std::vector<std::string> consumed;
  drain_turn_notes(inbox, transcript, consumed, [&](StoredMessage) { appended = true; });
  EXPECT_FALSE(appended);
  EXPECT_TRUE(consumed.empty());
}

// A producer is a plain function, not a lambda: its coroutine must not outlive a closure.
boost::asio::awaitable<void> produce_notes(std::shared_ptr<TurnInbox> inbox, std::atomic<int>* producers_left, int p,
                                           int notes) {
  // The coroutine's own executor is needed for the post below.
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < notes; ++i) {
    // Each producer walks the ids from its own starting point, so pushes of one id race.
    const int n = (i + p * 7) % notes;
    push_turn_note(*inbox, custom_note("note-" + std::to_string(n), "from producer " + std::to_string(p)));
    // Posting back to the executor lets other coroutines run between batches of pushes, so pushes
    // and drains interleave.
    if (i % 5 == 0) co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  // The count drops only after the last push, so a reader that sees zero knows that every note has
  // been queued.
  producers_left->fetch_sub(1);
}

// Many producers on the runtime's threads push overlapping notes while the turn drains between
// its steps: every note reaches the transcript exactly once, and every push that was not a
// queued duplicate is accounted for as consumed.
TEST(TurnInbox, NotesPushedConcurrentlyAreDeliveredExactlyOnce) {
  constexpr int kProducers = 48;
  constexpr int kNotes = 150;
  base::Runtime runtime(4);
  auto inbox = std::make_shared<TurnInbox>();
  // Producers share ownership of the inbox but hold only a raw pointer to this counter, so it must
  // outlive them all.
  std::atomic<int> producers_left{kProducers};

  std::vector<base::TaskHandle> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(base::spawn_task(runtime.executor(), produce_notes(inbox, &producers_left, p, kNotes), "producer"));
  }

  // Only the turn coroutine touches these two vectors while producers run, so they need no lock.
  // The inbox is the only place where notes cross threads.
  std::vector<StoredMessage> transcript;
  std::vector<std::string> consumed;
  // This coroutine may be a lambda that captures by reference, because the closure is a local that
  // lives until block_on returns.
  auto turn = [&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto append = [&](StoredMessage message) { transcript.push_back(std::move(message)); };
    while (producers_left.load() > 0) {
      drain_turn_notes(*inbox, transcript, consumed, append);
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    // Notes can arrive between the last drain in the loop and the moment the count reaches zero.
    // This final drain picks them up.
    drain_turn_notes(*inbox, transcript, consumed, append);
  };
  runtime.block_on(turn());
  for (auto& producer : producers) ASSERT_EQ(producer.join_blocking_for(std::chrono::seconds(60)), true);

  std::map<std::string, int> delivered;
  for (const StoredMessage& message : transcript) ++delivered[std::get<MarkerMessage>(message).id];
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kNotes));
  for (const auto& [id, count] : delivered) EXPECT_EQ(count, 1) << id;
  // There are 48 * 150 = 7200 pushes, and an id can be queued again after each drain, so timing
  // decides how many are consumed. Only the lower bound of one per note is certain.
  EXPECT_GE(consumed.size(), static_cast<std::size_t>(kNotes));
  std::vector<StoredMessage> after;
  // Draining into a fresh transcript would report any leftover note as consumed, so an empty list
  // proves the queue was emptied.
  EXPECT_TRUE(drain_into(*inbox, after).empty());
}

}  // namespace
}  // namespace corvanel::agents::steer
