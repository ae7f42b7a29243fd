#include "store/review/node_state.h"

#include <algorithm>
#include <limits>

namespace corvanel::store::review {

std::optional<NodeReviewFields> node_review_state(const ReviewContext& cx, const graph::GraphNode& node,
                                                  std::optional<std::int64_t> activity_ms) {
  const auto due = node_effective_due(cx, node, activity_ms);
  if (!due.has_item) return std::nullopt;
  const ReviewItem& item = cx.doc.nodes.find(node.id)->second;
  return NodeReviewFields{.strength = item.strength, .due_ms = due.due_ms};
}

Json node_review_fields(const ReviewContext& cx, const graph::GraphNode& node, std::optional<std::int64_t> activity_ms) {
  const auto fields = node_review_state(cx, node, activity_ms);
  if (!fields) return Json(nullptr);
  return Json{{"strength", static_cast<int>(fields->strength)}, {"nextDue", format_iso_ms(fields->due_ms)}};
}

NodeDue node_effective_due(const ReviewContext& cx, const graph::GraphNode& node,
                           std::optional<std::int64_t> activity_ms) {
  const auto found = cx.doc.nodes.find(node.id);
  if (found == cx.doc.nodes.end()) return {};
  std::vector<const ExamGoal*> covering;
  // Without exams (most of the time) the node's sessions are not asked for.
  const auto sessions = cx.doc.exams.empty() ? std::vector<std::string_view>{} : node_session_ids(node);
  for (const ExamGoal& exam : cx.doc.exams) {
    if (scope_contains(exam.scope, node.discipline, sessions)) covering.push_back(&exam);
  }
  return {.has_item = true,
          .due_ms = effective_due(found->second, covering, activity_ms, std::max<std::int64_t>(cx.now_ms, 0), cx.zone)};
}

std::int64_t effective_due(const ReviewItem& item, std::span<const ExamGoal* const> covering_exams,
                           std::optional<std::int64_t> activity_ms, std::int64_t now_ms, const ZoneSource& zone) {
  // A nextDue that does not read is as overdue as an item can be.
  std::int64_t due = review_item_due_at(item, now_ms).value_or(std::numeric_limits<std::int64_t>::min());
  for (const ExamGoal* exam : covering_exams) {
    if (const auto wanted = exam_prep_due(*exam, item, now_ms, zone); wanted && *wanted < due) due = *wanted;
  }
  if (const auto wanted = activity_due(item, activity_ms, now_ms); wanted && *wanted < due) due = *wanted;
  return due;
}

std::vector<std::string_view> node_session_ids(const graph::GraphNode& node) {
  std::vector<std::string_view> ids;
  for (const graph::ProvenancePoint& point : node.provenance) {
    if (std::ranges::find(ids, point.chat_id) == ids.end()) ids.emplace_back(point.chat_id);
  }
  return ids;
}

bool exam_covers_node(const ExamGoal* exam, const graph::GraphNode& node) {
  if (exam == nullptr) return true;
  return scope_contains(exam->scope, node.discipline, node_session_ids(node));
}

bool chain_within_selection(const std::unordered_set<std::string_view>& selected, const graph::GraphModel& graph,
                            const graph::ModelChain& chain) {
  if (selected.empty() || !selected.contains(graph.conclusion_id(chain))) return false;
  return std::ranges::all_of(graph.premises(chain),
                             [&](std::uint32_t premise) { return selected.contains(graph.nodes[premise].id); });
}

std::optional<MissedDrill> missed_drill_node(std::span<const DrillItem> items, std::string_view drill_id) {
  const auto found = std::ranges::find_if(items, [&](const DrillItem& item) { return item.id == drill_id; });
  if (found == items.end()) return std::nullopt;
  return MissedDrill{.drill_id = std::string(drill_id), .node_id = found->node_id};
}

NodeMarksMap node_marks_map(std::span<const graph::GraphNode> nodes, const session::SessionsById& sessions) {
  NodeMarksMap marks;
  marks.reserve(nodes.size());
  for (const graph::GraphNode& node : nodes) marks[node.id] = session::count_node_outcomes(node, sessions);
  return marks;
}

std::vector<ReviewSeedNode> review_seed_rows(std::span<const graph::GraphNode> nodes, const NodeMarksMap& marks) {
  std::vector<ReviewSeedNode> rows;
  rows.reserve(nodes.size());
  for (const graph::GraphNode& node : nodes) {
    ReviewSeedNode row{.id = node.id, .created_at = node.created_at};
    if (const auto found = marks.find(node.id); found != marks.end()) {
      row.confusing = found->second.confusing > 0;
      row.shaky = found->second.shaky;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvanel::store::review
