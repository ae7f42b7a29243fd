#pragma once
// What every scholarly reader promises of the papers it gives, whatever the answer held: a
// title, its own index alone as source, a DOI in its one normalised form, score 0, and the
// structured author names (when any) matching the display names one for one.
#include "fuzz/fuzz_check.h"
#include "tools/scholar/ids.h"
#include "tools/scholar/paper.h"
#include "tools/scholar/rank.h"

namespace corvanel::fuzz {

inline void check_scholar_papers(const std::vector<tools::scholar::ScholarPaper>& papers,
                                 tools::scholar::ScholarBackend backend) {
  for (const auto& paper : papers) {
    FUZZ_REQUIRE(!paper.title.empty());
    FUZZ_REQUIRE(paper.sources.size() == 1 && paper.sources.front() == backend);
    FUZZ_REQUIRE(paper.score == 0);
    if (paper.doi) FUZZ_REQUIRE(tools::scholar::normalize_doi(*paper.doi) == paper.doi);
    FUZZ_REQUIRE(paper.author_names.empty() || paper.author_names.size() == paper.authors.size());
    // Every paper writes itself, with its citation, without failing.
    (void)tools::scholar::paper_result_json(paper, 600, tools::citation::CitationStyle::chicago);
  }
  (void)tools::scholar::rank_papers({{backend, papers}});
}

}  // namespace corvanel::fuzz
