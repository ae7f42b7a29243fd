/*
 * Checks how result lists from several backends become one ranked list, and which papers pass a
 * query's filters. `rank_papers` joins records of the same work by DOI, or by title key and year,
 * adds up a score for each backend that returned it, and adds one citation bonus after merging.
 * The tests pass small lists made with `paper()` and compare merged fields, sources, scores and
 * order. The expected scores fit weight / (10 + index in the list), with weights of 1 for
 * OpenAlex, 0.8 for Semantic Scholar and 0.5 for Crossref.
 */
#include "tools/scholar/rank.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvanel::tools::scholar {
namespace {

// Leaves `sources` empty; `rank_papers` adds the backend whose list held the record.
ScholarPaper paper(std::string title, std::optional<std::string> doi = std::nullopt,
                   std::optional<std::int64_t> year = std::nullopt) {
  ScholarPaper p;
  p.title = std::move(title);
  p.doi = std::move(doi);
  p.year = year;
  return p;
}

// Mirrors the expected citation bonus: 99 citations give 0.01 * log10(100) = 0.02 and 0 give
// nothing. The cap is reached at 99,999, so a million earns 0.05 and not 0.06.
double bonus(double citations) { return std::min(0.01 * std::log10(citations + 1.0), 0.05); }

// Runs of punctuation and spaces become one space, so ": " and " - " give the same key.
// Lower-casing also covers letters outside ASCII.
TEST(TitleMatchKey, CaseAndPunctuationFold) {
  EXPECT_EQ(title_match_key("Deep Learning: A Review"), "deep learning a review");
  EXPECT_EQ(title_match_key("deep learning - a review"), "deep learning a review");
  EXPECT_EQ(title_match_key("..."), "");
  EXPECT_EQ(title_match_key("Über Ωmega"), "über ωmega");
}

TEST(RankPapers, ScoresByWeightAndPosition) {
  ScholarPaper a = paper("A");
  a.citations = 99;
  // First place in the OpenAlex list gives 1 / 10 = 0.1; the same place in Crossref's gives 0.5 /
  // 10 = 0.05.
  auto ranked = rank_papers({{ScholarBackend::openalex, {a}}});
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_DOUBLE_EQ(ranked[0].score, 0.1 + 0.02);
  EXPECT_EQ(ranked[0].sources, std::vector<ScholarBackend>{ScholarBackend::openalex});
  ranked = rank_papers({{ScholarBackend::crossref, {a}}});
  EXPECT_DOUBLE_EQ(ranked[0].score, 0.05 + 0.02);
  a.citations = 0;
  EXPECT_DOUBLE_EQ(rank_papers({{ScholarBackend::crossref, {a}}})[0].score, 0.05);
  a.citations = 1'000'000;
  EXPECT_DOUBLE_EQ(rank_papers({{ScholarBackend::crossref, {a}}})[0].score, 0.05 + 0.05);
}

TEST(RankPapers, SameDoiMergesKeepingFirstValues) {
  ScholarPaper open = paper("OpenAlex title", "10.1/x");
  open.authors = {"A"};
  open.venue = "Venue O";
  ScholarPaper semantic = paper("Semantic title", "10.1/x");
  semantic.authors = {"B"};
  semantic.venue = "Venue S";
  semantic.tldr = "tl;dr";
  // Semantic Scholar is passed first, yet the OpenAlex title, authors and venue are kept, so
  // precedence does not follow the order of the arguments. The later record only fills gaps, here
  // `tldr`.
  auto ranked = rank_papers({{ScholarBackend::semantic_scholar, {paper("s0"), paper("s1"), semantic}},
                             {ScholarBackend::openalex, {open}}});
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].title, "OpenAlex title");
  // Third place has index 2, hence 0.8 / 12. The sum of about 0.167 lifts the merged paper above
  // "s0" with 0.08 and "s1" with about 0.073.
  EXPECT_DOUBLE_EQ(ranked[0].score, 0.1 + 0.8 / 12);
  EXPECT_EQ(ranked[0].sources, (std::vector<ScholarBackend>{ScholarBackend::openalex, ScholarBackend::semantic_scholar}));
  EXPECT_EQ(ranked[0].authors, std::vector<std::string>{"A"});
  EXPECT_EQ(ranked[0].venue, "Venue O");
  EXPECT_EQ(ranked[0].tldr, "tl;dr");
}

TEST(RankPapers, DifferentDoisNeverMergeTitleAndYearOtherwise) {
  // Two different DOIs keep records apart even when title and year agree.
  auto ranked = rank_papers({{ScholarBackend::openalex, {paper("Same", "10.1/a", 2020), paper("Same", "10.1/b", 2020)}}});
  EXPECT_EQ(ranked.size(), 2u);
  // With a DOI on one side only, equal title keys and years are enough to merge, and the merged
  // record takes over the DOI.
  ranked = rank_papers({{ScholarBackend::openalex, {paper("Deep: learning", std::nullopt, 2019)}},
                        {ScholarBackend::crossref, {paper("deep - Learning", "10.1/c", 2019)}}});
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].doi, "10.1/c");
  // A missing year does not count as a match, so the same title alone does not merge.
  ranked = rank_papers({{ScholarBackend::openalex, {paper("Deep: learning", std::nullopt, 2019)}},
                        {ScholarBackend::crossref, {paper("deep - Learning", std::nullopt, std::nullopt)}}});
  EXPECT_EQ(ranked.size(), 2u);
}

TEST(RankPapers, BlankTitlesAndBlankDoisAreNotOneWork) {
  // Titles of dots give an empty key: such records never merge by title.
  auto ranked = rank_papers({{ScholarBackend::openalex, {paper("..."), paper("!!!")}}});
  EXPECT_EQ(ranked.size(), 2u);
}

