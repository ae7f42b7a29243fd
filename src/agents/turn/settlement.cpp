/*
 * Settles a finished turn in a fixed order: session changes first, then the save, then the finish
 * event and the outcome. The plan, its snapshot marker and the usage entry go into the session
 * before the save, so one write carries them all. The save can still change how the turn ended, so
 * the timing line, the event and the outcome read the state only after it. The snapshot and the
 * usage entry are looked up by id before they are added, which keeps a repeated settlement from
 * storing them twice.
 */
#include "agents/turn/settlement.h"

#include "agents/plan/plan_tree.h"
#include "agents/plan/progress.h"
#include "agents/turn/step_messages.h"
#include "base/ids.h"
#include "base/log.h"
#include "store/session/record_json.h"

#include <algorithm>
#include <utility>

namespace corvanel::agents::turn {

namespace asio = boost::asio;
namespace session_ns = store::session;

namespace {

// Shared by the lookup in record_plan and the id built in plan_snapshot_message; if the two
// differed, the duplicate check would never match.
constexpr std::string_view kPlanBlockPrefix = "plan-block-";

// How the timing event writes the end.
std::string_view end_timing_word(TurnEnd end) {
  switch (end) {
    case TurnEnd::completed: return "Completed";
    case TurnEnd::question: return "Question";
    case TurnEnd::failed: return "Failed";
  }
  return "Failed";
}

// The plan the tools stored this turn replaces the session's, then a plan_init call of the
// turn gets its snapshot (once: a replayed settlement finds it already there).
void record_plan(TurnState& state, const TurnAgent& agent, const TurnEngineContext& context,
                 session_ns::SessionRecord& session) {
  if (agent.tool_context) {
    if (std::optional<plan::PlanTree> plan = agent.tool_context->snapshot_changed_plan()) {
      session.tree = plan::plan_tree_to_value(*plan);
    }
  }
  if (!state.plan_call_id) return;
  const std::string id = std::string(kPlanBlockPrefix) + *state.plan_call_id;
  if (session_ns::find_message(session, id)) return;
  // Read back from the session, not from the tools' copy, so a plan_init still gets its snapshot
  // when the tools reported no changed plan. A tree that does not parse as a plan gives no
  // snapshot.
  std::optional<plan::PlanTree> plan = plan::plan_tree_from_value(session.tree);
  if (!plan) return;
  session_ns::MarkerMessage snapshot = plan_snapshot_message(session, *plan, *state.plan_call_id);
  append_transcript_message(session.messages, context.events, state.appended_ids, std::move(snapshot));
}

session_ns::TurnUsage turn_usage(const TurnState& state, const TurnEngineContext& context) {
  const engine::EngineDescriptor descriptor = context.engine->describe();
  session_ns::TurnUsage usage;
  usage.id = state.turn_id;
  usage.message_id = state.first_reply_id;
  usage.at = base::now_iso_timestamp();
  usage.model = descriptor.provider + ":" + descriptor.model;
  usage.steps = std::vector<session_ns::CallUsage>(state.step_usages);
  return usage;
}

}  // namespace

std::string_view turn_agent_word(TurnMode mode) {
  switch (mode) {
    case TurnMode::probe: return "Prober";
    case TurnMode::teach: return "Teacher";
    case TurnMode::practice: return "Practice";
  }
  return "Teacher";
}

// Overwrites any earlier failure, text and reason alike, so settle_turn calls it only when the
// turn had not already failed.
void fail_turn(TurnState& state, std::string text, TurnFinishReason reason) {
  state.end = TurnEnd::failed;
  state.failure_text = std::move(text);
  state.failure_reason = reason;
}

session_ns::MarkerMessage plan_snapshot_message(const session_ns::SessionRecord& session, const plan::PlanTree& plan,
                                                std::string_view plan_call_id) {
  const plan::PlanProgress progress = plan::plan_progress(session, plan);
  Json details = Json::object();
  details["kind"] = "full";
  details["at"] = base::now_iso_timestamp();
  // Null when the progress names no current node; the key is present either way.
  details["current"] = progress.current ? Json(*progress.current) : Json(nullptr);
  details["nodes"] = plan::plan_status_rows(plan.nodes, progress);
  Json edges = Json::array();
  for (const plan::PlanEdge& edge : plan.edges) edges.push_back(Json{{"from", edge.from}, {"to", edge.to}});
  details["edges"] = std::move(edges);

  session_ns::MarkerMessage message;
  message.id = std::string(kPlanBlockPrefix) + std::string(plan_call_id);
  message.custom_type = "plan-block";
  message.display = true;
  message.details = std::move(details);
  message.timestamp = base::now_iso_timestamp();
  return message;
}

asio::awaitable<TurnOutcome> settle_turn(TurnState& state, const TurnAgent& agent, const TurnEngineContext& context,
                                         session_ns::SessionRecord& session, const TurnSessionSave& save) {
  record_plan(state, agent, context, session);

  TurnOutcome outcome;
  // A turn without a stored reply has no message to tie its usage to, so it records none.
  if (state.first_reply_id) {
    session_ns::TurnUsage usage = turn_usage(state, context);
    const bool recorded = std::ranges::any_of(session.turns, [&](const session_ns::TurnUsage& t) { return t.id == usage.id; });
    if (!recorded) session.turns.push_back(usage);
    // Set even when the session already held the entry, so a repeated settlement still reports its
    // usage.
    outcome.turn_usage = std::move(usage);
  }
  session.updated_at = base::now_iso_timestamp();

  auto saving = save(session);
  TurnSaveResult saved = co_await std::move(saving);
  if (saved) {
    // The drained ids land in exactly one of the two lists, so the caller can tell notes that were
    // saved from notes that were not.
    outcome.acknowledged_note_ids = state.drained_note_ids;
  } else {
    outcome.unsaved_note_ids = state.drained_note_ids;
    if (state.end == TurnEnd::failed) {
      // Joined to the first failure, whose reason stays: "rate limited" and a save error "disk
      // full" give "rate limited; settlement save also failed: disk full".
      state.failure_text = state.failure_text.value_or("") + "; settlement save also failed: " + saved.error();
    } else {
      fail_turn(state, "settlement save failed: " + saved.error(), TurnFinishReason::error);
    }
  }

  log::debug(log::kTimingTarget, "turn.end chat={} agent={} steps={} end={} plan_authored={} turn_ms={}", session.id,
             turn_agent_word(agent.mode), state.steps, end_timing_word(state.end), state.plan_call_id.has_value(),
             elapsed_ms(state.turn_start, context.clock->now()));

  TurnFinishedEvent finished{state.end, std::nullopt};
  if (state.end == TurnEnd::failed) finished.reason = state.failure_reason;
  emit_turn_event(context.events, TurnEvent{finished});

  const bool concluded_now = agent.tool_context && agent.tool_context->read_probe_concluded();
  outcome.appended_ids = state.appended_ids;
  outcome.plan_call_id = state.plan_call_id;
  outcome.end = state.end;
  if (state.end == TurnEnd::failed) outcome.failure_text = state.failure_text;
  // Copied whatever the end, and it defaults to error, so it means something only when the end is
  // failed.
  outcome.failure_reason = state.failure_reason;
  // True only for the turn in which the probe became concluded: false at the start and true now. A
  // probe concluded before the turn gives false.
  outcome.probe_concluded = concluded_now && !state.probe_concluded_at_start;
  co_return outcome;
}

}  // namespace corvanel::agents::turn
