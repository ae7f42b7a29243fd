/*
 * Derives the learner's place in a plan from the session's tool calls and turns it into a status
 * per node. plan_progress gathers the tagged ids, drops those the plan does not declare, and
 * splits the rest into the last one and the earlier ones; the status functions work from that
 * result alone. Nothing is stored, so after a plan is replaced, old tags count only where the new
 * plan declares the same ids.
 */
#include "agents/plan/progress.h"

#include "base/unicode.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace corvanel::agents::plan {
namespace {

bool is_node_tagged_check(std::string_view tool_name) {
  return tool_name == "quiz" || tool_name == "explain" || tool_name == "open_response";
}

// A step that failed or was aborted shows no check the learner saw.
bool is_valid_step(const store::session::AssistantMessage& message) {
  return !message.error_message && message.stop_reason != "aborted" && message.stop_reason != "error";
}

}  // namespace

std::string_view plan_node_status_name(PlanNodeStatus status) {
  // The argument only selects the overload; the table is the same for every status.
  for (const auto& [value, name] : json_enum_names(status)) {
    if (value == status) return name;
  }
  return "upcoming";
}

// Repeats in `ids` are kept, which lets plan_progress take the last entry as the latest tag.
std::vector<std::string> keep_declared_node_ids(const std::vector<std::string>& ids, const PlanTree& plan) {
  std::unordered_set<std::string_view> declared;
  for (const auto& node : plan.nodes) declared.insert(node.id);
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (declared.contains(id)) kept.push_back(id);
  }
  return kept;
}

PlanProgress plan_progress(const store::session::SessionRecord& session, const PlanTree& plan) {
  // User messages carry no tool calls, so only assistant steps can tag a node.
  std::vector<std::string> tagged;
  for (const auto& message : session.messages) {
    const auto* step = std::get_if<store::session::AssistantMessage>(&message);
    if (step == nullptr || !is_valid_step(*step)) continue;
    for (const auto& block : step->content) {
      const auto* call = std::get_if<store::session::ToolCallBlock>(&block);
      if (call == nullptr || !is_node_tagged_check(call->name) || !call->arguments.is_object()) continue;
      auto node_id = call->arguments.find("nodeId");
      if (node_id == call->arguments.end() || !node_id->is_string()) continue;
      // Trimmed as the check tools trim it when they accept the tag: a tag they accepted as
      // naming a node must move the lesson to that node.
      const std::string_view id = base::trim(node_id->get_ref<const std::string&>());
      // Only neighbouring repeats collapse here: a, a, b, a becomes a, b, a. Ids unknown to the
      // plan still take part, as the plan is consulted only afterwards.
      if (id.empty() || (!tagged.empty() && tagged.back() == id)) continue;
      tagged.emplace_back(id);
    }
  }

  std::vector<std::string> kept = keep_declared_node_ids(tagged, plan);
  PlanProgress progress;
  if (kept.empty()) return progress;
  progress.current = kept.back();
  kept.pop_back();
  // The current id can also be among the visited ones: a, b, a gives current a and visited a, b.
  // The views in `seen` point into `kept`, which must not change from here on.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : kept) {
    if (seen.insert(id).second) progress.visited.push_back(id);
  }
  return progress;
}

PlanNodeStatus plan_node_status(const PlanProgress& progress, std::string_view node_id) {
  // An empty `current` equals no id, so a lesson without tags has every node upcoming.
  if (progress.current == node_id) return PlanNodeStatus::current;
  if (std::ranges::find(progress.visited, node_id) != progress.visited.end()) return PlanNodeStatus::visited;
  return PlanNodeStatus::upcoming;
}

Json plan_status_rows(const std::vector<PlanNode>& nodes, const PlanProgress& progress) {
  Json rows = Json::array();
  for (const PlanNode& node : nodes) {
    Json row = Json::object();
    row["id"] = node.id;
    row["title"] = node.title;
    row["status"] = plan_node_status_name(plan_node_status(progress, node.id));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvanel::agents::plan