// Crossref is an exception to keeping the first values: its venue replaces one that differs only
// in case, and its pages replace those already there. The volume stays, since the Crossref record
// has none.
TEST(RankPapers, CrossrefVenueCaseAndPagesReplace) {
  ScholarPaper open = paper("T", "10.1/x");
  open.venue = "NATURE";
  open.pages = "1";
  open.volume = "3";
  ScholarPaper cross = paper("T", "10.1/x");
  cross.venue = "Nature";
  cross.pages = "1-9";
  cross.sources = {ScholarBackend::crossref};
  auto ranked = rank_papers({{ScholarBackend::openalex, {open}}, {ScholarBackend::crossref, {cross}}});
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].venue, "Nature");
  EXPECT_EQ(ranked[0].pages, "1-9");
  EXPECT_EQ(ranked[0].volume, "3");

  // The same venue and pages from Semantic Scholar change nothing, so the exception does not
  // extend to that backend.
  ScholarPaper semantic = paper("T", "10.1/x");
  semantic.venue = "Nature";
  semantic.pages = "1-9";
  ranked = rank_papers({{ScholarBackend::openalex, {open}}, {ScholarBackend::semantic_scholar, {semantic}}});
  EXPECT_EQ(ranked[0].venue, "NATURE");
  EXPECT_EQ(ranked[0].pages, "1");
}

TEST(RankPapers, CitationsLargerAndBonusOnceAfterMerging) {
  ScholarPaper a = paper("T", "10.1/x");
  a.citations = 10;
  ScholarPaper b = paper("T", "10.1/x");
  b.citations = 250;
  auto ranked = rank_papers({{ScholarBackend::openalex, {a}}, {ScholarBackend::crossref, {b}}});
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].citations, 250u);
  // The larger count is kept, not the sum, and the bonus is taken from it once: 0.1 + 0.05 + about
  // 0.024. A bonus for each record would add about 0.010 more for the 10 citations.
  EXPECT_DOUBLE_EQ(ranked[0].score, 0.1 + 0.05 + bonus(250));
}

TEST(RankPapers, OpenAccessAuthorNamesEditorsSources) {
  ScholarPaper a = paper("T", "10.1/x");
  a.authors = {"Ann Lee", "Bo Chan"};
  // A later "yes" overrides this "no", unlike plain fields, where the first value stays.
  a.is_open_access = OpenAccess::no;
  ScholarPaper b = paper("T", "10.1/x");
  b.is_open_access = OpenAccess::yes;
  // Taken over because there are as many structured names as display names in the kept record, two
  // of each.
  b.author_names = {{"Lee", "Ann", std::nullopt}, {"Chan", "Bo", std::nullopt}};
  b.editors = {{"Ed", std::nullopt, std::nullopt}};
  // The merged list comes out as OpenAlex, then Crossref, with no repeats, though this record
  // names them the other way round.
  b.sources = {ScholarBackend::crossref, ScholarBackend::openalex};
  auto ranked = rank_papers({{ScholarBackend::openalex, {a}}, {ScholarBackend::crossref, {b}}});
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].is_open_access, OpenAccess::yes);
  EXPECT_EQ(ranked[0].author_names.size(), 2u);
  EXPECT_EQ(ranked[0].editors.size(), 1u);
  EXPECT_EQ(ranked[0].sources, (std::vector<ScholarBackend>{ScholarBackend::openalex, ScholarBackend::crossref}));

  b.author_names.pop_back();  // a count unlike the authors': structured names not taken
  ranked = rank_papers({{ScholarBackend::openalex, {a}}, {ScholarBackend::crossref, {b}}});
  EXPECT_TRUE(ranked[0].author_names.empty());
}

TEST(RankPapers, EqualScoresKeepFirstOrderAndEmptyInput) {
  // Both papers stand first in their lists and score the same, so the sort must be stable to keep
  // "x" ahead of "y".
  auto ranked = rank_papers({{ScholarBackend::semantic_scholar, {paper("x")}}, {ScholarBackend::pubmed, {paper("y")}}});
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].title, "x");
  EXPECT_EQ(ranked[1].title, "y");
  EXPECT_TRUE(rank_papers({}).empty());
  // A backend that found nothing adds no entry.
  EXPECT_TRUE(rank_papers({{ScholarBackend::openalex, {}}}).empty());
}

TEST(PaperPassesFilters, YearsAndOpenAccess) {
  ScholarQuery query;
  ScholarPaper p = paper("T");
  EXPECT_TRUE(paper_passes_filters(p, query));
  query.year_from = 2010;
  // A paper without a year fails as soon as a year bound is set.
  EXPECT_FALSE(paper_passes_filters(p, query));
  p.year = 2010;
  // The lower bound is inclusive: 2010 passes a query from 2010.
  EXPECT_TRUE(paper_passes_filters(p, query));
  query.year_to = 2009;
  EXPECT_FALSE(paper_passes_filters(p, query));
  // Clears the year bounds so that the open-access filter is tested alone.
  query = {};
  query.open_access_only = true;
  // No link and no stated status is not enough. Either an open-access link or a status of `yes`
  // passes by itself, which is why the link is reset before the status is tried.
  EXPECT_FALSE(paper_passes_filters(p, query));
  p.oa_url = "https://example.org";
  EXPECT_TRUE(paper_passes_filters(p, query));
  p.oa_url.reset();
  p.is_open_access = OpenAccess::yes;
  EXPECT_TRUE(paper_passes_filters(p, query));
}

}  // namespace
}  // namespace corvanel::tools::scholar
