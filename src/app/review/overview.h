#pragma once
// The review panel: how many propositions are due now, how many before the next local
// midnight with a time estimate, the exam goals, and today's review sitting while it is still
// open. Each call first seeds review items for propositions new to review.json. Also here: the
// rules the start of a review sitting shares (a proposition's due time with its latest
// activity, whether a sitting is finished, today's open sitting). Blocking: run on the
// blocking pool.
//
//   auto panel = review_overview(services, platform::unix_millis_now_signed());
//   // {"dueCount", "today": {"items", "minutes"}, "exams", "openSession": {"chatId"} | null}
#include "app/refusal.h"
#include "app/review/knowledge.h"
#include "base/json.h"
#include "store/review/days.h"
#include "store/review/document.h"
#include "store/review/node_state.h"
#include "store/review/sitting.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::app {

struct Services;

// Whether the proposition (by its index in the map) has a review item, and its due time with
// its latest activity.
store::review::NodeDue node_due_with_activity(const ReviewKnowledge& knowledge,
                                              const store::review::ReviewContext& cx, std::size_t node);

// Every proposition of the sitting still in the map has its first grade, and a miss also its
// retry; propositions deleted from the map since do not hold it open.
bool sitting_finished(const store::review::ExamSitting& sitting, std::span<const store::graph::GraphNode> nodes);

struct OpenSitting {
  std::string chat_id;
  std::vector<std::string> node_ids;
};

// review.json's open session when it began on today's local day, its chat still holds its
// sitting and that sitting is not finished; otherwise none.
std::optional<OpenSitting> find_open_sitting(const store::session::ChatStore& chats,
                                             const store::review::ReviewDoc& doc, const ReviewKnowledge& knowledge,
                                             std::int64_t now_ms, const store::review::ZoneSource& zone);

// "dueCount", "today" and "exams" (by date, then creation, stable) of a seeded document.
struct ReviewCounts {
  std::uint64_t due_now = 0;
  std::uint64_t due_today = 0;  // before the next local midnight, overdue included
};
ReviewCounts count_due_items(const ReviewKnowledge& knowledge, const store::review::ReviewDoc& doc,
                             std::int64_t now_ms, const store::review::ZoneSource& zone);
// One and a half minutes per item, rounded up.
std::uint64_t review_minutes(std::uint64_t items);

// The panel; review-changed is published when seeding wrote review.json. Refusals: the map
// does not read, or review.json cannot be written.
[[nodiscard]] std::expected<Json, Refusal> review_overview(const Services& services, std::int64_t now_ms);

}  // namespace corvanel::app
