// The write-back of a review session's grades after a turn: into review.json's items and the
// session's own sitting, once however often it runs over the same transcript.
#include "app/review/write_back.h"

#include "api/state.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "platform/clock.h"
#include "store/review/document.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace corvanel::app {
namespace {

namespace review = store::review;
using namespace corvanel::testing;

// The frozen present of these tests. Results are stamped with it, and the due dates expected below
// lie exactly one day after it.
const std::int64_t kWriteBackNow = *base::parse_iso_timestamp_ms("2026-03-05T10:00:00.000Z");

class ReviewWriteBack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the state is built, so that nothing in it starts out on the real clock.
    platform::set_clock_for_testing([] { return static_cast<std::uint64_t>(kWriteBackNow); });
    state = api::new_app_state(api::core_config(dir.path()), std::string(64, 'a'));
  }
  // The replaced clock would otherwise stay in force for tests that run later in the same process.
  void TearDown() override { platform::set_clock_for_testing({}); }

  // A review session over n1 and n2: n1 missed on a first problem, then both solved on a
  // second; n1's retry is its second attempt.
  void store_graded_sitting() {
    // A conclude call names no node, so its grade goes to the targets of the problem before it. k1
    // follows p1 and gives n1 a miss; k2 follows p2 and gives both n1 and n2 a good. That makes
    // three results from two grades.
    auto record = session_with(
        {user("u0", "Start my review"),
         assistant("a1", {tool_call("p1", "problem", {{"target", {"n1"}}})}),
         tool_result("r1", "p1", "problem", {{"targets", {"n1"}}}),
         user("u1", "no idea"),
         assistant("a2", {tool_call("k1", "conclude", {{"grade", "miss"}})}),
         tool_result("r2", "k1", "conclude", {{"ok", true}}),
         assistant("a3", {tool_call("p2", "problem", {{"target", {"n1", "n2"}}})}),
         tool_result("r3", "p2", "problem", {{"targets", {"n1", "n2"}}}),
         user("u2", "got it"),
         assistant("a4", {tool_call("k2", "conclude", {{"grade", "good"}})}),
         tool_result("r4", "k2", "conclude", {{"ok", true}})},
        "practice");
    record.id = "c1";
    // The sitting starts without results; the write-back has to fill them in.
    review::ExamSitting sitting;
    sitting.node_ids = {"n1", "n2"};
    sitting.started_at = "2026-03-05T09:00:00.000Z";
    record.review = base::KnownOrRaw<review::ExamSitting>(std::move(sitting));
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  // Gives n1 an item at strength 2 that is already overdue. n2 gets none, so the write-back has to
  // create it.
  void seed_n1() {
    review::ReviewDoc doc;
    doc.initialized_at = "2026-01-01T00:00:00.000Z";
    review::ReviewItem item;
    item.strength = 2;
    item.next_due = "2026-03-01T00:00:00.000Z";
    item.seeded = review::SeededKind::existing;
    doc.nodes.emplace("n1", std::move(item));
    write_file(state->services.review->path, review::review_doc_text(doc));
  }
  std::string chat_bytes() { return read_file(dir.path() / "chats" / "c1.json"); }
  std::string review_bytes() { return read_file(state->services.review->path); }
  // Runs the write-back; its answer and the events published meanwhile.
  std::pair<bool, std::vector<std::string>> write_back() {
    // Subscribed before the write-back runs, so that its events reach this receiver.
    auto receiver = state->services.events.subscribe();
    const bool changed = write_back_review_results(state->services, "c1");
    // Serves as an end marker: it is published after the write-back's own events, so the loop can
    // stop on it instead of blocking when there were none.
    publish_event(state->services.events, app_event::SettingsChanged{});
    std::vector<std::string> names;
    for (;;) {
      auto got = runtime.block_on(receiver.receive());
      if (!got || std::holds_alternative<app_event::SettingsChanged>(*got)) break;
      names.emplace_back(event_name(*got));
    }
    return {changed, names};
  }

  base::Runtime runtime{1};
  TempDir dir;
  std::shared_ptr<api::AppState> state;
};

