#pragma once
// OpenAlex: the works search, the single work by DOI, and their answers read into papers
// tagged OpenAlex (abstracts rebuilt from the inverted index). Sends nothing.
#include "base/json_read.h"
#include "tools/scholar/paper.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::scholar {

inline constexpr std::string_view kOpenAlexSelect =
    "id,doi,title,publication_year,authorships,primary_location,best_oa_location,open_access,cited_by_count,"
    "abstract_inverted_index,referenced_works_count,type,biblio";

// Abstracts hold at most this many word positions; later positions are dropped.
inline constexpr std::uint64_t kOpenAlexMaxAbstractPosition = 9999;

// base + "/works" with search, per-page, select and, when any applies, filter
// ("from_publication_date:Y-01-01", "to_publication_date:Y-12-31", "is_oa:true").
std::expected<std::string, std::string> openalex_search_url(std::string_view base, const ScholarQuery& query);
// base + "/works/doi:<prefix>/<suffix pieces>" with select; `doi` is normalised.
std::expected<std::string, std::string> openalex_doi_url(std::string_view base, std::string_view doi);

// The papers of the answer's "results" list, in answer order; "response had no results list"
// without one.
std::expected<std::vector<ScholarPaper>, std::string> read_openalex_results(std::string_view body);
// One work object; none without a title or display name.
std::optional<ScholarPaper> read_openalex_work(const base::JsonNode& work);
// The words of an inverted index in position order (first key wins a shared position); none
// when no usable position is left.
std::optional<std::string> rebuild_inverted_abstract(const base::JsonNode& index);

}  // namespace corvanel::tools::scholar
