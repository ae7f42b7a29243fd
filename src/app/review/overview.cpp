/*
 * Computes the review panel and the rules for due items and open sittings behind it.
 * review_overview loads the map, seeds the review document, and then derives the counts, the exam
 * list and the open sitting from that same pair and the same `now_ms`, so the parts of one answer
 * agree. A refusal from loading or seeding ends the call before any part is built.
 */
#include "app/review/overview.h"

#include "app/services.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "store/session/store.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

namespace corvanel::app {
namespace {

namespace review = store::review;

// Exams by date, then by creation, both as bytes; equal ones keep their stored order.
std::vector<const review::ExamGoal*> exams_in_date_order(const review::ReviewDoc& doc) {
  // The pointers refer into doc.exams, so the document must stay alive and unchanged while the
  // list is used.
  std::vector<const review::ExamGoal*> exams;
  exams.reserve(doc.exams.size());
  for (const review::ExamGoal& exam : doc.exams) exams.push_back(&exam);
  // Byte order equals calendar order for zero-padded dates: "2031-04-09" sorts before
  // "2031-04-10".
  std::ranges::stable_sort(exams, [](const review::ExamGoal* a, const review::ExamGoal* b) {
    if (const auto by_date = base::compare_bytes(a->date, b->date); by_date != 0) return by_date < 0;
    return base::compare_bytes(a->created_at, b->created_at) < 0;
  });
  return exams;
}

}  // namespace

review::NodeDue node_due_with_activity(const ReviewKnowledge& knowledge, const review::ReviewContext& cx,
                                       std::size_t node) {
  return review::node_effective_due(cx, knowledge.graph->nodes[node], knowledge.activity_of(node));
}

bool sitting_finished(const review::ExamSitting& sitting, std::span<const store::graph::GraphNode> nodes) {
  std::unordered_set<std::string_view> in_map;
  // Hashing the asked ids first keeps `in_map` to this sitting's nodes and takes one pass over the
  // map, not one per id.
  const std::unordered_set<std::string_view> asked(sitting.node_ids.begin(), sitting.node_ids.end());
  for (const store::graph::GraphNode& node : nodes) {
    if (asked.contains(node.id)) in_map.insert(node.id);
  }
  for (const std::string& id : sitting.node_ids) {
    if (!in_map.contains(id)) continue;
    const review::ReviewEvent* first = review::find_node_attempt(sitting, id, 1);
    if (first == nullptr) return false;
    // A miss on attempt 1 needs an attempt 2, whatever grade that one got; another first grade is
    // enough alone. A sitting with no ids, or with all of them deleted from the map, counts as
    // finished.
    if (first->grade == review::ReviewGrade::miss && review::find_node_attempt(sitting, id, 2) == nullptr) return false;
  }
  return true;
}

std::optional<OpenSitting> find_open_sitting(const store::session::ChatStore& chats, const review::ReviewDoc& doc,
                                             const ReviewKnowledge& knowledge, std::int64_t now_ms,
                                             const review::ZoneSource& zone) {
  if (!doc.open_session) return std::nullopt;
  const auto started = base::parse_iso_timestamp_ms(doc.open_session->started_at);
  if (!started) return std::nullopt;
  // A sitting left open on an earlier day is never resumed.
  if (review::local_day_number(zone, *started) != review::local_day_number(zone, now_ms)) return std::nullopt;
  auto loaded = chats.load_session(doc.open_session->chat_id);
  // The outer test is a failed load, the inner one a chat that is not there. Both mean no open
  // sitting, not an error for the panel.
  if (!loaded || !*loaded) return std::nullopt;
  const review::ExamSitting* sitting = store::session::known_value((*loaded)->review);
  if (sitting == nullptr || sitting_finished(*sitting, knowledge.graph->nodes)) return std::nullopt;
  // The ids are copied because `sitting` points into `loaded`, which ends with this function.
  return OpenSitting{doc.open_session->chat_id, std::vector<std::string>(sitting->node_ids.begin(), sitting->node_ids.end())};
}

ReviewCounts count_due_items(const ReviewKnowledge& knowledge, const review::ReviewDoc& doc, std::int64_t now_ms,
                             const review::ZoneSource& zone) {
  // Asks for the midnight that starts the next day instead of adding 24 hours, as a day with a
  // clock change can last 23 or 25.
  const std::int64_t end_of_today = review::local_midnight_ms(zone, review::local_day_number(zone, now_ms) + 1);
  const review::ReviewContext cx{doc, now_ms, zone};
  ReviewCounts counts;
  for (std::size_t node = 0; node < knowledge.graph->nodes.size(); ++node) {
    const review::NodeDue due = node_due_with_activity(knowledge, cx, node);
    if (!due.has_item) continue;
    // An item due exactly now counts as due, while one due exactly at midnight belongs to
    // tomorrow. At 15:00, items due at 14:00 and 20:00 give due_now 1 and due_today 2.
    if (due.due_ms <= now_ms) ++counts.due_now;
    if (due.due_ms < end_of_today) ++counts.due_today;
  }
  return counts;
}

// Subtracting the rounded-down half rounds the result up without floating point: 3 items give 9 -
// 4 = 5 minutes, 2 give 6 - 3 = 3, and 0 give 0.
std::uint64_t review_minutes(std::uint64_t items) { return 3 * items - 3 * items / 2; }

std::expected<Json, Refusal> review_overview(const Services& services, std::int64_t now_ms) {
  auto knowledge = load_review_knowledge(services);
  if (!knowledge) return std::unexpected(std::move(knowledge.error()));
  // Must come before the counting, which skips nodes without a review item; new propositions would
  // otherwise be left out.
  auto doc = update_review_and_notify(services, *knowledge, now_ms);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const review::ZoneSource& zone = *services.review->zone;

  const ReviewCounts counts = count_due_items(*knowledge, *doc, now_ms, zone);
  Json exams = Json::array();
  for (const review::ExamGoal* exam : exams_in_date_order(*doc)) exams.push_back(review::exam_to_json(*exam));
  // Stays null in the answer unless an open sitting is found.
  Json open = nullptr;
  if (auto sitting = find_open_sitting(*services.chats, *doc, *knowledge, now_ms, zone)) {
    open = Json::object();
    open["chatId"] = std::move(sitting->chat_id);
  }
  Json panel = Json::object();
  panel["dueCount"] = counts.due_now;
  panel["today"] = Json::object();
  panel["today"]["items"] = counts.due_today;
  panel["today"]["minutes"] = review_minutes(counts.due_today);
  panel["exams"] = std::move(exams);
  panel["openSession"] = std::move(open);
  return panel;
}

}  // namespace corvanel::app
