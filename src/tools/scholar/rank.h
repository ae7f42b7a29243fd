#pragma once
// One ranked list from the answers of several indexes: each record scored by its index and its
// place in that index's answer, the same work found twice merged into one record (same DOI,
// else same title key and year), a small bonus for citations, sorted by score. Pure.
#include "tools/scholar/paper.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::scholar {

// One index's answer, in its own relevance order.
struct ScholarGroup {
  ScholarBackend backend = ScholarBackend::openalex;
  std::vector<ScholarPaper> papers;
};

// Letters and digits lower-cased, everything else a separator, words joined with single
// spaces: titles that differ only in case and punctuation share a key.
std::string title_match_key(std::string_view title);

// The merged, scored list, best first; equal scores keep the order of first appearance. No
// limit is applied.
std::vector<ScholarPaper> rank_papers(std::vector<ScholarGroup> groups);

// Whether the paper meets the query's year bounds (a paper without a year only when no bound
// is set) and, with open_access_only, has a free copy.
bool paper_passes_filters(const ScholarPaper& paper, const ScholarQuery& query);

}  // namespace corvanel::tools::scholar
