#pragma once
// Which due propositions a new review sitting asks about, and in what order: the most urgent
// up to a limit (the review route asks for 5), each after every selected proposition from
// which the knowledge map's links reach it, and, among those free to go next, alternating
// disciplines so that consecutive questions do not stay in one subject. The result is the
// sitting's nodeIds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvanel::store::review {

// One due proposition, built by the caller. Urgency: priority first, then the longest overdue,
// then the smaller count, then the id in byte order.
struct ReviewCandidate {
  std::string id;  // unique among the candidates
  std::optional<std::string> discipline;
  std::int64_t overdue_ms = 0;  // now minus the due time, saturating
  std::uint32_t count = 0;      // the caller's tie-break (the review route: the node's depth)
  bool priority = false;        // the review route: marked for an exam
};

// A link from -> to of the knowledge map; links through propositions that are not candidates
// are followed too.
struct ReviewEdge {
  std::string_view from;  // views of the caller's ids, which outlive the ordering
  std::string_view to;
};

using ReviewWaitsFor = std::unordered_map<std::string, std::unordered_set<std::string>>;

// True when the candidate waits for no proposition that is still in `remaining`.
bool is_ready_candidate(const ReviewWaitsFor& waits_for, const std::unordered_set<std::string>& remaining,
                        const ReviewCandidate& candidate);

// At most `limit` ids: the most urgent candidates, ordered by the links (a cycle is broken by
// urgency) and alternating disciplines among the ready ones (an absent discipline counts as
// one of its own).
std::vector<std::string> order_review_queue(std::span<const ReviewCandidate> candidates,
                                            std::span<const ReviewEdge> edges, std::size_t limit);

}  // namespace corvanel::store::review
