// The answer readers of the JSON indexes, on recorded answers and on the edge cases of each
// field rule.
#include "tools/scholar/backends/openalex.h"
#include "tools/scholar/backends/semantic_scholar.h"
#include "tools/scholar/fields.h"

#include "support/scholar_fake.h"

#include <gtest/gtest.h>

namespace corvanel::tools::scholar {
namespace {

using testing::scholar_fixture;

// The one work of a search answer made of it; none when the reader drops it.
std::optional<ScholarPaper> openalex_one(std::string_view work) {
  // Wraps the work in the smallest valid answer, so that the edge cases go through the same reader
  // as a full search.
  auto papers = read_openalex_results("{\"results\": [" + std::string(work) + "]}");
  EXPECT_TRUE(papers.has_value());
  if (!papers || papers->empty()) return std::nullopt;
  return papers->front();
}

// The same for this index, whose answers keep their list under "data" and not "results".
std::optional<ScholarPaper> semantic_one(std::string_view paper) {
  auto papers = read_semantic_scholar_results("{\"data\": [" + std::string(paper) + "]}");
  EXPECT_TRUE(papers.has_value());
  if (!papers || papers->empty()) return std::nullopt;
  return papers->front();
}

TEST(OpenAlexReader, RecordedSearch) {
  auto papers = read_openalex_results(scholar_fixture("openalex_search.json"));
  ASSERT_TRUE(papers.has_value()) << papers.error();
  ASSERT_EQ(papers->size(), 2u);  // the third has a blank title and no display name
  const ScholarPaper& deep = (*papers)[0];
  // The double space inside the title is kept.
  EXPECT_EQ(deep.title, "Deep  learning");
  EXPECT_EQ(deep.authors, (std::vector<std::string>{"Yann LeCun", "Yoshua Bengio", "Geoffrey E. Hinton"}));
  EXPECT_EQ(deep.year, 2015);
  EXPECT_EQ(deep.doi, "10.1038/nature14539");
  EXPECT_EQ(deep.venue, "Nature");
  EXPECT_EQ(deep.publisher, "Nature Portfolio");
  // Joined from the separate first and last page of the record.
  EXPECT_EQ(deep.pages, "436-444");
  EXPECT_EQ(deep.volume, "521");
  EXPECT_EQ(deep.issue, "7553");
  EXPECT_EQ(deep.is_open_access, OpenAccess::no);
  EXPECT_EQ(deep.citations, 68342u);
  EXPECT_EQ(deep.references, 103u);
  // The index delivers no plain abstract. This text is put together from word positions, by the
  // rules in InvertedAbstract.
  EXPECT_EQ(deep.abstract_text, "Deep learning allows computational models that are composed of learning");
  EXPECT_EQ(deep.sources, std::vector<ScholarBackend>{ScholarBackend::openalex});

  const ScholarPaper& chapter = (*papers)[1];
  EXPECT_EQ(chapter.title, "Neural networks: a <i>survey</i>");  // display_name when title is null
  EXPECT_EQ(chapter.venue, "Handbook of Networks");                // raw source name for a chapter
  EXPECT_EQ(chapter.pages, "e123");
  EXPECT_EQ(chapter.oa_pdf_url, "https://arxiv.org/pdf/1901.00001");
  EXPECT_EQ(chapter.is_open_access, OpenAccess::yes);
  EXPECT_EQ(chapter.abstract_text, std::nullopt);
  EXPECT_EQ(chapter.doi, std::nullopt);
}

// A missing or null list is an error, while an empty list is a valid answer with no hits. The
// Semantic Scholar reader below is more lenient and takes both as no hits.
TEST(OpenAlexReader, ResultsListRequired) {
  EXPECT_EQ(read_openalex_results("{}").error(), "response had no results list");
  EXPECT_EQ(read_openalex_results("{\"results\": null}").error(), "response had no results list");
  EXPECT_TRUE(read_openalex_results("{\"results\": []}")->empty());
  EXPECT_TRUE(read_openalex_results("<html>").error().starts_with("unparseable response: "));
}

TEST(OpenAlexReader, VenueByType) {
  constexpr std::string_view both = R"("primary_location": {"raw_source_name": "Raw", "source": {"display_name": "Shown"}})";
  // Only the chapter type prefers the raw name. For an article, or with no type at all, the
  // display name wins though both are present.
  EXPECT_EQ(openalex_one(R"({"title": "T", "type": "book-chapter", )" + std::string(both) + "}")->venue, "Raw");
  EXPECT_EQ(openalex_one(R"({"title": "T", "type": "article", )" + std::string(both) + "}")->venue, "Shown");
  EXPECT_EQ(openalex_one(R"({"title": "T", )" + std::string(both) + "}")->venue, "Shown");
  // A null location must not fail the work: venue and publisher are simply absent.
  auto none = openalex_one(R"({"title": "T", "primary_location": null})");
  EXPECT_EQ(none->venue, std::nullopt);
  EXPECT_EQ(none->publisher, std::nullopt);
}

TEST(OpenAlexReader, PagesAndOpenAccess) {
  struct Case {
    std::string_view biblio;
    std::optional<std::string> pages;
  };
  // Equal first and last pages collapse to one, so 100 and 100 give "100" and not "100-100". A
  // last page alone says too little and gives nothing. Both ends are trimmed before they are
  // joined.
  const Case cases[] = {
      {R"({"first_page": "100", "last_page": "100"})", "100"},
      {R"({"first_page": "e123"})", "e123"},
      {R"({"last_page": "20"})", std::nullopt},
      {R"({"first_page": " 5 ", "last_page": "9"})", "5-9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openalex_one(R"({"title": "T", "biblio": )" + std::string(c.biblio) + "}")->pages, c.pages) << c.biblio;
  }
  EXPECT_EQ(openalex_one(R"({"title": "T", "open_access": {"is_oa": true}})")->is_open_access, OpenAccess::yes);
  // Silence about open access is kept apart from a plain no, so a missing object must not read as
  // closed.
  EXPECT_EQ(openalex_one(R"({"title": "T"})")->is_open_access, OpenAccess::not_stated);
}

TEST(OpenAlexReader, InvertedAbstract) {
  struct Case {
    std::string_view index;
    std::optional<std::string> text;
  };
  // The index maps each word to its positions, so {"a": [0, 2], "b": [1]} reads "a b a". When two
  // words claim one position the first stays. Position 9999 is accepted and 10000 is not, as are
  // negative, fractional and text positions, and gaps close up: "b" at 3 and "a" at 9999 give "b
  // a".
  const Case cases[] = {
      {R"({"a": [0, 2], "b": [1]})", "a b a"},
      {R"({"first": [0], "second": [0], "x": [1]})", "first x"},
      {R"({"late": [10000], "neg": [-1], "frac": [1.5], "str": ["2"]})", std::nullopt},
      {R"({"a": [9999], "b": [3]})", "b a"},
      {R"({" spaced ": [0]})", " spaced "},
      {R"({"a": 1})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto document = parse_answer_json(c.index);
    ASSERT_TRUE(document.has_value());
    // Calls the rebuilder directly, so that shapes such as a bare list can be tried without a work
    // around them.
    EXPECT_EQ(rebuild_inverted_abstract(document->root()), c.text) << c.index;
  }
  EXPECT_EQ(openalex_one(R"({"title": "T", "abstract_inverted_index": null})")->abstract_text, std::nullopt);
}

TEST(SemanticScholarReader, RecordedSearch) {
  auto papers = read_semantic_scholar_results(scholar_fixture("semantic_scholar_search.json"));
  ASSERT_TRUE(papers.has_value()) << papers.error();
  ASSERT_EQ(papers->size(), 2u);
  const ScholarPaper& deep = (*papers)[0];
  EXPECT_EQ(deep.authors, (std::vector<std::string>{"Yann LeCun", "Yoshua Bengio"}));
  EXPECT_EQ(deep.doi, "10.1038/nature14539");
  EXPECT_EQ(deep.pmid, "26017442");
  EXPECT_EQ(deep.tldr, "Deep learning discovers intricate structure in large data sets.");
  EXPECT_EQ(deep.citations, 60000u);
  // An empty address counts as absent, so that later code does not take it for a link.
  EXPECT_EQ(deep.oa_pdf_url, std::nullopt);  // an empty url
  // The empty link does not turn into a no either: open access stays unstated.
  EXPECT_EQ(deep.is_open_access, OpenAccess::not_stated);
  EXPECT_EQ(deep.publication_type, "article");
  EXPECT_EQ(deep.volume, "521");
  EXPECT_EQ(deep.issue, "7553");
  EXPECT_EQ(deep.pages, "436-444");
  EXPECT_EQ(deep.sources, std::vector<ScholarBackend>{ScholarBackend::semantic_scholar});

  const ScholarPaper& graphs = (*papers)[1];
  EXPECT_EQ(graphs.year, std::nullopt);
  EXPECT_EQ(graphs.venue, std::nullopt);
  EXPECT_EQ(graphs.citations, std::nullopt);  // missing is not 0
  EXPECT_EQ(graphs.is_open_access, OpenAccess::yes);
  EXPECT_EQ(graphs.publication_type, "book-section");
  // The issue in parentheses is not split off, so the volume keeps the whole text and issue stays
  // empty. VolumeSplit shows the form that is split.
  EXPECT_EQ(graphs.volume, "12 (3)");
  EXPECT_EQ(graphs.issue, std::nullopt);
}

TEST(SemanticScholarReader, DataListAndTypes) {
  // Null and missing lists both mean no hits here, but text that is not JSON is still an error.
  EXPECT_TRUE(read_semantic_scholar_results(R"({"data": null})")->empty());
  EXPECT_TRUE(read_semantic_scholar_results(R"({"total": 0})")->empty());
  EXPECT_TRUE(read_semantic_scholar_results("not json").error().starts_with("unparseable response: "));
  struct Case {
    std::string_view types;
    std::optional<std::string> want;
  };
  // BookSection wins over Book wherever it stands in the list. Any other string makes the work an
  // article, even " Book ", since entries are not trimmed. A list without strings, or a value that
  // is not a list, gives no type.
  const Case cases[] = {
      {R"(["BookSection", "Book"])", "book-section"}, {R"(["Book", "BookSection"])", "book-section"},
      {R"(["Book"])", "book"},                         {R"(["Review", 3])", "article"},
      {R"([])", std::nullopt},                         {R"([null, 1])", std::nullopt},
      {R"("Book")", std::nullopt},                     {R"([" Book "])", "article"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(semantic_one(R"({"title": "T", "publicationTypes": )" + std::string(c.types) + "}")->publication_type,
              c.want)
        << c.types;
  }
}

TEST(SemanticScholarReader, VolumeSplit) {
  struct Case {
    std::string_view volume;
    std::optional<std::string> volume_out;
    std::optional<std::string> issue_out;
  };
  // The volume is split only when it consists of exactly two runs of ASCII digits with white space
  // between: "12 3" becomes volume 12 and issue 3. Three parts, a word or brackets leave the text
  // whole, because the second part may not be an issue.
  const Case cases[] = {
      {"\"12 3\"", "12", "3"},           {"\" 12\\t 3 \"", "12", "3"}, {"\"12 (3)\"", "12 (3)", std::nullopt},
      {"\"12 Suppl\"", "12 Suppl", std::nullopt}, {"\"1 2 3\"", "1 2 3", std::nullopt},
      {"\"\\u0661\\u0662 3\"", "\u0661\u0662 3", std::nullopt},  // Arabic-Indic digits are not ASCII digits
      {"\"  \"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The volume is inserted as raw JSON, so escapes such as \\t in the table are decoded by the
    // parser and reach the split as real white space.
    auto paper = semantic_one(R"({"title": "T", "journal": {"volume": )" + std::string(c.volume) + "}}");
    EXPECT_EQ(paper->volume, c.volume_out) << c.volume;
    EXPECT_EQ(paper->issue, c.issue_out) << c.volume;
  }
}

}  // namespace
}  // namespace corvanel::tools::scholar
