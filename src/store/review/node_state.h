#pragma once
// The knowledge map as the review scheduler sees it: each proposition's review fields and
// effective due time, the sessions it came from, which exam covers it, which chains lie inside
// a selection, the proposition behind a missed drill, the marks of every proposition and the
// rows that seed review.json. Pure: every operation reads values its caller loaded for one
// request and changes nothing.
//
//   ReviewContext cx{doc, now_ms, zone};
//   node_review_fields(cx, node, sessions)   {"strength": 2, "nextDue": "…Z"} or null
//   exam_covers_node(exam, node)              no exam: every node is covered
#include "base/json.h"
#include "store/cram/sheet.h"
#include "store/graph/files.h"
#include "store/graph/model.h"
#include "store/review/days.h"
#include "store/review/document.h"
#include "store/review/scheduler.h"
#include "store/session/node_marks.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvanel::store::review {

// The review document of one request with the time it is judged at.
struct ReviewContext {
  const ReviewDoc& doc;
  std::int64_t now_ms = 0;  // never below 0
  const ZoneSource& zone;
};

// Node id -> its marks; one entry per node of the map.
using NodeMarksMap = std::unordered_map<std::string, session::NodeMarks>;

struct NodeDue {
  bool has_item = false;
  std::int64_t due_ms = 0;  // meaningful only with an item
};

// The strength and the effective due time (its latest sign of difficulty, last_node_activity,
// counted) of a node with a review item; none without an item.
struct NodeReviewFields {
  std::uint8_t strength = 0;
  std::int64_t due_ms = 0;
  bool operator==(const NodeReviewFields&) const = default;
};
std::optional<NodeReviewFields> node_review_state(const ReviewContext& cx, const graph::GraphNode& node,
                                                  std::optional<std::int64_t> activity_ms);

// The same as {"strength", "nextDue"}; JSON null without an item.
Json node_review_fields(const ReviewContext& cx, const graph::GraphNode& node, std::optional<std::int64_t> activity_ms);

// Whether the node has an item, and its due time: the stored one, brought forward by every
// covering exam and by activity after the last review.
NodeDue node_effective_due(const ReviewContext& cx, const graph::GraphNode& node,
                           std::optional<std::int64_t> activity_ms);

// The earliest of the item's nextDue as read now (review_item_due_at; the start of time when it
// does not parse), what each covering exam asks, and what the activity asks.
std::int64_t effective_due(const ReviewItem& item, std::span<const ExamGoal* const> covering_exams,
                           std::optional<std::int64_t> activity_ms, std::int64_t now_ms, const ZoneSource& zone);

// The chats of the node's provenance, each once, in first-seen order. Views into the node.
std::vector<std::string_view> node_session_ids(const graph::GraphNode& node);

// Without an exam every node is covered; otherwise the exam's scope names the node's
// discipline or one of its sessions.
bool exam_covers_node(const ExamGoal* exam, const graph::GraphNode& node);

// The selection holds the chain's conclusion and every premise; an empty selection holds none.
bool chain_within_selection(const std::unordered_set<std::string_view>& selected, const graph::GraphModel& graph,
                            const graph::ModelChain& chain);

struct MissedDrill {
  std::string drill_id;
  std::string node_id;
};

// The first of the sheet's drill items with this id, as (drill id, its node); none when no item has it.
std::optional<MissedDrill> missed_drill_node(std::span<const DrillItem> items, std::string_view drill_id);

// Every node's marks over the loaded sessions (a repeated id keeps the later node's).
NodeMarksMap node_marks_map(std::span<const graph::GraphNode> nodes, const session::SessionsById& sessions);

// One seed row per node, in order: confusing when a confusing highlight touches it, shaky as
// marked; a node without marks gets neither.
std::vector<ReviewSeedNode> review_seed_rows(std::span<const graph::GraphNode> nodes, const NodeMarksMap& marks);

}  // namespace corvanel::store::review
