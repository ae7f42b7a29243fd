/*
 * Checks how a turn is closed: what a failed save does to its outcome, which inbox notes count as
 * acknowledged, and when a plan snapshot joins the transcript. Nearly all tests first fill a
 * TurnDriver with a session, notes, save errors and engine scripts, then let drive() run the whole
 * turn and compare its outcome and events with the session and the saves. Each script answers one
 * engine request, so a turn that calls plan_init gets a second one for the step after the tool's
 * result.
 */
#include "agents/turn/settlement.h"

#include "agents/plan/plan_tree.h"
#include "store/session/record_json.h"
#include "support/transcripts.h"
#include "turn_driver.h"

#include <gtest/gtest.h>

namespace corvanel::agents::turn {
namespace {

namespace asio = boost::asio;
namespace session_ns = store::session;
using engine::EngineErrorKind;
using engine::StopReason;
using testing::call;
using testing::done;
using testing::failed;
using testing::text;
using testing::TurnDriver;
using testing::TurnRun;

// Only the id varies: the tests tell notes apart by it and match it to messages already stored.
steer::WakeCargo job_note(std::string id) {
  steer::WakeCargo note;
  note.id = std::move(id);
  note.custom_type = "subagent-steer";
  note.content = "[background result]";
  note.display = true;
  return note;
}

TEST(TurnSettlement, AFailedSaveFailsACompletedTurnAndLeavesItsNotesUnsaved) {
  TurnDriver t;
  t.inbox->push(job_note("steer-job_1"));
  // One entry fails one save. A turn without tool calls saves just once, at its end, so the error
  // hits that save.
  t.save_errors = {"disk full"};
  t.engine->push({done({text("Hello")}, StopReason::stop)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::failed);
  EXPECT_EQ(run.outcome.failure_text, "settlement save failed: disk full");
  EXPECT_EQ(run.outcome.failure_reason, TurnFinishReason::error);
  EXPECT_TRUE(run.outcome.acknowledged_note_ids.empty());
  // The note reached the transcript in memory but not the disk, so it is reported as unsaved and
  // not as acknowledged.
  EXPECT_EQ(run.outcome.unsaved_note_ids, std::vector<std::string>{"steer-job_1"});
  // The last event already carries the failed end, so it has to be sent after the result of the
  // save is known.
  const auto finished = std::get<TurnFinishedEvent>(run.events.back().value);
  EXPECT_EQ(finished.end, TurnEnd::failed);
  EXPECT_EQ(finished.reason, TurnFinishReason::error);
  // The working record keeps what the turn appended.
  EXPECT_EQ(t.session.messages.size(), 2u);
}

TEST(TurnSettlement, AFailedSaveAfterAFailedTurnKeepsItsReasonAndJoinsTheTexts) {
  TurnDriver t;
  t.save_errors = {"disk full"};
  t.engine->push({failed({}, EngineErrorKind::rate_limit, "rate limited by the provider")});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::failed);
  // The first failure leads: its text comes before that of the save, and its reason, rate_limited,
  // is not replaced by the general error of the save.
  EXPECT_EQ(run.outcome.failure_text, "rate limited by the provider; settlement save also failed: disk full");
  EXPECT_EQ(run.outcome.failure_reason, TurnFinishReason::rate_limited);
  EXPECT_EQ(std::get<TurnFinishedEvent>(run.events.back().value).reason, TurnFinishReason::rate_limited);
}

TEST(TurnSettlement, ASuccessfulSaveAcknowledgesEveryDrainedNote) {
  TurnDriver t;
  t.inbox->push(job_note("steer-job_1"));
  // Already in the transcript: drained and acknowledged, not appended again.
  t.session.messages.emplace_back(job_note("steer-job_2"));
  t.inbox->push(job_note("steer-job_2"));
  t.engine->push({done({text("Thanks")}, StopReason::stop)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  EXPECT_EQ(run.outcome.acknowledged_note_ids, (std::vector<std::string>{"steer-job_1", "steer-job_2"}));
  EXPECT_TRUE(run.outcome.unsaved_note_ids.empty());
  // The note stored beforehand, the newly appended one and the reply; a second copy of steer-job_2
  // would make it four.
  EXPECT_EQ(t.session.messages.size(), 3u);
}

// A chain from n1 over n2 to n3. The third field is set only for n3, and its "Sugars" does not
// show up in the snapshot compared below.
plan::PlanTree three_units() {
  plan::PlanTree plan;
  plan.nodes = {{"n1", "Light", std::nullopt}, {"n2", "Pigments", std::nullopt}, {"n3", "Calvin cycle", "Sugars"}};
  plan.edges = {{"n1", "n2"}, {"n2", "n3"}};
  plan.version = 1;
  return plan;
}

// A transcript whose teaching checks reached n1, then n2.
session_ns::SessionRecord checked_session() {
  using namespace corvanel::testing;
  auto session = session_with({
      user("u1", "Teach me"),
      assistant("a1", {tool_call("q1", "quiz", Json{{"nodeId", "n1"}})}),
      tool_result("r1", "q1", "quiz"),
      assistant("a2", {tool_call("q2", "quiz", Json{{"nodeId", "n2"}})}),
      tool_result("r2", "q2", "quiz"),
  });
  session.id = "chat_1";
  return session;
}

// A plan_init tool that stores the plan in the turn's shared state, as the real one does.
void add_plan_init(TurnDriver& t, plan::PlanTree plan) {
  // The driver is captured by reference, so its tool_context is looked up when the tool runs and
  // not when it is added. The driver must outlive the turn.
  t.add_tool("plan_init")->answer([&t, plan](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    t.agent.tool_context->store_plan(plan);
    co_return corvanel::tools::text_reply("Plan stored.");
  });
}

TEST(TurnSettlement, APlanInitLeavesThePlanInTheRecordAndOneSnapshotOfItsLastCall) {
  TurnDriver t;
  t.session = checked_session();
  add_plan_init(t, three_units());
  // Two plan_init calls in one reply: the later one, p2, has to name both the outcome's call and
  // the snapshot.
  t.engine->push({done({call("p1", "plan_init"), call("p2", "plan_init")}, StopReason::tool_use)});
  t.engine->push({done({text("Our plan is ready.")}, StopReason::stop)});
  TurnRun run = t.drive();

  EXPECT_EQ(run.outcome.plan_call_id, "p2");
  // The tool wrote only to the shared state, so a plan found in the record shows that the turn
  // carried it over.
  EXPECT_EQ(plan::plan_tree_from_value(t.session.tree), three_units());
  const auto& snapshot = std::get<session_ns::MarkerMessage>(t.session.messages.back());
  EXPECT_EQ(snapshot.id, "plan-block-p2");
  EXPECT_EQ(snapshot.custom_type, "plan-block");
  EXPECT_TRUE(snapshot.display);
  EXPECT_EQ(snapshot.content, "");
  ASSERT_TRUE(snapshot.details);
  // Worked on as a copy: "at" is checked for presence only and then removed, so that the rest can
  // be compared as exact text.
  Json details = *snapshot.details;
  ASSERT_TRUE(details.contains("at"));
  details.erase("at");
  // The last check was on n2, which makes it current; n1 was checked earlier and is visited; n3
  // was never checked and is upcoming. Comparing the dumped text fixes the order of the keys too.
  EXPECT_EQ(details.dump(),
            R"({"kind":"full","current":"n2","nodes":[{"id":"n1","title":"Light","status":"visited"},)"
            R"({"id":"n2","title":"Pigments","status":"current"},{"id":"n3","title":"Calvin cycle","status":"upcoming"}],)"
            R"("edges":[{"from":"n1","to":"n2"},{"from":"n2","to":"n3"}]})");
  // Read from the snapshot itself, because the copy has lost its "at" and could not show that it
  // stands second.
  EXPECT_EQ(snapshot.details->begin().key(), "kind");
  EXPECT_EQ(std::next(snapshot.details->begin()).key(), "at");
  // Appended like any message: announced and listed, and saved.
  EXPECT_EQ(run.outcome.appended_ids.back(), "plan-block-p2");
  // Found in the last save as well, so the snapshot must be appended before the record is saved.
  EXPECT_EQ(std::get<session_ns::MarkerMessage>(t.saves.back().messages.back()).id, "plan-block-p2");
  int plan_blocks = 0;
  for (const auto& message : t.session.messages) {
    if (const auto* marker = std::get_if<session_ns::MarkerMessage>(&message)) plan_blocks += marker->custom_type == "plan-block";
  }
  EXPECT_EQ(plan_blocks, 1);
}

TEST(TurnSettlement, ASnapshotAlreadyInTheTranscriptIsNotAppendedAgain) {
  TurnDriver t;
  t.session = checked_session();
  session_ns::MarkerMessage existing;
  // The id that the snapshot of call p1 would get, so the turn meets its own snapshot as already
  // present.
  existing.id = "plan-block-p1";
  existing.custom_type = "plan-block";
  t.session.messages.emplace_back(existing);
  add_plan_init(t, three_units());
  t.engine->push({done({text("Plan ready."), call("p1", "plan_init")}, StopReason::tool_use)});
  t.engine->push({done({text("Done.")}, StopReason::stop)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.plan_call_id, "p1");
  std::size_t snapshots = 0;
  for (const auto& message : t.session.messages) {
    // Compares ids whatever the kind of message, so a duplicate stored as another kind would be
    // counted too.
    if (session_ns::stored_message_id(message) == std::optional<std::string_view>("plan-block-p1")) ++snapshots;
  }
  EXPECT_EQ(snapshots, 1u);
}

TEST(TurnSettlement, NoSnapshotWithoutAReadablePlan) {
  TurnDriver t;
  // A string where a list of nodes belongs, so no plan can be read from the record, and the tool
  // below supplies none.
  t.session.tree = Json{{"nodes", "not a list"}};
  t.add_tool("plan_init");  // answers without storing a plan
  t.engine->push({done({call("p1", "plan_init")}, StopReason::tool_use)});
  t.engine->push({done({text("Done.")}, StopReason::stop)});
  TurnRun run = t.drive();
  // The call is still reported, so a plan_call_id alone does not mean that a plan or a snapshot
  // exists.
  EXPECT_EQ(run.outcome.plan_call_id, "p1");
  EXPECT_FALSE(std::holds_alternative<session_ns::MarkerMessage>(t.session.messages.back()));
  EXPECT_EQ(t.session.tree, (Json{{"nodes", "not a list"}})) << "left as it was";
}

TEST(TurnSettlement, ANodeThatIsCurrentAndVisitedIsCurrent) {
  using namespace corvanel::testing;
  auto session = session_with({
      assistant("a1", {tool_call("q1", "quiz", Json{{"nodeId", "n1"}})}),
      tool_result("r1", "q1", "quiz"),
      assistant("a2", {tool_call("q2", "quiz", Json{{"nodeId", "n2"}})}),
      tool_result("r2", "q2", "quiz"),
      assistant("a3", {tool_call("q3", "quiz", Json{{"nodeId", "n1"}})}),
      tool_result("r3", "q3", "quiz"),
  });
  // Built directly from the session and the plan, without running a turn.
  auto snapshot = plan_snapshot_message(session, three_units(), "p9");
  EXPECT_EQ(snapshot.id, "plan-block-p9");
  const Json& nodes = (*snapshot.details)["nodes"];
  // The checks went n1, n2, n1. The last one decides the current node, so n1 is current although
  // it was also visited earlier, and n2 is left as visited.
  EXPECT_EQ((*snapshot.details)["current"], "n1");
  EXPECT_EQ(nodes[0]["status"], "current");
  EXPECT_EQ(nodes[1]["status"], "visited");
  EXPECT_EQ(nodes[2]["status"], "upcoming");
}

TEST(TurnSettlement, TheProbeConcludedFlagCountsOnlyAConclusionDuringTheTurn) {
  for (bool concluded_before : {false, true}) {
    TurnDriver t;
    // Created by hand, so that the flag can be set before the turn starts.
    t.agent.tool_context = plan::new_turn_tool_context(t.session);
    if (concluded_before) t.agent.tool_context->update([](plan::TurnToolState& s) { s.probe_concluded = true; });
    t.engine->push({done({text("Hi")}, StopReason::stop)});
    TurnRun run = t.drive();
    // False in both rounds: either the flag was never set, or it was already set at the start and
    // nothing concluded during the turn.
    EXPECT_FALSE(run.outcome.probe_concluded);
  }
}

}  // namespace
}  // namespace corvanel::agents::turn
