#pragma once
// The source layer of scholar_search: each index asked with its own request, read into papers,
// and one outcome per index (its papers or its error text); a failing index never spoils
// another. OpenAlex, Semantic Scholar and, when asked, PubMed run at the same time; Crossref is
// asked alone, as a supplement.
#include "tools/scholar/net.h"
#include "tools/scholar/paper.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::tools::scholar {

using ScholarOutcome = std::expected<std::vector<ScholarPaper>, std::string>;

struct ScholarFanOut {
  ScholarOutcome openalex;
  ScholarOutcome semantic_scholar;
  std::optional<ScholarOutcome> pubmed;  // none: PubMed was not asked
};

boost::asio::awaitable<ScholarFanOut> scholar_fan_out(const ScholarClient& client, const ScholarQuery& query,
                                                      bool ask_pubmed);
boost::asio::awaitable<ScholarOutcome> query_crossref(const ScholarClient& client, const ScholarQuery& query);

}  // namespace corvanel::tools::scholar
