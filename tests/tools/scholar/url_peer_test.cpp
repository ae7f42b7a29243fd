// The scholarly request addresses beside Node's URL and URLSearchParams built from the same
// parts: equal addresses, and every base we refuse as a bad endpoint is one Node refuses.
#include "tools/scholar/backends/crossref.h"
#include "tools/scholar/backends/openalex.h"
#include "tools/scholar/endpoint.h"

#include "support/node_peer.h"

#include <gtest/gtest.h>

namespace corvanel::tools::scholar {
namespace {

// Our results and Node's are compared by position, so the cases sent to the peer and our own
// addresses must be collected in the same order. Without the npm packages there is nothing to
// compare with.
TEST(ScholarUrlPeer, AddressesEqualNodes) {
  if (!testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("npm peers not installed");
  // The list mixes bases that should work, with trailing slashes, a default port, capitals or a
  // non-ASCII host, with broken ones such as an empty text, an unclosed bracket or port 99999.
  // With 15 bases and 5 queries the loops make 75 cases.
  const std::vector<std::string> bases = {
      "https://api.openalex.org", "https://api.openalex.org/", "https://api.openalex.org///",
      "https://eutils.ncbi.nlm.nih.gov/entrez/eutils/", "http://127.0.0.1:8080/api", "https://API.Example.ORG:443/x",
      "https://bücher.example/", "https://xn--bcher-kva.example", "api.example.org", "", "https://", "http://[::1",
      "https://exa mple.org", "mailto:x@example.org", "https://example.org:99999/"};
  const std::vector<QueryPairs> queries = {
      {{"search", "deep learning"}, {"per-page", "8"}},
      {{"query", "cells & tissue + more"}, {"year", "-50-2020"}},
      {{"term", "(Über café) AND free full text[sb]"}, {"mindate", "-2000"}},
      {{"search", "10.1002/(sici)1097#x? a/b/c"}, {"filter", "from_publication_date:2015-01-01,is_oa:true"}},
      {{"q", "*-._~!'()"}, {"empty", ""}},
  };
  Json cases = Json::array();
  std::vector<std::expected<std::string, std::string>> ours;
  for (const std::string& base : bases) {
    for (const QueryPairs& pairs : queries) {
      Json list = Json::array();
      for (const auto& [key, value] : pairs) list.push_back(Json::array({key, value}));
      cases.push_back(Json{{"base", base}, {"path", "/works"}, {"pairs", list}});
      // Pushed in the same step as its case, which keeps the two lists aligned. A refusal is
      // stored too, as an error.
      ours.push_back(endpoint_with_query(base, "/works", pairs));
    }
  }
  const std::vector<std::string> dois = {"10.1000/abc", "10.1002/(sici)1097-4571(199806)49:8<693::aid-asi4>3.0.co;2-0#",
                                         "10.1000/a/b/c", "10.1000/x?y%z", "10.1000/ünï"};
  Json doi_hrefs = Json::array();
  for (const std::string& doi : dois) doi_hrefs.push_back(*crossref_work_url("https://api.crossref.org/", doi));

  std::string failure;
  auto peer = testing::run_node_peer("scholar_url_peer.mjs", Json{{"cases", cases}, {"dois", doi_hrefs}}, &failure);
  ASSERT_TRUE(peer.has_value()) << failure;
  const Json& hrefs = peer->at("hrefs");
  ASSERT_EQ(hrefs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const std::string shown = cases[i].dump();
    // A null means that Node refused the base, so we must refuse it as well, with an error that
    // names the base.
    if (hrefs[i].is_null()) {
      // The streamed value is evaluated only when the assertion fails, that is, when there is an
      // address to print.
      ASSERT_FALSE(ours[i].has_value()) << shown << " -> " << *ours[i];
      EXPECT_TRUE(ours[i].error().starts_with("bad endpoint " + cases[i]["base"].get<std::string>() + ": "));
    } else {
      ASSERT_TRUE(ours[i].has_value()) << shown << ": " << ours[i].error();
      EXPECT_EQ(*ours[i], hrefs[i].get<std::string>()) << shown;
    }
  }
  for (std::size_t i = 0; i < dois.size(); ++i) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Cuts the DOI at its slashes, leaving the last piece for the line after the loop:
    // "10.1000/a/b/c" gives "10.1000", "a", "b" and "c".
    for (std::size_t slash; (slash = dois[i].find('/', start)) != std::string::npos; start = slash + 1) {
      pieces.push_back(dois[i].substr(start, slash - start));
    }
    pieces.push_back(dois[i].substr(start));
    // Slashes must stay path separators, while characters such as ?, # and % must stay inside
    // their piece: "10.1000/x?y%z" has two pieces, the second being "x?y%z".
    EXPECT_EQ(peer->at("segments")[i].get<std::vector<std::string>>(), pieces) << doi_hrefs[i];
  }
}

}  // namespace
}  // namespace corvanel::tools::scholar
