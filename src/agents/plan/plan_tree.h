#pragma once
// The lesson plan of a teaching session: its units, the prerequisite order between them, and
// the version that counts the session's accepted plans. One JSON form for storing, returning
// and reading a plan (the session record's `tree` entry, the plan tool's details).
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::plan {

struct PlanNode {
  std::string id;
  std::string title;
  std::optional<std::string> summary;
  bool operator==(const PlanNode&) const = default;
};

// `from` must be understood before `to`.
struct PlanEdge {
  std::string from;
  std::string to;
  bool operator==(const PlanEdge&) const = default;
};

struct PlanTree {
  std::vector<PlanNode> nodes;
  std::vector<PlanEdge> edges;
  std::uint64_t version = 0;
  bool operator==(const PlanTree&) const = default;
};

// {"nodes": [{"id", "title", "summary"?}], "edges": [{"from", "to"}], "version"}.
Json plan_tree_to_value(const PlanTree& plan);
// Reads the object form or the array form (fields in declaration order) of each record; any
// other value, a missing required key or a wrongly typed value gives no plan at all.
std::optional<PlanTree> plan_tree_from_value(const Json* value);
std::optional<PlanTree> plan_tree_from_value(const std::optional<Json>& value);

bool plan_has_node(const PlanTree& plan, std::string_view id);
std::vector<std::string_view> plan_node_ids(const PlanTree& plan);

}  // namespace corvanel::agents::plan
