#pragma once
// The learner's position in the lesson plan, derived only from the node tags of the teaching
// checks (`quiz`, `explain`, `open_response` and their `nodeId`) in the transcript: the agent
// never marks progress itself.
#include "agents/plan/plan_tree.h"
#include "store/session/record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::agents::plan {

struct PlanProgress {
  std::vector<std::string> visited;    // earlier tagged nodes, first appearance order, no repeats
  std::optional<std::string> current;  // the node of the latest tagged check
  bool operator==(const PlanProgress&) const = default;
};

enum class PlanNodeStatus : std::uint8_t { current = 0, visited = 1, upcoming = 2 };

constexpr std::array<std::pair<PlanNodeStatus, std::string_view>, 3> json_enum_names(PlanNodeStatus) {
  return {{{PlanNodeStatus::current, "current"},
           {PlanNodeStatus::visited, "visited"},
           {PlanNodeStatus::upcoming, "upcoming"}}};
}
std::string_view plan_node_status_name(PlanNodeStatus status);

// The ids of `ids` that name a node of `plan`, in order.
std::vector<std::string> keep_declared_node_ids(const std::vector<std::string>& ids, const PlanTree& plan);

// Checks of failed or aborted steps do not count; a tag is read trimmed, as the check tools
// read it; a run of checks on one node counts once; an id that names no node of the plan is
// passed over.
PlanProgress plan_progress(const store::session::SessionRecord& session, const PlanTree& plan);

// "current" before "visited": a node the learner came back to is current.
PlanNodeStatus plan_node_status(const PlanProgress& progress, std::string_view node_id);

// One {"id", "title", "status"} row per node, in the plan's node order.
Json plan_status_rows(const std::vector<PlanNode>& nodes, const PlanProgress& progress);

}  // namespace corvanel::agents::plan
