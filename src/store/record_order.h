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
//   cram_sheets_to_prune(sheets, id)    ids of the sheets past the first 20 of that order,
//                                       where the sheet `id` just saved always keeps a place
//   order_chains_for_merge(chains)      fewest premises first
//   sorted_premises(premises)           a copy in byte order: what two chains are matched by
#include "store/job_record.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// The ids of the sheets that pruning deletes, from a list already in order_cram_sheets order:
// those past the first 20, except the sheet `just_saved` (the one the save wrote), which is
// never pruned and takes one of the 20 places, so that a sheet older than 20 others survives
// the save that wrote it and the oldest others go instead.
template <class Sheet>
std::vector<std::string> cram_sheets_to_prune(const std::vector<Sheet>& ordered, std::string_view just_saved) {
  const bool saved_listed = std::ranges::any_of(ordered, [&](const Sheet& s) { return s.id == just_saved; });
  std::size_t room = saved_listed ? kCramSheetsKept - 1 : kCramSheetsKept;
  std::vector<std::string> pruned;
  for (const Sheet& sheet : ordered) {
    if (sheet.id == just_saved) continue;
    if (room > 0) {
      --room;
    } else {
      pruned.push_back(sheet.id);
    }
  }
  return pruned;
}


// For any chain record with a `premises` list: fewest premises first, otherwise in batch order.
template <class Chain>
void order_chains_for_merge(std::vector<Chain>& chains) {
  std::ranges::stable_sort(chains, {}, [](const Chain& chain) { return chain.premises.size(); });
}

// A chain's premises in byte order, as two chains are compared: the order in which they were
// written does not matter.
std::vector<std::string> sorted_premises(const std::vector<std::string>& premises);

}  // namespace corvanel::store
