/*
 * Checks how one `ScholarPaper` becomes output: its author line and shortened abstract, the
 * summary and result JSON, and the `citation::Source` used for citing. `full_paper()` supplies a
 * record with untidy whitespace and nearly every optional field set, which tests then reduce by
 * resetting fields. Other tests start from an empty record to show what is left out. Throughout,
 * text is collapsed first, and text that is blank after that counts as missing.
 */
#include "tools/scholar/paper.h"

#include "base/unicode.h"

#include <gtest/gtest.h>

namespace corvanel::tools::scholar {
namespace {

// Returns keys in iteration order. The expected lists are not alphabetical, so the tests hold only
// while `Json` iterates in the order of insertion.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// `times` counts pieces, not bytes: 120 Chinese characters made this way take 360 bytes in UTF-8.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(AuthorLine, FirstThreeThenEtAl) {
  EXPECT_EQ(author_line({"A", "B", "C", "D"}), "A, B, C et al.");
  EXPECT_EQ(author_line({"A", "B", "C"}), "A, B, C");
  EXPECT_EQ(author_line({"A"}), "A");
  EXPECT_EQ(author_line({}), "");
}

// The ellipsis is not counted in the limit, so a cut text can be one character longer than it. The
// cut falls back to the last space only if that lies beyond half the limit; otherwise it is made
// at the limit, even inside a word.
TEST(ShortenAbstract, ExactLimitKeptWholeOneMoreCut) {
  const std::string ten = "abcd efghi";
  EXPECT_EQ(shorten_abstract(ten, 10), ten);
  EXPECT_EQ(shorten_abstract("  abcd \n efghi ", 10), ten);  // collapsed before measuring
  EXPECT_EQ(shorten_abstract("abcd efghij", 10), "abcd efghi\u2026");  // space at 4: not beyond 5
  EXPECT_EQ(shorten_abstract("abcdef ghij", 10), "abcdef\u2026");      // space at 6: beyond 5
}

TEST(ShortenAbstract, NoLateSpaceCutsAtTheLimitThenStripsPunctuation) {
  // The only space is at 4, far below 300, so the cut is at 600: "word " and 595 x's, plus the
  // ellipsis, make 601 characters.
  const std::string text = "word " + repeat("x", 650);
  const std::string cut = shorten_abstract(text, 600);
  EXPECT_EQ(base::count_scalars(cut), 601u);
  EXPECT_TRUE(cut.ends_with("x\u2026"));
  // The first 15 characters end in the comma, which is stripped before the ellipsis is added.
  EXPECT_EQ(shorten_abstract("alphabetagamma, delta", 15), "alphabetagamma\u2026");
  // Everything before the cut is punctuation or space, so stripping leaves the ellipsis alone.
  EXPECT_EQ(shorten_abstract("... ;;; ,,, ::: ...", 5), "\u2026");
}

TEST(ShortenAbstract, CountsCharactersNotBytesForGreekAndChinese) {
  // A Chinese abstract whose only space stands at character 120: cut at 600 characters.
  const std::string chinese = repeat("字", 120) + " " + repeat("文", 700);
  // In bytes the space would be at 360, beyond half of 600, and the text would wrongly end there.
  // In characters it is at 120, so the cut is made at 600.
  const std::string cut = shorten_abstract(chinese, 600);
  EXPECT_EQ(base::count_scalars(cut), 601u) << "cut at a space before half the limit";
  // A Greek one with its last space at character 400 of 600: cut at that space.
  const std::string greek = repeat("α", 400) + " " + repeat("β", 400);
  // The space is at character 400 but byte 800, so a count in bytes would never reach it and would
  // cut among the alphas.
  EXPECT_EQ(shorten_abstract(greek, 600), repeat("α", 400) + "\u2026");
}

ScholarPaper full_paper() {
  ScholarPaper paper;
  paper.title = "  Deep\n learning ";
  paper.authors = {"A", "B", "C", "D"};
  paper.year = -50;
  paper.venue = "Nature";
  paper.doi = "10.1000/x#1";
  paper.oa_pdf_url = "https://example.org/a.pdf";
  paper.oa_url = "https://example.org/a";
  paper.citations = 12;
  paper.tldr = " Short. ";
  paper.abstract_text = "An abstract.";
  paper.pmid = "123";
  paper.publication_type = "journal-article";
  paper.sources = {ScholarBackend::openalex, ScholarBackend::crossref};
  return paper;
}

TEST(PaperSummaryJson, KeysInOrderAndOaPdfOnly) {
  // With both links set only `oaPdf` is written; `oaUrl` is the fallback, as the next test shows.
  // The publication type is not part of a summary.
  const Json summary = paper_summary_json(full_paper(), 600);
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"title", "authors", "year", "venue", "doi", "oaPdf",
                                                        "citations", "tldr", "abstract", "pmid", "sources"}));
  EXPECT_EQ(summary["title"], "Deep learning");
  EXPECT_EQ(summary["authors"], "A, B, C et al.");
  EXPECT_EQ(summary["year"], -50);
  // The "#" is escaped because it would otherwise start a fragment and cut the DOI short in the
  // link; the slash stays.
  EXPECT_EQ(summary["doi"], "https://doi.org/10.1000/x%231");
  EXPECT_EQ(summary["tldr"], "Short.");
  EXPECT_EQ(summary["sources"], Json::parse(R"(["OpenAlex","Crossref"])"));
}

