#pragma once
// The fixed orders of the lists the stores and routes hand out, keep or process, so that
// listings, selections, pruning and chain matching come out the same every time. Each owner
// applies its order to the list it has just gathered. Texts compare in byte order (unsigned
// UTF-8 bytes, a prefix first: "B" before "a"); timestamps are the store's fixed-width ISO-8601
// texts, so byte order is chronological. Every sort is stable. Nothing here fails or logs.
//
//   order_chat_ids(ids)                 {"b", "a_1", "A"} -> {"A", "a_1", "b"}
//   order_jobs(jobs)                    by id ascending
//   order_cram_sheets(sheets)           newest createdAt first, then greater id first;
//   cram_sheets_to_prune(sheets)        the sheets past the first 20 of that order
//   rank_cram_candidates(candidates, 15)
//                                       (node id, class) of the nodes a cram sheet drills
//   order_chains_for_merge(chains)      fewest premises first
//   sorted_premises(premises)           a copy in byte order: what two chains are matched by
#include "store/job_record.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanel::store {

void order_chat_ids(std::vector<std::string>& chat_ids);

void order_jobs(std::vector<JobRecord>& jobs);

// The cram store keeps this many sheets, the newest; pruning deletes the rest.
inline constexpr std::size_t kCramSheetsKept = 20;

// Whether sheet (created_at, id) `a` lists before `b`: newer first, then the greater id.
bool cram_sheet_before(const std::string& a_created_at, const std::string& a_id, const std::string& b_created_at,
                       const std::string& b_id);

// For any sheet record with `created_at` and `id` texts.
template <class Sheet>
void order_cram_sheets(std::vector<Sheet>& sheets) {
  std::ranges::stable_sort(sheets, [](const Sheet& a, const Sheet& b) {
    return cram_sheet_before(a.created_at, a.id, b.created_at, b.id);
  });
}

// The sheets that pruning deletes, from a list already in order_cram_sheets order.
template <class Sheet>
std::vector<Sheet> cram_sheets_to_prune(const std::vector<Sheet>& ordered) {
  if (ordered.size() <= kCramSheetsKept) return {};
  return std::vector<Sheet>(ordered.begin() + static_cast<std::ptrdiff_t>(kCramSheetsKept), ordered.end());
}

// A node a cram sheet may drill, built while one request is served.
struct CramCandidate {
  std::string node_id;
  std::string name;
  std::uint64_t chain_count = 0;  // chains naming the node as a premise or conclusion, each once
  bool has_partial = false;
  bool has_miss = false;
  bool has_good = false;
  bool struggled = false;
  bool entailed = false;  // the conclusion of at least one chain whose relation is entails
  std::uint8_t strength = 2;  // 0 to 5, from the node's review item; 2 when it has none
};

// 1 (a partial answer), 2 (struggled, missed or weak), 3, or 5 (barely connected and never
// shown known: never drilled).
int cram_class(const CramCandidate& candidate);

struct CramPick {
  std::string node_id;
  int cram_class = 0;

  bool operator==(const CramPick&) const = default;
};

// At most `limit` nodes of class 3 or below, in order of class, strength (weakest first),
// chain count (most connected first), name (folded) and node id; each node once.
std::vector<CramPick> rank_cram_candidates(const std::vector<CramCandidate>& candidates, std::size_t limit);

// For any chain record with a `premises` list: fewest premises first, otherwise in batch order.
template <class Chain>
void order_chains_for_merge(std::vector<Chain>& chains) {
  std::ranges::stable_sort(chains, {}, [](const Chain& chain) { return chain.premises.size(); });
}

// A chain's premises in byte order, as two chains are compared: the order in which they were
// written does not matter.
std::vector<std::string> sorted_premises(const std::vector<std::string>& premises);

}  // namespace corvanel::store
