#include "agents/citations/brief_links.h"

#include "agents/text/text_rules.h"
#include "tools/scholar/paper.h"

#include <gtest/gtest.h>

namespace corvanel::agents::citations {
namespace {

using corvanel::tools::citation::Source;

TEST(BriefLinks, DistinctWebLinksInOrder) {
  const std::string brief =
      "See [Enzymes](https://a.org/x?y=1) and [again]( https://a.org/x?y=1 ), "
      "[](http://b.org/p) [  ](https://c.org#f) [rel](/local) [mail](mailto:x@y.z) [angle](<https://d.org>) "
      "[ftp](ftp://e.org) ![diagram](https://f.org/i.png) [outer [inner](https://g.org/a_(b)) "
      "[short](http://) [shorter](https:/) ](no bracket) [last](https://h.org";
  EXPECT_EQ(extract_brief_links(brief), (std::vector<BriefLink>{{"Enzymes", "https://a.org/x?y=1"},
                                                                 {"b.org", "http://b.org/p"},
                                                                 {"c.org", "https://c.org#f"},
                                                                 {"diagram", "https://f.org/i.png"},
                                                                 {"inner", "https://g.org/a_(b"},
                                                                 {"short", "http://"}}));
}

TEST(BriefLinks, AddressesAreShownAndStoredWithoutUserInfo) {
  EXPECT_EQ(extract_brief_links("[](https://user:secret@a.org/p) [x](https://a.org/p) [y](http://u@b.org)"),
            (std::vector<BriefLink>{{"a.org", "https://a.org/p"}, {"y", "http://b.org"}}));
  EXPECT_EQ(url_host("https://user:p%40ss@host.org:8443/path"), "host.org:8443");
  EXPECT_EQ(url_host("https://host.org/path@elsewhere"), "host.org");
  EXPECT_EQ(without_user_info("https://user:pw@host.org/a@b?c#d"), "https://host.org/a@b?c#d");
  EXPECT_EQ(without_user_info("ftp://me:pw@files.org/x"), "ftp://files.org/x");
  EXPECT_EQ(without_user_info("mailto:x@y.org"), "mailto:x@y.org");
  EXPECT_EQ(without_user_info("https://host.org/"), "https://host.org/");
}

TEST(UrlHost, HostOfWebAddressesOnly) {
  EXPECT_EQ(url_host("https://Example.org:8080#frag"), "Example.org:8080");
  EXPECT_EQ(url_host("http://example.org?q"), "example.org");
  EXPECT_EQ(url_host("https:///path"), "");
  EXPECT_EQ(url_host("http://"), "");
  EXPECT_EQ(url_host("https://"), "");
  EXPECT_EQ(url_host("ftp://example.org"), std::nullopt);
  EXPECT_EQ(url_host("example.org"), std::nullopt);
}

TEST(ResearchSourceLinks, FallsBackToFetchedAddressesAndKeepsTen) {
  EXPECT_EQ(research_source_links("[a](https://a.org)", {"https://b.org"}),
            (std::vector<BriefLink>{{"a", "https://a.org"}}));
  EXPECT_EQ(research_source_links("no links", {"https://x:pw@a.org/p?q=1", "https://a.org/p?q=1",
                                               "https://b.org/x", "ftp://u:pw@c.org/f", "not an address"}),
            (std::vector<BriefLink>{{"a.org", "https://a.org/p?q=1"},
                                    {"b.org", "https://b.org/x"},
                                    {"ftp://c.org/f", "ftp://c.org/f"},
                                    {"not an address", "not an address"}}));
  std::string brief;
  for (int i = 0; i < 12; ++i) brief += "[l](https://s" + std::to_string(i) + ".org) ";
  const auto links = research_source_links(brief, {});
  ASSERT_EQ(links.size(), 10u);
  EXPECT_EQ(links.back().url, "https://s9.org");
}

TEST(CitedSources, NamedByDoiOrByALongEnoughTitle) {
  const std::string brief = text::normalize_for_match(
      "Findings: see Enzyme Kinetics Today and doi 10.1000/abc.\nAlso 10.2000/\nXYZ and Short Title.");
  const auto source = [](std::string title, std::optional<std::string> doi = std::nullopt) {
    Source s;
    s.title = std::move(title);
    s.doi = std::move(doi);
    return s;
  };
  EXPECT_TRUE(cites_source(brief, source("Enzyme kinetics today.")));
  EXPECT_TRUE(cites_source(brief, source("Other", "10.1000/ABC")));
  EXPECT_FALSE(cites_source(brief, source("Short title")));
  EXPECT_FALSE(cites_source(brief, source("Other", "10.2000/xyz"))) << "broken across lines";
  EXPECT_FALSE(cites_source(brief, source("Unrelated work here")));
  const std::vector<Source> sources = {source("Unrelated work here"), source("Enzyme kinetics today"),
                                       source("x", "10.1000/abc")};
  const auto cited = cited_sources(sources, brief, 1);
  ASSERT_EQ(cited.size(), 1u);
  EXPECT_EQ(cited[0].title, "Enzyme kinetics today");
  EXPECT_EQ(cited_sources(sources, brief, kCitedSourceLimit).size(), 2u);
}

// Papers from the scholarly indexes reach this check through paper_to_source: a blank DOI or a
// title of dots must not count as cited by every brief.
TEST(CitedSources, BlankDoisAndPunctuationTitlesNameNothing) {
  const std::string brief = text::normalize_for_match("A brief. With sentences... and 10.1000/abc.");
  tools::scholar::ScholarPaper dots;
  dots.title = "..............";
  EXPECT_FALSE(cites_source(brief, tools::scholar::paper_to_source(dots)));
  tools::scholar::ScholarPaper spaced_dots;
  spaced_dots.title = ". . . . . . . .";
  EXPECT_FALSE(cites_source(brief, tools::scholar::paper_to_source(spaced_dots)));
  Source blank_doi;
  blank_doi.title = "Other";
  for (std::string doi : {" ", "  ", ".", "/"}) {
    blank_doi.doi = doi;
    EXPECT_FALSE(cites_source(brief, blank_doi)) << "doi '" << doi << "'";
  }
  blank_doi.doi = " 10.1000/ABC ";
  EXPECT_TRUE(cites_source(brief, blank_doi));
}

}  // namespace
}  // namespace corvanel::agents::citations
