#include "store/review/queue.h"

#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvanel::store::review {
namespace {

bool more_urgent_candidate(const ReviewCandidate* a, const ReviewCandidate* b) {
  if (a->priority != b->priority) return a->priority;
  if (a->overdue_ms != b->overdue_ms) return a->overdue_ms > b->overdue_ms;
  if (a->count != b->count) return a->count < b->count;
  return base::compare_bytes(a->id, b->id) < 0;
}

// Each selected candidate's set of the other selected ones from which links reach it. The map's
// links are numbered once and walked as index lists: a map of tens of thousands of links is
// searched from each of the few selected without a hash look-up per step.
ReviewWaitsFor waits_for_map(std::span<const ReviewCandidate* const> selected, std::span<const ReviewEdge> edges) {
  ReviewWaitsFor waits_for;
  if (selected.size() < 2) return waits_for;
  std::unordered_map<std::string_view, std::uint32_t> number;
  number.reserve(edges.size() + selected.size());
  auto number_of = [&](std::string_view id) { return number.try_emplace(id, static_cast<std::uint32_t>(number.size())).first->second; };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
  links.reserve(edges.size());
  for (const ReviewEdge& edge : edges) {
    const std::uint32_t from = number_of(edge.from);
    links.emplace_back(from, number_of(edge.to));
  }
  const std::size_t count = number.size();
  // The links out of each node, as one list cut by node.
  std::vector<std::uint32_t> first(count + 1, 0);
  for (const auto& [from, to] : links) ++first[from + 1];
  for (std::size_t i = 0; i < count; ++i) first[i + 1] += first[i];
  std::vector<std::uint32_t> targets(links.size());
  std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
  for (const auto& [from, to] : links) targets[fill[from]++] = to;

  // The selected candidates that links touch, by number; the others reach and are reached by nothing.
  std::vector<std::int32_t> selected_at(count, -1);
  for (std::size_t s = 0; s < selected.size(); ++s) {
    if (const auto found = number.find(selected[s]->id); found != number.end()) selected_at[found->second] = static_cast<std::int32_t>(s);
  }
  std::vector<char> visited(count);
  std::vector<std::uint32_t> stack;
  for (std::size_t s = 0; s < selected.size(); ++s) {
    const auto found = number.find(selected[s]->id);
    if (found == number.end()) continue;
    const std::uint32_t start = found->second;
    std::ranges::fill(visited, 0);
    stack.assign(targets.begin() + first[start], targets.begin() + first[start + 1]);
    std::size_t unseen = selected.size() - 1;  // once every other selected one is reached, none is left to find
    while (!stack.empty() && unseen > 0) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      if (visited[at]) continue;
      visited[at] = 1;
      if (at != start && selected_at[at] >= 0) {
        waits_for[selected[static_cast<std::size_t>(selected_at[at])]->id].insert(selected[s]->id);
        --unseen;
      }
      stack.insert(stack.end(), targets.begin() + first[at], targets.begin() + first[at + 1]);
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
