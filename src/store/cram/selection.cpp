/*
 * Picks a bounded number of candidates by urgency, in three passes that append to one result.
 * Candidates are classified and sorted once, and the first and last passes walk that same order. A
 * shared set of picked ids keeps a later pass from repeating or recategorising an earlier pick.
 */
#include "store/cram/selection.h"

#include "base/unicode.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace corvanel::store {

// The first matching test wins, so an important candidate that is also shaky is 1. One with
// strength 3, a single link and no other signal gets 5; a second link makes it 3.
std::uint8_t cram_category(const CramCandidate& candidate) {
  if (candidate.exam_important) return 1;
  if (candidate.confusing || candidate.shaky || candidate.strength < 2) return 2;
  if (candidate.link_count < 2 && !candidate.key_idea && !candidate.chain_conclusion) return 5;
  return 3;
}

bool compare_ranked_entries(const RankedCramCandidate& a, const RankedCramCandidate& b) {
  if (a.category != b.category) return a.category < b.category;
  if (a.candidate->strength != b.candidate->strength) return a.candidate->strength < b.candidate->strength;
  if (a.candidate->link_count != b.candidate->link_count) return a.candidate->link_count > b.candidate->link_count;
  if (auto by_name = base::compare_bytes(a.folded_name, b.folded_name); by_name != 0) return by_name < 0;
  return base::compare_bytes(a.candidate->id, b.candidate->id) < 0;
}

std::vector<CramPick> select_cram_nodes(const std::vector<CramCandidate>& candidates, const std::vector<CramLink>& links,
                                        std::size_t cap) {
  std::vector<CramPick> picks;
  if (cap == 0 || candidates.empty()) return picks;

  std::vector<RankedCramCandidate> ranked;
  ranked.reserve(candidates.size());
  for (const CramCandidate& candidate : candidates)
    ranked.push_back({&candidate, cram_category(candidate), base::to_lower(candidate.name)});
  // Entries that tie even on id keep their input order, so the first of them is the one picked.
  std::ranges::stable_sort(ranked, compare_ranked_entries);

  // Both sets borrow the candidates' own texts.
  std::unordered_set<std::string_view> candidate_ids;
  candidate_ids.reserve(candidates.size());
  for (const CramCandidate& candidate : candidates) candidate_ids.insert(candidate.id);
  std::unordered_set<std::string_view> picked;
  auto pick = [&](std::string_view id, std::uint8_t category) {
    if (!picked.insert(id).second) return;
    picks.push_back({std::string(id), category});
  };

  for (const RankedCramCandidate& entry : ranked) {
    if (picks.size() >= cap) break;
    if (entry.category <= 3) pick(entry.candidate->id, entry.category);
  }

  // The premises of the conclusions just taken; a premise pulled in here does not pull in its own.
  const std::size_t urgent = picks.size();
  // The bound is fixed before the loop appends. With A taken, B a premise of A and C a premise of
  // B, B is added as 4 but C is not reached through it.
  for (std::size_t i = 0; i < urgent && picks.size() < cap; ++i) {
    // Copied, because pick may grow the vector and leave a reference into it dangling.
    const std::string conclusion = picks[i].id;
    for (const CramLink& link : links) {
      if (link.conclusion != conclusion) continue;
      for (const std::string& premise : link.premises) {
        if (picks.size() >= cap) return picks;
        // Categories 1 to 3 are all picked by now, so only a candidate of category 5 can be added
        // here, and it is then reported as 4.
        if (auto known = candidate_ids.find(premise); known != candidate_ids.end()) pick(*known, 4);
      }
    }
  }

  // With room left, what this adds is category 5; pick skips the rest as already taken.
  for (const RankedCramCandidate& entry : ranked) {
    if (picks.size() >= cap) break;
    pick(entry.candidate->id, entry.category);
  }
  return picks;
}

}  // namespace corvanel::store
