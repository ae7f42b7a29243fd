#include "store/record_order.h"

#include "base/unicode.h"

#include <set>
#include <string_view>
#include <tuple>

namespace corvanel::store {

namespace {

bool bytes_less(std::string_view a, std::string_view b) { return base::compare_bytes(a, b) < 0; }

}  // namespace

void order_chat_ids(std::vector<std::string>& chat_ids) { std::ranges::stable_sort(chat_ids, bytes_less); }

void order_jobs(std::vector<JobRecord>& jobs) {
  std::ranges::stable_sort(jobs, [](const JobRecord& a, const JobRecord& b) { return bytes_less(a.id, b.id); });
}

bool cram_sheet_before(const std::string& a_created_at, const std::string& a_id, const std::string& b_created_at,
                       const std::string& b_id) {
  if (auto by_time = base::compare_bytes(a_created_at, b_created_at); by_time != 0) return by_time > 0;
  return base::compare_bytes(a_id, b_id) > 0;
}

int cram_class(const CramCandidate& candidate) {
  if (candidate.has_partial) return 1;
  if (candidate.struggled || candidate.has_miss || candidate.strength < 2) return 2;
  if (candidate.chain_count < 2 && !candidate.entailed && !candidate.has_good) return 5;
  return 3;
}

std::vector<CramPick> rank_cram_candidates(const std::vector<CramCandidate>& candidates, std::size_t limit) {
  struct Ranked {
    const CramCandidate* candidate;
    int cram_class;
    std::string folded_name;  // lower-cased once, not at every comparison
  };
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (const CramCandidate& candidate : candidates) {
    ranked.push_back({&candidate, cram_class(candidate), base::to_lower(candidate.name)});
  }
  std::ranges::stable_sort(ranked, [](const Ranked& a, const Ranked& b) {
    if (a.cram_class != b.cram_class) return a.cram_class < b.cram_class;
    if (a.candidate->strength != b.candidate->strength) return a.candidate->strength < b.candidate->strength;
    if (a.candidate->chain_count != b.candidate->chain_count) {
      return a.candidate->chain_count > b.candidate->chain_count;
    }
    if (auto by_name = base::compare_bytes(a.folded_name, b.folded_name); by_name != 0) return by_name < 0;
    return bytes_less(a.candidate->node_id, b.candidate->node_id);
  });
  std::vector<CramPick> picks;
  std::set<std::string_view> taken;
  for (const Ranked& entry : ranked) {
    if (picks.size() >= limit) break;
    if (entry.cram_class > 3) continue;
    if (!taken.insert(entry.candidate->node_id).second) continue;
    picks.push_back({entry.candidate->node_id, entry.cram_class});
  }
  return picks;
}

std::vector<std::string> sorted_premises(const std::vector<std::string>& premises) {
  std::vector<std::string> sorted = premises;
  std::ranges::stable_sort(sorted, bytes_less);
  return sorted;
}

}  // namespace corvanel::store
