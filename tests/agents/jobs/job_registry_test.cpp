#include "agents/jobs/job_registry.h"

#include "base/async/runtime.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace corvanel::agents::jobs {
namespace {

using namespace std::chrono_literals;

WakeCargo note(std::string id, std::string type = "subagent-steer") {
  WakeCargo n;
  n.id = std::move(id);
  n.custom_type = std::move(type);
  n.content = "result";
  n.display = true;
  n.details = Json{{"jobId", "job-" + n.id}};
  return n;
}

std::vector<std::string> ids(const std::vector<WakeCargo>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.id);
  return out;
}

// Waits in real time for something the registry's tasks do; the limit only guards a hang.
template <class P>
bool registry_eventually(P pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// One chat "c" that exists, is idle and ready, and allows background use, unless a test says
// otherwise; a wake starter that records its calls and answers from a script.
class WakeQueuesTest : public ::testing::Test {
 protected:
  WakeQueuesTest() {
    JobRegistryHooks hooks;
    hooks.chat_exists = [this](std::string_view chat) {
      ++exists_asks;
      if (unknown_presence) return ChatPresence::unknown;
      return locked([&] { return chats.contains(std::string(chat)); }) ? ChatPresence::present : ChatPresence::absent;
    };
    hooks.turn_in_flight = [this](std::string_view) { return busy.load(); };
    hooks.ready_for_wake = [this](std::string_view) { return ready && !busy; };
    hooks.holds_message = [this](std::string_view, std::string_view id) {
      return locked([&] { return transcript.contains(std::string(id)); });
    };
    hooks.background_use_allowed = [this](std::string_view) { return allowed.load(); };
    hooks.ack_job_delivery = [this](std::string_view, const WakeCargo& n) {
      change([&] { acked.push_back(n.id); });
    };
    registry = new_job_registry(std::move(hooks), WakeTiming{}, rt.executor(), clock);
    registry->set_wake_starter([this](std::string chat, std::vector<WakeCargo> notes) -> boost::asio::awaitable<WakeOutcome> {
      WakeOutcome answer;
      {
        std::lock_guard lock(mutex);
        EXPECT_EQ(chat, "c");
        calls.push_back(std::move(notes));
        if (!script.empty()) {
          answer = script.front();
          script.pop_front();
        } else {
          answer.delivered_note_ids = ids(calls.back());
        }
      }
      if (hold_turns) co_await clock.sleep_for(10s);
      co_return answer;
    });
  }

  template <class F>
  bool locked(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
  std::size_t call_count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  bool wait_calls(std::size_t n) { return registry_eventually([&] { std::lock_guard lock(mutex); return calls.size() >= n; }); }
  std::vector<std::string> acked_ids() {
    std::lock_guard lock(mutex);
    return acked;
  }
  // Waits until the chat's wake task has ended its last pass.
  void settle() { ASSERT_TRUE(registry_eventually([&] { return !registry->wake_task_active("c"); })); }
  // Grants background use and checks that, after the grace period, one wake takes `n1` alone.
  void grant_consent_and_expect_the_held_note() {
    allowed = true;
    registry->apply_background_consent("c", true);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(750ms);
    ASSERT_TRUE(wait_calls(1));
    EXPECT_EQ(ids(calls[0]), std::vector<std::string>{"n1"});
    settle();
  }
  template <class F>
  void change(F f) {
    std::lock_guard lock(mutex);
    f();
  }

  base::ManualClock clock;
  std::mutex mutex;
  std::set<std::string> chats{"c"};
  std::set<std::string> transcript;
  std::atomic<bool> busy = false;
  std::atomic<bool> ready = true;
  std::atomic<bool> allowed = true;
  std::atomic<bool> hold_turns = false;
  std::atomic<bool> unknown_presence = false;  // the chat's record cannot be checked
  std::atomic<int> exists_asks{0};
  std::vector<std::string> acked;
  std::vector<std::vector<WakeCargo>> calls;
  std::deque<WakeOutcome> script;
  base::Runtime rt{2, 2};
  JobRegistryPtr registry;
};

TEST_F(WakeQueuesTest, JobNoteWakesTheIdleChatAfterTheGraceWithNotesQueuedMeanwhile) {
  corvanel::testing::LogCapture log;
  registry->enqueue_job_wake("c", note("n1"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(100ms);
  registry->enqueue_job_wake("c", note("n2"));  // rides in the same wake turn
  clock.advance(649ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(call_count(), 0u);
  clock.advance(1ms);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(ids(calls[0]), (std::vector<std::string>{"n1", "n2"}));
  ASSERT_TRUE(registry_eventually([&] { return acked_ids().size() == 2; }));
  EXPECT_EQ(acked_ids(), (std::vector<std::string>{"n1", "n2"}));
  settle();
  EXPECT_EQ(call_count(), 1u);  // the further pass found nothing left
  const std::string text = log.text();
  EXPECT_NE(text.find("wake.enqueue chat=c marker=n1 kind=subagent-steer"), std::string::npos) << text;
  EXPECT_NE(text.find("wake.grace chat=c grace_ms=750 handoff=false"), std::string::npos) << text;
  EXPECT_NE(text.find("wake.fire chat=c cargo=2"), std::string::npos) << text;
  EXPECT_NE(text.find("wake.done chat=c result=ran wake_turn_ms=0"), std::string::npos) << text;
}

TEST_F(WakeQueuesTest, ProbeHandoffWakesWithoutGrace) {
  corvanel::testing::LogCapture log;
  registry->enqueue_job_wake("c", note("probe-handoff-c", "probe-handoff"));
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(ids(calls[0]), std::vector<std::string>{"probe-handoff-c"});
  settle();
  EXPECT_NE(log.text().find("wake.grace chat=c grace_ms=0 handoff=true"), std::string::npos) << log.text();
}

TEST_F(WakeQueuesTest, ConflictsRetryAfterTheBackoffSteps) {
  for (int i = 0; i < 5; ++i) script.push_back({WakeOutcome::Kind::conflict, {}, {}});
  registry->enqueue_job_wake("c", note("probe-handoff-c", "probe-handoff"));  // no grace: only back-off waits
  ASSERT_TRUE(wait_calls(1));
  std::size_t expected_calls = 1;
  for (auto wait : {500ms, 1000ms, 2000ms, 5000ms, 5000ms}) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(wait - 1ms);
    EXPECT_EQ(call_count(), expected_calls) << wait.count();
    clock.advance(1ms);
    ASSERT_TRUE(wait_calls(++expected_calls)) << wait.count();
    EXPECT_EQ(ids(calls.back()), std::vector<std::string>{"probe-handoff-c"});  // back in the queue each time
  }
  settle();
  EXPECT_EQ(call_count(), 6u);
}

TEST_F(WakeQueuesTest, RefusedConsentHoldsJobNotesUntilGranted) {
  allowed = false;
  registry->enqueue_job_wake("c", note("n1"));
  settle();
  EXPECT_EQ(call_count(), 0u);

  grant_consent_and_expect_the_held_note();
}

TEST_F(WakeQueuesTest, ConsentRefusedByTheWakeTurnHoldsTheNotes) {
  script.push_back({WakeOutcome::Kind::consent_refused, {}, {}});
  registry->enqueue_job_wake("c", note("n1"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(750ms);
  ASSERT_TRUE(wait_calls(1));
  settle();
  // Held, not queued: the next turn does not get it until consent is granted again.
  auto inbox = registry->register_turn_inbox("c");
  EXPECT_TRUE(inbox->take_all().empty());
  registry->apply_background_consent("c", true);
  settle();
  EXPECT_EQ(ids(inbox->take_all()), std::vector<std::string>{"n1"});
  EXPECT_TRUE(acked_ids().empty());
}

TEST_F(WakeQueuesTest, ChatThatIsNotReadyGetsNoWakeAndTheNextTurnTakesTheNotes) {
  ready = false;  // a question waits for the learner
  registry->enqueue_job_wake("c", note("n1"));
  settle();
  EXPECT_EQ(call_count(), 0u);
  auto inbox = registry->register_turn_inbox("c");
  EXPECT_EQ(ids(inbox->take_all()), std::vector<std::string>{"n1"});
  registry->drain_pending_wakes("c", {"n1"}, false);
  EXPECT_EQ(acked_ids(), std::vector<std::string>{"n1"});
}

TEST_F(WakeQueuesTest, SteeringNotesReachOnlyARunningTurnOnce) {
  auto steer = note("s1", "learner-steer");
  EXPECT_FALSE(registry->queue_steer_note("c", steer));  // dropped: no turn runs

  auto inbox = registry->register_turn_inbox("c");
  EXPECT_TRUE(registry->queue_steer_note("c", steer));
  EXPECT_TRUE(registry->queue_steer_note("c", steer));  // same id: accepted, not added again
  EXPECT_EQ(ids(inbox->take_all()), std::vector<std::string>{"s1"});
  EXPECT_TRUE(registry->queue_steer_note("c", steer));  // still held for the running turn
  EXPECT_TRUE(inbox->take_all().empty());

  registry->drain_pending_wakes("c", {"s1"}, false);
  EXPECT_FALSE(registry->queue_steer_note("c", note("s2", "learner-steer")));
  settle();
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(WakeQueuesTest, RunningTurnTakesJobNotesAtOnceButNotTheHandoff) {
  auto inbox = registry->register_turn_inbox("c");
  registry->enqueue_job_wake("c", note("n1"));
  registry->enqueue_job_wake("c", note("probe-handoff-c", "probe-handoff"));
  registry->enqueue_job_wake("c", note("n1"));  // already in flight: dropped
  EXPECT_EQ(ids(inbox->take_all()), std::vector<std::string>{"n1"});
  settle();  // the passes see the running turn and leave the hand-off queued
  EXPECT_EQ(call_count(), 0u);

  registry->drain_pending_wakes("c", {"n1"}, false);
  ASSERT_FALSE(acked_ids().empty());
  EXPECT_EQ(acked_ids()[0], "n1");
  ASSERT_TRUE(wait_calls(1));  // the hand-off wakes the chat once the turn has ended
  EXPECT_EQ(ids(calls[0]), std::vector<std::string>{"probe-handoff-c"});
  settle();
}

TEST_F(WakeQueuesTest, AbortedTurnCarriesJobNotesToTheNextTurnWithoutAWake) {
  registry->enqueue_job_wake("c", note("first"));  // pending, waiting out the grace
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  busy = true;  // a learner's turn claims the chat meanwhile
  auto inbox = registry->register_turn_inbox("c");
  registry->enqueue_job_wake("c", note("n1"));
  EXPECT_EQ(ids(inbox->take_all()), (std::vector<std::string>{"first", "n1"}));
  clock.advance(750ms);  // the grace ends on a busy chat: no wake
  settle();
  registry->enqueue_job_wake("c", note("later", "other-kind"));  // reaches the inbox, never taken
  busy = false;
  registry->drain_pending_wakes("c", {}, true);
  // Only "later" wakes the chat (other kinds return to the queue); the job notes wait.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(750ms);
  ASSERT_TRUE(wait_calls(1));
  settle();
  EXPECT_EQ(call_count(), 1u);
  EXPECT_EQ(ids(calls[0]), std::vector<std::string>{"later"});
  EXPECT_EQ(acked_ids(), std::vector<std::string>{"later"});
  EXPECT_EQ(ids(registry->register_turn_inbox("c")->take_all()), (std::vector<std::string>{"first", "n1"}));
}

TEST_F(WakeQueuesTest, TurnStartAsksConsentForTheJobNotesItWouldTake) {
  busy = true;
  auto inbox = registry->register_turn_inbox("c");  // nothing queued: nothing to ask about
  registry->enqueue_job_wake("c", note("n1"));
  EXPECT_EQ(ids(inbox->take_all()), std::vector<std::string>{"n1"});
  registry->drain_pending_wakes("c", {}, true);  // aborted: n1 is carried to the next turn
  allowed = false;
  EXPECT_TRUE(registry->register_turn_inbox("c")->take_all().empty());  // carried, but refused
  allowed = true;
  EXPECT_EQ(ids(registry->register_turn_inbox("c")->take_all()), std::vector<std::string>{"n1"});  // queued, granted
}

// The turn start's registration without the blocking pool: only when no queued note needs the
// consent hook, which reads stored records; otherwise nothing is registered and the caller
// goes the hooks' way.
TEST_F(WakeQueuesTest, InboxOnTheSpotOnlyWhenNoQueuedNoteAwaitsConsent) {
  busy = true;
  auto first = registry->register_turn_inbox_now("c");  // nothing queued
  ASSERT_TRUE(first);
  registry->enqueue_job_wake("c", note("n1"));
  EXPECT_EQ(ids((*first)->take_all()), std::vector<std::string>{"n1"});
  registry->drain_pending_wakes("c", {}, true);  // aborted: n1 is carried, and needs consent

  EXPECT_FALSE(registry->register_turn_inbox_now("c"));
  EXPECT_FALSE(registry->queue_steer_note("c", note("s1", "learner-steer")));  // no inbox was registered
  allowed = false;
  EXPECT_TRUE(registry->register_turn_inbox("c")->take_all().empty());  // the hooks' way: refused, still held
  registry->drain_pending_wakes("c", {}, true);

  allowed = true;
  EXPECT_EQ(ids(registry->register_turn_inbox("c")->take_all()), std::vector<std::string>{"n1"});
  registry->drain_pending_wakes("c", {"n1"}, false);

  // A hand-off needs no consent: it goes to the inbox made on the spot.
  registry->enqueue_job_wake("c", note("probe-handoff-c", "probe-handoff"));
  auto spot = registry->register_turn_inbox_now("c");
  ASSERT_TRUE(spot);
  EXPECT_EQ(ids((*spot)->take_all()), std::vector<std::string>{"probe-handoff-c"});
  EXPECT_TRUE(registry->queue_steer_note("c", note("s2", "learner-steer")));
  EXPECT_EQ(ids((*spot)->take_all()), std::vector<std::string>{"s2"});
  registry->drain_pending_wakes("c", {"probe-handoff-c", "s2"}, false);
  busy = false;
  settle();
}

TEST_F(WakeQueuesTest, NotesForDeletedChatsOrAlreadyDeliveredAreOnlyAcknowledged) {
  change([&] { chats.clear(); });
  registry->enqueue_job_wake("c", note("gone"));
  change([&] {
    chats.insert("c");
    transcript.insert("done");
  });
  registry->enqueue_job_wake("c", note("done"));
  EXPECT_EQ(acked_ids(), (std::vector<std::string>{"gone", "done"}));
  settle();
  EXPECT_EQ(call_count(), 0u);
  EXPECT_TRUE(registry->register_turn_inbox("c")->take_all().empty());
}

TEST_F(WakeQueuesTest, AChatThatCannotBeCheckedIsNotTakenForDeleted) {
  // A note arriving while the chat cannot be checked is neither acknowledged nor queued: its
  // job's delivery stays pending for recovery.
  unknown_presence = true;
  registry->enqueue_job_wake("c", note("n1"));
  settle();
  EXPECT_TRUE(acked_ids().empty());
  // Notes already queued survive a pass that cannot check the chat, and reach its next turn.
  unknown_presence = false;
  allowed = false;
  registry->enqueue_job_wake("c", note("n2"));
  settle();
  unknown_presence = true;
  registry->request_wake_pass("c");
  settle();
  unknown_presence = false;
  allowed = true;
  registry->apply_background_consent("c", true);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(750ms);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(ids(calls[0]), std::vector<std::string>{"n2"});
  settle();
  EXPECT_EQ(acked_ids(), std::vector<std::string>{"n2"});
}

TEST_F(WakeQueuesTest, DeletedChatLosesItsQueuesWithoutAcknowledgement) {
  allowed = false;
  registry->enqueue_job_wake("c", note("held"));
  settle();
  allowed = true;
  change([&] { chats.clear(); });
  registry->request_wake_pass("c");
  settle();
  change([&] { chats.insert("c"); });
  registry->apply_background_consent("c", true);
  settle();
  EXPECT_EQ(call_count(), 0u);
  EXPECT_TRUE(acked_ids().empty());
}

TEST_F(WakeQueuesTest, RejectedWakeKeepsJobNotesAndDropsOthersWithAWarning) {
  corvanel::testing::LogCapture log;
  script.push_back({WakeOutcome::Kind::rejected, {}, "chat not found"});
  registry->enqueue_job_wake("c", note("probe-handoff-c", "probe-handoff"));
  ASSERT_TRUE(wait_calls(1));
  settle();
  EXPECT_NE(log.text().find("corvanel_agents::jobs warning non-job wake cargo rejected; dropped chat=c "
                            "marker=probe-handoff-c reason=\"chat not found\""),
            std::string::npos)
      << log.text();

  script.push_back({WakeOutcome::Kind::rejected, {}, "engine down"});
  registry->enqueue_job_wake("c", note("n1"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(750ms);
  ASSERT_TRUE(wait_calls(2));
  settle();
  EXPECT_EQ(ids(registry->register_turn_inbox("c")->take_all()), std::vector<std::string>{"n1"});
}

TEST_F(WakeQueuesTest, WakeTurnThatRanWithoutTakingAJobNoteCarriesIt) {
  script.push_back({WakeOutcome::Kind::ran, {"n1"}, {}});
  registry->enqueue_job_wake("c", note("n1"));
  registry->enqueue_job_wake("c", note("n2"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(750ms);
  ASSERT_TRUE(wait_calls(1));
  settle();
  EXPECT_EQ(acked_ids(), std::vector<std::string>{"n1"});
  EXPECT_EQ(call_count(), 1u);
  EXPECT_EQ(ids(registry->register_turn_inbox("c")->take_all()), std::vector<std::string>{"n2"});
}

TEST_F(WakeQueuesTest, RequestsDuringAPassCauseExactlyOneMorePass) {
  hold_turns = true;
  registry->enqueue_job_wake("c", note("probe-handoff-c", "probe-handoff"));
  ASSERT_TRUE(wait_calls(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the wake turn is running
  const int asks = exists_asks.load();
  for (int i = 0; i < 3; ++i) registry->request_wake_pass("c");
  clock.advance(10s);
  settle();
  EXPECT_EQ(exists_asks.load(), asks + 1);  // each pass starts by asking whether the chat exists
  EXPECT_EQ(call_count(), 1u);
}

TEST_F(WakeQueuesTest, ConsentRefusedDuringATurnTakesWaitingJobNotesBackOutOfItsInbox) {
  auto inbox = registry->register_turn_inbox("c");
  EXPECT_TRUE(registry->queue_steer_note("c", note("s1", "learner-steer")));
  registry->enqueue_job_wake("c", note("n1"));
  allowed = false;
  registry->apply_background_consent("c", false);
  EXPECT_EQ(ids(inbox->take_all()), std::vector<std::string>{"s1"});
  registry->drain_pending_wakes("c", {"s1"}, false);
  settle();
  EXPECT_EQ(call_count(), 0u);
  grant_consent_and_expect_the_held_note();
}

TEST(WakeOutcomeLabel, Words) {
  EXPECT_EQ(wake_outcome_label(WakeOutcome::Kind::ran), "ran");
  EXPECT_EQ(wake_outcome_label(WakeOutcome::Kind::conflict), "conflict");
  EXPECT_EQ(wake_outcome_label(WakeOutcome::Kind::consent_refused), "consent_refused");
  EXPECT_EQ(wake_outcome_label(WakeOutcome::Kind::rejected), "rejected");
}

}  // namespace
}  // namespace corvanel::agents::jobs
