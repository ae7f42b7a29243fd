#include "store/review/queue.h"

#include "base/unicode.h"

#include <algorithm>

namespace corvanel::store::review {
namespace {

bool more_urgent_candidate(const ReviewCandidate* a, const ReviewCandidate* b) {
  if (a->priority != b->priority) return a->priority;
  if (a->overdue_ms != b->overdue_ms) return a->overdue_ms > b->overdue_ms;
  if (a->count != b->count) return a->count < b->count;
  return base::compare_bytes(a->id, b->id) < 0;
}

// Each selected candidate's set of the other selected ones from which links reach it.
ReviewWaitsFor waits_for_map(std::span<const ReviewCandidate* const> selected, std::span<const ReviewEdge> edges) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> links;
  for (const ReviewEdge& edge : edges) links[edge.from].push_back(edge.to);
  std::unordered_set<std::string_view> selected_ids;
  for (const ReviewCandidate* candidate : selected) selected_ids.insert(candidate->id);

  ReviewWaitsFor waits_for;
  for (const ReviewCandidate* from : selected) {
    const auto outgoing = links.find(from->id);
    if (outgoing == links.end()) continue;
    std::vector<std::string_view> stack(outgoing->second.begin(), outgoing->second.end());
    std::unordered_set<std::string_view> visited;
    while (!stack.empty()) {
      const std::string_view at = stack.back();
      stack.pop_back();
      if (!visited.insert(at).second) continue;
      if (at != from->id && selected_ids.contains(at)) waits_for[std::string(at)].insert(from->id);
      if (const auto next = links.find(at); next != links.end()) {
        stack.insert(stack.end(), next->second.begin(), next->second.end());
      }
    }
  }
  return waits_for;
}

}  // namespace

bool is_ready_candidate(const ReviewWaitsFor& waits_for, const std::unordered_set<std::string>& remaining,
                        const ReviewCandidate& candidate) {
  const auto waits = waits_for.find(candidate.id);
  if (waits == waits_for.end()) return true;
  return std::ranges::none_of(waits->second, [&](const std::string& id) { return remaining.contains(id); });
}

std::vector<std::string> order_review_queue(std::span<const ReviewCandidate> candidates,
                                            std::span<const ReviewEdge> edges, std::size_t limit) {
  std::vector<const ReviewCandidate*> selected;
  selected.reserve(candidates.size());
  for (const ReviewCandidate& candidate : candidates) selected.push_back(&candidate);
  std::ranges::stable_sort(selected, more_urgent_candidate);
  if (selected.size() > limit) selected.resize(limit);

  const ReviewWaitsFor waits_for = waits_for_map(selected, edges);
  std::vector<const ReviewCandidate*> remaining = selected;
  std::unordered_set<std::string> remaining_ids;
  for (const ReviewCandidate* candidate : remaining) remaining_ids.insert(candidate->id);

  std::vector<std::string> placed;
  placed.reserve(remaining.size());
  std::optional<std::optional<std::string>> last_discipline;  // outer: whether anything was placed
  while (!remaining.empty()) {
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      if (is_ready_candidate(waits_for, remaining_ids, *remaining[i])) ready.push_back(i);
    }
    if (ready.empty()) ready.push_back(0);  // a cycle of links: the most urgent goes first
    std::size_t chosen = ready.front();
    if (last_discipline) {
      for (std::size_t i : ready) {
        if (remaining[i]->discipline != *last_discipline) {
          chosen = i;
          break;
        }
      }
    }
    const ReviewCandidate* next = remaining[chosen];
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(chosen));
    remaining_ids.erase(next->id);
    placed.push_back(next->id);
    last_discipline = next->discipline;
  }
  return placed;
}

}  // namespace corvanel::store::review
