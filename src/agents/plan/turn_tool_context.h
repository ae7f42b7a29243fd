#pragma once
// The little state the teaching tools of one turn share while it runs: the lesson plan,
// whether a question waits for the learner, whether the probe was concluded, whether a
// practice problem is open, which open response waits for its grade, the probe's remaining
// question budget and the default-rubric family. Built from the stored session at the start
// of each turn and dropped with it; only the plan is written back (under `tree`) when a turn
// changed it.
//
// Every operation holds the one mutex for a single read, copy or write and never while
// calling out. A tool that tests a field and later sets it does so in two sections: the turn
// runs its tool calls one at a time.
#include "agents/plan/plan_tree.h"
#include "store/learning/open_response.h"
#include "store/session/record.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace corvanel::agents::plan {

inline constexpr std::uint8_t kRubricFamilyUnset = 255;

struct TurnToolState {
  std::optional<std::uint64_t> question_budget;  // probe questions still allowed; none: no limit
  std::optional<PlanTree> plan;
  std::optional<store::learning::OpenResponse> pending_open_response;
  bool question_pending = false;
  bool probe_concluded = false;
  bool practice_problem_active = false;
  bool plan_changed = false;
  std::uint8_t rubric_family = kRubricFamilyUnset;  // 0, 1 or 2 once the agent builder set it
};

class TurnToolContext {
 public:
  explicit TurnToolContext(TurnToolState state) : state_(std::move(state)) {}

  std::optional<PlanTree> snapshot_plan() const;
  // The plan only when `store_plan` ran this turn; the flag is not reset.
  std::optional<PlanTree> snapshot_changed_plan() const;
  void store_plan(PlanTree plan);
  std::optional<store::learning::OpenResponse> snapshot_pending_open_response() const;
  void clear_pending_open_response();
  bool read_probe_concluded() const;

  // The single-field reads and writes the tools and the agent builder make.
  template <typename F>
  auto with_state(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(static_cast<const TurnToolState&>(state_));
  }
  template <typename F>
  auto update(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

 private:
  mutable std::mutex mutex_;
  TurnToolState state_;
};

using TurnToolContextPtr = std::shared_ptr<TurnToolContext>;

// The creation values of a turn's context from the stored session: its plan (no plan when the
// `tree` entry is missing or unreadable) and the practice state its transcript shows.
TurnToolContextPtr new_turn_tool_context(const store::session::SessionRecord& record);

}  // namespace corvanel::agents::plan
