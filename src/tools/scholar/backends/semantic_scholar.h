#pragma once
// Semantic Scholar's paper search: the request address and the answer read into papers tagged
// Semantic Scholar. Sends nothing; the scholar client fetches the address.
#include "base/json_read.h"
#include "tools/scholar/paper.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::scholar {

inline constexpr std::string_view kSemanticScholarFields =
    "title,authors,year,venue,externalIds,abstract,tldr,citationCount,openAccessPdf,journal,publicationTypes";

// base + "/graph/v1/paper/search" with query, limit, fields, then year ("2015-2020", "2015-",
// "-2020") when a bound is set, then a bare "&openAccessPdf" for open-access-only searches.
std::expected<std::string, std::string> semantic_scholar_search_url(std::string_view base, const ScholarQuery& query);

// The papers of the answer's "data" list in answer order; a missing or non-list "data" gives
// none. Fails only on a body that is not JSON.
std::expected<std::vector<ScholarPaper>, std::string> read_semantic_scholar_results(std::string_view body);
// One element of "data"; none without a title.
std::optional<ScholarPaper> read_semantic_scholar_paper(const base::JsonNode& value);

}  // namespace corvanel::tools::scholar
