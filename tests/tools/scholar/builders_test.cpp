// The request addresses of the four indexes: endpoint checks, parameters in order and form
// encoding, year and open-access forms, and DOIs as path segments.
#include "tools/scholar/backends/crossref.h"
#include "tools/scholar/backends/openalex.h"
#include "tools/scholar/backends/pubmed.h"
#include "tools/scholar/backends/semantic_scholar.h"
#include "tools/scholar/endpoint.h"

#include <gtest/gtest.h>

namespace corvanel::tools::scholar {
namespace {

// Leaving out a year means no bound on that side, which the builders treat differently from a year
// of any value.
ScholarQuery query(std::string text, std::optional<std::int64_t> from = std::nullopt,
                   std::optional<std::int64_t> to = std::nullopt, bool open_access = false) {
  ScholarQuery q;
  q.query = std::move(text);
  q.year_from = from;
  q.year_to = to;
  q.open_access_only = open_access;
  return q;
}

// The query part after "?".
std::string query_of(const std::expected<std::string, std::string>& url) {
  // The error is read only when the check fails, because the streamed message is not evaluated
  // otherwise.
  EXPECT_TRUE(url.has_value()) << url.error();
  // Without a "?" find returns npos, and npos + 1 wraps to 0, so the whole address comes back and
  // the comparison fails visibly.
  return url ? url->substr(url->find('?') + 1) : std::string();
}

// However many slashes end the base, exactly one separates it from the path, and a path already in
// the base, such as /v1, is kept.
TEST(CheckedEndpoint, TrailingSlashesAndBadBases) {
  for (std::string_view base : {"https://api.example.org", "https://api.example.org/", "https://api.example.org///"}) {
    EXPECT_EQ(checked_endpoint(base, "/works")->href(), "https://api.example.org/works") << base;
  }
  EXPECT_EQ(checked_endpoint("https://h.example/v1//", "/works")->href(), "https://h.example/v1/works");
  const auto empty = checked_endpoint("", "/works");
  ASSERT_FALSE(empty.has_value());
  // The message quotes the base as given, so an empty base leaves nothing between the word and the
  // colon.
  EXPECT_TRUE(empty.error().starts_with("bad endpoint : ")) << empty.error();
  const auto relative = checked_endpoint("api.example.org/", "/works");
  ASSERT_FALSE(relative.has_value());
  EXPECT_TRUE(relative.error().starts_with("bad endpoint api.example.org/: ")) << relative.error();
  // The IPv6 bracket is not closed, so parsing fails. The first 23 characters are the 13 of "bad
  // endpoint " and 10 of the base, which leaves the parser's own wording out of the test.
  EXPECT_EQ(openalex_search_url("http://[::1", query("x")).error().substr(0, 23), "bad endpoint http://[::");
}

TEST(DoiPath, SegmentsEncodedOneByOne) {
  EXPECT_EQ(*crossref_work_url("https://api.crossref.org/", "10.1000/a/b"), "https://api.crossref.org/works/10.1000/a/b");
  // Slashes split the DOI into segments and stay, but inside a segment "#", "?" and "%" must be
  // escaped or they would end the path or start an escape. A space becomes %20 here, not the "+"
  // used in queries.
  EXPECT_EQ(*crossref_work_url("https://api.crossref.org", "10.1000/x#1?y z%"),
            "https://api.crossref.org/works/10.1000/x%231%3Fy%20z%25");
  // The DOI goes into the path after "doi:" as it is, while the commas of the field list are form
  // encoded as %2C.
  EXPECT_EQ(*openalex_doi_url("https://api.openalex.org", "10.1000/abc"),
            "https://api.openalex.org/works/doi:10.1000/abc?select=" +
                std::string("id%2Cdoi%2Ctitle%2Cpublication_year%2Cauthorships%2Cprimary_location%2Cbest_oa_location%2C"
                            "open_access%2Ccited_by_count%2Cabstract_inverted_index%2Creferenced_works_count%2Ctype%2C"
                            "biblio"));
  // This parses as a URL but has no hierarchical path to extend, so the message carries no parser
  // reason after the base.
  EXPECT_EQ(crossref_work_url("mailto:someone", "10.1/x").error(), "bad endpoint mailto:someone");
  EXPECT_TRUE(openalex_doi_url("", "10.1/x").error().starts_with("bad endpoint : "));
}

TEST(OpenAlexSearchUrl, FiltersInOrder) {
  // The filters share one parameter, joined by encoded commas in the order from, to, open access.
  // Whole years widen to their first and last day: 2015 gives 2015-01-01 and 2020 gives
  // 2020-12-31.
  EXPECT_EQ(query_of(openalex_search_url("https://a.example", query("cells & tissue", 2015, 2020, true))),
            "search=cells+%26+tissue&per-page=8&select=" +
                std::string("id%2Cdoi%2Ctitle%2Cpublication_year%2Cauthorships%2Cprimary_location%2Cbest_oa_location%2C"
                            "open_access%2Ccited_by_count%2Cabstract_inverted_index%2Creferenced_works_count%2Ctype%2C"
                            "biblio") +
                "&filter=from_publication_date%3A2015-01-01%2Cto_publication_date%3A2020-12-31%2Cis_oa%3Atrue");
  EXPECT_TRUE(query_of(openalex_search_url("https://a.example", query("x", std::nullopt, std::nullopt, true)))
                  .ends_with("&filter=is_oa%3Atrue"));
  // With no bounds and no flag the parameter is left out altogether, not sent empty.
  EXPECT_EQ(query_of(openalex_search_url("https://a.example", query("x"))).find("filter"), std::string::npos);
  // A negative year is written as it stands, without padding to four digits.
  EXPECT_TRUE(query_of(openalex_search_url("https://a.example", query("x", -50))).ends_with(
      "&filter=from_publication_date%3A-50-01-01"));
}

TEST(SemanticScholarSearchUrl, YearsAndBareFlag) {
  struct Case {
    std::optional<std::int64_t> from, to;
    std::string_view year;  // empty: no year parameter
  };
  // An open side leaves its end of the range blank but keeps the dash, so "2015-" and "-2020" stay
  // distinct from a single year.
  const Case cases[] = {{2015, 2020, "&year=2015-2020"}, {2015, std::nullopt, "&year=2015-"},
                        {std::nullopt, 2020, "&year=-2020"}, {std::nullopt, std::nullopt, ""}};
  for (const Case& c : cases) {
    const std::string q = query_of(semantic_scholar_search_url("https://s.example", query("a b", c.from, c.to)));
    EXPECT_TRUE(q.starts_with("query=a+b&limit=8&fields=title%2Cauthors%2C")) << q;
    if (c.year.empty()) {
      EXPECT_EQ(q.find("year="), std::string::npos) << q;
    } else {
      EXPECT_TRUE(q.ends_with(c.year)) << q;
    }
    // The flag appears only on request. None of these queries asks for it.
    EXPECT_EQ(q.find("&openAccessPdf"), std::string::npos);
  }
  // The open-access flag is a bare name without "=" or a value, and it comes after the year.
  EXPECT_TRUE(semantic_scholar_search_url("https://s.example", query("x", 2015, std::nullopt, true))
                  ->ends_with("&year=2015-&openAccessPdf"));
}

// The open-access wish has no effect on this address: asking for it alone adds no filter. Years
// are sent as plain numbers, without month or day.
TEST(CrossrefSearchUrl, YearFiltersOnly) {
  EXPECT_TRUE(query_of(crossref_search_url("https://c.example", query("x", 2015, 2020)))
                  .ends_with("&filter=from-pub-date%3A2015%2Cuntil-pub-date%3A2020"));
  const std::string open = query_of(crossref_search_url("https://c.example", query("x", std::nullopt, std::nullopt, true)));
  EXPECT_EQ(open.find("filter"), std::string::npos);
  EXPECT_TRUE(open.starts_with("query=x&rows=8&select=DOI%2Ctitle%2C"));
}

TEST(PubmedUrls, SearchAndFetch) {
  // The date range is sent with both ends, so a missing upper bound is filled with 3000 and, in
  // the next case, a missing lower one with 1800.
  EXPECT_EQ(query_of(pubmed_esearch_url("https://e.example/entrez/eutils/", query("p53", 2010))),
            "db=pubmed&term=p53&retmax=8&retmode=json&sort=relevance&datetype=pdat&mindate=2010&maxdate=3000");
  EXPECT_EQ(query_of(pubmed_esearch_url("https://e.example", query("p53", std::nullopt, 1999))),
            "db=pubmed&term=p53&retmax=8&retmode=json&sort=relevance&datetype=pdat&mindate=1800&maxdate=1999");
  // The parentheses make AND apply to the whole user text and not just to its last word. Without
  // years, no date parameter is sent at all.
  EXPECT_EQ(query_of(pubmed_esearch_url("https://e.example", query("p53 cells", std::nullopt, std::nullopt, true))),
            "db=pubmed&term=%28p53+cells%29+AND+free+full+text%5Bsb%5D&retmax=8&retmode=json&sort=relevance");
  // Several ids travel in one parameter, joined by an encoded comma.
  EXPECT_EQ(*pubmed_efetch_url("https://e.example/entrez/eutils", {"1", "22"}),
            "https://e.example/entrez/eutils/efetch.fcgi?db=pubmed&id=1%2C22&retmode=xml");
}

TEST(SearchUrls, NonAsciiAndSymbolsAreFormEncoded) {
  // Ü is encoded byte by byte from UTF-8 as %C3%9C. A literal plus becomes %2B, since a bare "+"
  // would read as a space, and the slash of a DOI is encoded here, unlike in the path.
  EXPECT_TRUE(query_of(openalex_search_url("https://a.example", query("Über 10.1000/x#y? a+b")))
                  .starts_with("search=%C3%9Cber+10.1000%2Fx%23y%3F+a%2Bb&"));
}

}  // namespace
}  // namespace corvanel::tools::scholar