TEST(PaperSummaryJson, BlankAndMissingValuesLeaveKeysOut) {
  ScholarPaper paper;
  paper.title = "T";
  paper.venue = "   ";
  paper.tldr = " \n ";
  paper.abstract_text = "  ";
  paper.oa_url = "https://example.org/a";
  const Json summary = paper_summary_json(paper, 600);
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"title", "oaUrl", "sources"}));
  // `sources` is written even when empty, unlike the optional fields.
  EXPECT_EQ(summary["sources"], Json::array());
}

TEST(PaperResultJson, TypeThenCitationLast) {
  const Json result = paper_result_json(full_paper(), 600, citation::CitationStyle::apa);
  const auto keys = keys_of(result);
  // Guards the index below: with fewer than two keys, `size() - 2` would wrap around.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[keys.size() - 2], "type");
  EXPECT_EQ(keys.back(), "citation");
  ScholarPaper untyped = full_paper();
  untyped.publication_type.reset();
  const Json plain = paper_result_json(untyped, 600, citation::CitationStyle::apa);
  EXPECT_FALSE(plain.contains("type"));
  EXPECT_EQ(keys_of(plain).back(), "citation");
}

TEST(PaperToSource, DoiOrPubMedPage) {
  ScholarPaper paper = full_paper();
  citation::Source source = paper_to_source(paper);
  // The source keeps the bare DOI, without the link prefix or escaping that the JSON gets.
  EXPECT_EQ(source.doi, "10.1000/x#1");
  // With a DOI there is no URL. Without one the PubMed page is built from the PMID, although the
  // paper also has open-access links.
  EXPECT_EQ(source.url, std::nullopt);
  EXPECT_EQ(source.title, "Deep learning");
  EXPECT_EQ(source.date, (citation::Date{-50, std::nullopt, std::nullopt}));
  EXPECT_EQ(source.license, std::nullopt);
  paper.doi.reset();
  source = paper_to_source(paper);
  EXPECT_EQ(source.url, "https://pubmed.ncbi.nlm.nih.gov/123/");
}

TEST(PaperToSource, ContainerByKindAndCleanedTexts) {
  ScholarPaper paper;
  paper.title = "Series";
  paper.venue = "Lecture Notes";
  paper.publication_type = "book";
  // A book's venue is not used as its container, while a chapter's is. With no type the kind falls
  // back to article.
  EXPECT_EQ(paper_to_source(paper).kind, citation::SourceKind::book);
  EXPECT_EQ(paper_to_source(paper).container, std::nullopt);
  paper.publication_type = "book-chapter";
  EXPECT_EQ(paper_to_source(paper).kind, citation::SourceKind::chapter);
  EXPECT_EQ(paper_to_source(paper).container, "Lecture Notes");
  paper.publication_type.reset();
  paper.venue = "   ";
  paper.publisher = " Big   Press ";
  EXPECT_EQ(paper_to_source(paper).kind, citation::SourceKind::article);
  EXPECT_EQ(paper_to_source(paper).container, std::nullopt);
  EXPECT_EQ(paper_to_source(paper).publisher, "Big Press");
}

TEST(PaperToSource, DisplayNamesParsedWhenTheIndexGaveNoStructure) {
  ScholarPaper paper;
  paper.title = "T";
  // The last word becomes the family name and those before it the given name, initials included.
  paper.authors = {"Yann LeCun", "Geoffrey E. Hinton", "PhD"};  // a lone degree gives no name
  EXPECT_EQ(paper_to_source(paper).authors,
            (std::vector<citation::Name>{{"LeCun", "Yann", std::nullopt}, {"Hinton", "Geoffrey E.", std::nullopt}}));
  // Structured names, once present, are taken as they are and the display names are ignored, even
  // though the counts differ here.
  paper.author_names = {{"Lee", "Ann", std::nullopt}};
  EXPECT_EQ(paper_to_source(paper).authors, paper.author_names);
}

TEST(PaperToSource, PagesCollapsedThenNormalised) {
  ScholarPaper paper;
  paper.title = "T";
  // Collapsing gives "321 - 28". The shorter end page then borrows the leading digit of the first,
  // 28 becoming 328, and the hyphen becomes an en dash. A single page such as "e123" is left
  // alone.
  paper.pages = " 321  -   28 ";
  EXPECT_EQ(paper_to_source(paper).pages, "321\u2013328");
  paper.pages = "e123";
  EXPECT_EQ(paper_to_source(paper).pages, "e123");
}

TEST(CleanOptionalText, CollapsesOrDrops) {
  EXPECT_EQ(clean_optional_text(std::string(" a \t b ")), "a b");
  EXPECT_EQ(clean_optional_text(std::string(" \n ")), std::nullopt);
  EXPECT_EQ(clean_optional_text(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corvanel::tools::scholar
