/*
 * Implements the locked accessors of a turn's shared tool state and builds that state from a
 * stored session. Snapshots are copies made under the lock, so a caller can keep using one after a
 * later store_plan or clear.
 */
#include "agents/plan/turn_tool_context.h"

#include "store/learning/transcript_state.h"

namespace corvanel::agents::plan {

std::optional<PlanTree> TurnToolContext::snapshot_plan() const {
  std::lock_guard lock(mutex_);
  return state_.plan;
}

std::optional<PlanTree> TurnToolContext::snapshot_changed_plan() const {
  std::lock_guard lock(mutex_);
  if (!state_.plan_changed) return std::nullopt;
  return state_.plan;
}

void TurnToolContext::store_plan(PlanTree plan) {
  std::lock_guard lock(mutex_);
  // The plan and its flag change in one locked section, so snapshot_changed_plan cannot see one
  // without the other.
  state_.plan = std::move(plan);
  state_.plan_changed = true;
}

std::optional<store::learning::OpenResponse> TurnToolContext::snapshot_pending_open_response() const {
  std::lock_guard lock(mutex_);
  return state_.pending_open_response;
}

void TurnToolContext::clear_pending_open_response() {
  std::lock_guard lock(mutex_);
  state_.pending_open_response.reset();
}

bool TurnToolContext::read_probe_concluded() const {
  std::lock_guard lock(mutex_);
  return state_.probe_concluded;
}

TurnToolContextPtr new_turn_tool_context(const store::session::SessionRecord& record) {
  // The question budget and rubric family keep their defaults here, and plan_changed stays false,
  // so a plan read from the record does not count as changed.
  TurnToolState state;
  state.plan = plan_tree_from_value(record.tree);
  state.pending_open_response = store::learning::answered_open_response(record);
  state.question_pending = store::learning::pending_learner_question(record).has_value();
  state.probe_concluded = store::learning::is_probe_done(record);
  state.practice_problem_active = store::learning::current_practice_problem(record).has_value();
  return std::make_shared<TurnToolContext>(std::move(state));
}

}  // namespace corvanel::agents::plan
