#include "tools/citation/format.h"

#include <gtest/gtest.h>

namespace corvanel::tools::citation {
namespace {

Source book() {
  Source source;
  source.kind = SourceKind::book;
  source.title = "Cells";
  source.authors = {Name{"Doe", "Jane", std::nullopt}};
  source.place = "Boston";
  source.publisher = "Harbor Press";
  source.date = Date{2020, std::nullopt, std::nullopt};
  return source;
}

TEST(CitationStyle, KeysAreExactAndLowerCase) {
  EXPECT_EQ(parse_citation_style("apa"), CitationStyle::apa);
  EXPECT_EQ(parse_citation_style("mla"), CitationStyle::mla);
  EXPECT_EQ(parse_citation_style("chicago"), CitationStyle::chicago);
  EXPECT_EQ(parse_citation_style("APA"), std::nullopt);
  EXPECT_EQ(parse_citation_style("chicago "), std::nullopt);
}

TEST(ChicagoCitation, BooksArticlesChaptersAndSections) {
  Source source = book();
  EXPECT_EQ(format_citation(source, CitationStyle::chicago), "Doe, Jane. *Cells*. Boston: Harbor Press, 2020.");
  source.doi = "10.1/X";
  EXPECT_EQ(format_citation(source, CitationStyle::chicago),
            "Doe, Jane. *Cells*. Boston: Harbor Press, 2020. https://doi.org/10.1/X.");

  Source article;
  article.title = "Growth";
  article.authors = {Name{"Doe", "Jane", std::nullopt}, Name{"Roe", "John", std::nullopt}};
  article.container = "Nature";
  article.volume = "12";
  article.issue = "3";
  article.date = Date{2020, std::nullopt, std::nullopt};
  article.pages = "45-67";
  EXPECT_EQ(format_citation(article, CitationStyle::chicago),
            "Doe, Jane, and John Roe. \u201CGrowth.\u201D *Nature* 12, no. 3 (2020): 45\u201367.");

  Source chapter;
  chapter.kind = SourceKind::chapter;
  chapter.title = "Growth";
  chapter.container = "Biology";
  chapter.editors = {Name{"Lee", "Ann", std::nullopt}, Name{"Kim", "Bo", std::nullopt}};
  chapter.pages = "101-108";
  EXPECT_EQ(format_citation(chapter, CitationStyle::chicago),
            "\u201CGrowth.\u201D In *Biology*, edited by Ann Lee and Bo Kim, 101\u20138.");

  Source edited;
  edited.kind = SourceKind::edited_book;
  edited.title = "Cells";
  edited.editors = {Name{"Lee", "Ann", std::nullopt}};
  EXPECT_EQ(format_citation(edited, CitationStyle::chicago), "Lee, Ann, ed. *Cells*.");

  Source section;
  section.kind = SourceKind::textbook;
  section.title = "Physics";
  section.section = "2.1 Motion";
  section.publisher = "OpenStax";
  EXPECT_EQ(format_citation(section, CitationStyle::chicago), "\u201C2.1 Motion.\u201D In *Physics*. OpenStax.");
}

TEST(ChicagoCitation, PageRangesAndWebDates) {
  const struct {
    const char* pages;
    const char* printed;
  } cases[] = {{"321-28", "321\u201328"},   {"1103\u20131104", "1103\u20134"}, {"808-33", "808\u201333"},
               {"1100-1113", "1100\u20131113"}, {"1496-1500", "1496\u2013500"}, {"96-117", "96\u2013117"},
               {"12a-15", "12a-15"},          {"15-12", "15-12"},             {"3 \u2014 7", "3\u20137"}};
  for (const auto& c : cases) {
    Source article;
    article.title = "T";
    article.container = "J";
    article.pages = c.pages;
    EXPECT_EQ(format_citation(article, CitationStyle::chicago), std::string("\u201CT.\u201D *J*: ") + c.printed + ".")
        << c.pages;
  }
  Source page;
  page.kind = SourceKind::web_page;
  page.title = "Home";
  page.revised = Date{2021, 7, std::nullopt};
  page.accessed = Date{2024, 3, 5};
  EXPECT_EQ(format_citation(page, CitationStyle::chicago), "\u201CHome.\u201D Last modified July 2021.");
  page.date = Date{2020, 13, 1};
  EXPECT_EQ(format_citation(page, CitationStyle::chicago), "\u201CHome.\u201D 2020.");
}

TEST(CitationLicence, AppendedAfterTheOneLineCitation) {
  Source source = book();
  source.title = "Cells \n  and  tissues";
  const std::string plain = format_citation(source, CitationStyle::chicago);
  EXPECT_EQ(plain, "Doe, Jane. *Cells and tissues*. Boston: Harbor Press, 2020.");
  source.license = SourceLicense{" CC BY 4.0 ", ""};
  EXPECT_EQ(format_citation_with_license(source, CitationStyle::chicago), plain + " Licensed under CC BY 4.0.");
  source.license->url = "CC BY 4.0";
  EXPECT_EQ(format_citation_with_license(source, CitationStyle::chicago), plain + " Licensed under CC BY 4.0.");
  source.license->url = " https://creativecommons.org/licenses/by/4.0/ ";
  EXPECT_EQ(format_citation_with_license(source, CitationStyle::chicago),
            plain + " Licensed under CC BY 4.0 (https://creativecommons.org/licenses/by/4.0/).");
  source.license->name = "  ";
  EXPECT_EQ(format_citation_with_license(source, CitationStyle::chicago), plain);
}

TEST(CitationStyles, ApaAndMlaNameTheWorkAndItsLink) {
  Source source = book();
  source.doi = "10.1/x";
  EXPECT_EQ(format_citation(source, CitationStyle::apa), "Doe, J. (2020). *Cells*. Harbor Press. https://doi.org/10.1/x");
  EXPECT_EQ(format_citation(source, CitationStyle::mla), "Doe, Jane. *Cells*. Harbor Press, 2020, https://doi.org/10.1/x.");
}

TEST(CitationStyles, ArticlesByStyle) {
  Source article;
  article.title = "Growth of cells";
  article.authors = {Name{"Doe", "Jane", std::nullopt}, Name{"Roe", "John Paul", std::nullopt},
                     Name{"Li", "Wei-Ming", "Jr."}};
  article.container = "Nature";
  article.volume = "12";
  article.issue = "3";
  article.date = Date{2020, std::nullopt, std::nullopt};
  article.pages = "321-28";
  EXPECT_EQ(format_citation(article, CitationStyle::apa),
            "Doe, J., Roe, J. P., & Li, W.-M., Jr. (2020). Growth of cells. *Nature*, *12*(3), 321\u2013328.");
  EXPECT_EQ(format_citation(article, CitationStyle::mla),
            "Doe, Jane, et al. \u201CGrowth of cells.\u201D *Nature*, vol. 12, no. 3, 2020, pp. 321\u201328.");
  EXPECT_EQ(format_citation(article, CitationStyle::chicago),
            "Doe, Jane, John Paul Roe, and Wei-Ming Li Jr. \u201CGrowth of cells.\u201D *Nature* 12, no. 3 (2020): "
            "321\u201328.");
  Source page;
  page.kind = SourceKind::web_page;
  page.title = "Home page";
  page.container = "Example Site";
  page.url = "https://example.org";
  EXPECT_EQ(format_citation(page, CitationStyle::apa), "Home page. (n.d.). Example Site. https://example.org")
      << "without authors the title leads";
}

}  // namespace
}  // namespace corvanel::tools::citation