TEST_F(ReviewWriteBack, AppliesEachGradeOnceWhateverTheRuns) {
  seed_n1();
  store_graded_sitting();
  const auto [changed, events] = write_back();
  EXPECT_TRUE(changed);
  EXPECT_EQ(events, std::vector<std::string>{"review-changed"});

  const review::ReviewDoc doc = *review::read_review_doc_text(review_bytes());
  const review::ReviewItem& n1 = doc.nodes.at("n1");
  ASSERT_EQ(n1.history.size(), 2u);
  // The key joins the session id and the id of the conclude call, so the two grades for n1 stay
  // distinct.
  EXPECT_EQ(n1.history[0].key, "c1:k1");
  EXPECT_EQ(n1.history[0].grade, review::ReviewGrade::miss);
  EXPECT_EQ(n1.history[1].key, "c1:k2");
  EXPECT_EQ(n1.history[1].attempt, 2u);
  // The miss set the schedule; the retry only recorded.
  EXPECT_EQ(n1.strength, 1);
  // The miss takes n1 from strength 2 to 1 and makes it due a day after the write-back. The good
  // grade from k2 is kept in the history as attempt 2 but moves neither value.
  EXPECT_EQ(n1.next_due, "2026-03-06T10:00:00.000Z");
  EXPECT_EQ(n1.last_reviewed, "2026-03-05T10:00:00.000Z");
  // n2 was never seeded: made at strength 0, then graded good.
  const review::ReviewItem& n2 = doc.nodes.at("n2");
  EXPECT_EQ(n2.seeded, review::SeededKind::existing);
  EXPECT_EQ(n2.seeded_at, "2026-03-05T10:00:00.000Z");
  EXPECT_EQ(n2.strength, 1);
  EXPECT_EQ(n2.next_due, "2026-03-06T10:00:00.000Z");

  const auto session = **state->services.chats->load_session("c1");
  const auto* sitting = store::session::known_value(session.review);
  ASSERT_NE(sitting, nullptr);
  // Ordered by grade, then by target: n1 from k1, n1 from k2, n2 from k2.
  ASSERT_EQ(sitting->results.size(), 3u);
  EXPECT_EQ(sitting->results[0].node_id, "n1");
  EXPECT_EQ(sitting->results[0].call_id, "k1");
  EXPECT_EQ(sitting->results[0].at, "2026-03-05T10:00:00.000Z");
  EXPECT_EQ(sitting->results[1].attempt, 2u);
  EXPECT_EQ(sitting->results[2].node_id, "n2");

  // Later turns over the same transcript change nothing and say nothing.
  const std::string review_before = review_bytes(), chat_before = chat_bytes();
  // Moving the clock on by a minute means that any item or result stamped again would show up in
  // the byte comparisons.
  platform::set_clock_for_testing([] { return static_cast<std::uint64_t>(kWriteBackNow + 60'000); });
  const auto [again, quiet] = write_back();
  EXPECT_FALSE(again);
  EXPECT_TRUE(quiet.empty());
  EXPECT_EQ(review_bytes(), review_before);
  EXPECT_EQ(chat_bytes(), chat_before);
}

// The transcript holds a conclude call with a grade, but the record has no sitting, so the grade
// is ignored and review.json is not even created.
TEST_F(ReviewWriteBack, AnOrdinarySessionTouchesNothing) {
  auto record = session_with({user("u0", "hi"), assistant("a1", {tool_call("k1", "conclude", {{"grade", "good"}})}),
                              tool_result("r1", "k1", "conclude")});
  record.id = "c1";
  ASSERT_TRUE(state->services.chats->save_session(record));
  const auto [changed, events] = write_back();
  EXPECT_FALSE(changed);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(std::filesystem::exists(state->services.review->path));
}

TEST_F(ReviewWriteBack, AnUnwritableReviewFileStillLetsTheSessionKeepItsResults) {
  store_graded_sitting();
  std::filesystem::create_directories(state->services.review->path);  // review.json cannot be read or replaced
  LogCapture log;
  const auto [changed, events] = write_back();
  // The two writes stand apart: the review file fails and is logged, yet the session's three
  // results are saved, which still counts as a change and is announced.
  EXPECT_TRUE(changed);
  EXPECT_EQ(events, std::vector<std::string>{"review-changed"});
  EXPECT_THAT(log.text(), ::testing::HasSubstr("review store writeback failed"));
  EXPECT_EQ(store::session::known_value((**state->services.chats->load_session("c1")).review)->results.size(), 3u);
}

}  // namespace
}  // namespace corvanel::app
