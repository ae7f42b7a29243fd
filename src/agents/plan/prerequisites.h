#pragma once
// Whether a candidate plan's nodes and edges form a sound prerequisite graph: unique ids,
// edges between declared nodes, no self-loops, no cycle. Every problem but the cycle is
// reported each time it is met; of the cycles only the first one the search reaches.
#include "agents/plan/plan_tree.h"

#include <string>
#include <vector>

namespace corvanel::agents::plan {

// The problems, in this order: each repeated id; per edge in edge order its self-loop, then
// its undeclared `from`, then its undeclared `to`; last the first cycle found. Empty: sound.
// The version is not looked at; an empty candidate is sound.
std::vector<std::string> check_plan_prerequisites(const std::vector<PlanNode>& nodes, const std::vector<PlanEdge>& edges);
std::vector<std::string> check_plan_prerequisites(const PlanTree& plan);

// The first cycle of a depth-first search that starts from the nodes in node order and
// follows the edges in edge order: its ids from the first to the repeated one (a, b, c, a; a
// self-loop a, a). Undeclared ids are entered only through an edge. Empty: no cycle reached.
std::vector<std::string> find_prerequisite_cycle(const std::vector<PlanNode>& nodes, const std::vector<PlanEdge>& edges);

}  // namespace corvanel::agents::plan
