/*
 * Pins, character for character, what format_citation prints in its three styles, with asterisks
 * around italics. Sources are built in memory, changed one field at a time and printed again, so a
 * test often depends on the values its earlier lines left behind. The Chicago tests come first,
 * then page ranges, the licence sentence and links; after them the shared works of StyleSources go
 * through the APA and MLA tables and their edge cases. Expected strings hold curly quotes and en
 * dashes as escapes, so a plain quote or hyphen in the output fails.
 */
#include "tools/citation/format.h"

#include <gtest/gtest.h>

namespace corvanel::tools::citation {
namespace {

// The place is filled in because Chicago prints it ("Boston: Harbor Press"), while the APA and MLA
// references of this same book leave it out.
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

// The lookup neither folds case nor trims: "APA" and "chicago " with its trailing space both give
// nullopt, not a default style.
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

  // No kind is set: a default Source is an article, which is what selects the quoted title and the
  // volume and issue layout.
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

  // With no authors the quoted title leads, and the editors stay behind the container with given
  // names first. The missing date leaves no "n.d." in Chicago, and 101-108 shortens to 101–8.
  Source chapter;
  chapter.kind = SourceKind::chapter;
  chapter.title = "Growth";
  chapter.container = "Biology";
  chapter.editors = {Name{"Lee", "Ann", std::nullopt}, Name{"Kim", "Bo", std::nullopt}};
  chapter.pages = "101-108";
  EXPECT_EQ(format_citation(chapter, CitationStyle::chicago),
            "\u201CGrowth.\u201D In *Biology*, edited by Ann Lee and Bo Kim, 101\u20138.");

  // Without authors the editors of an edited book take the lead, inverted like authors and marked
  // "ed.", in contrast to the chapter above, where they follow the container.
  Source edited;
  edited.kind = SourceKind::edited_book;
  edited.title = "Cells";
  edited.editors = {Name{"Lee", "Ann", std::nullopt}};
  EXPECT_EQ(format_citation(edited, CitationStyle::chicago), "Lee, Ann, ed. *Cells*.");

  // A textbook with a section is cited by that section: it takes the quotes and the lead, and the
  // book's title moves behind "In".
  Source section;
  section.kind = SourceKind::textbook;
  section.title = "Physics";
  section.section = "2.1 Motion";
  section.publisher = "OpenStax";
  EXPECT_EQ(format_citation(section, CitationStyle::chicago), "\u201C2.1 Motion.\u201D In *Physics*. OpenStax.");
}

TEST(ChicagoCitation, PageRangesAndWebDates) {
  // The end of a range is first filled out and then shortened again: 321-28 means 321–328 and
  // prints 321–28. After 1103 the changed digit is enough (1103–4), after 1100 the end stays whole
  // (1100–1113), and 1496–1500 keeps the three digits that changed (1496–500). A start below 100
  // also keeps the whole end (96–117). Texts that are no rising range of plain numbers, such as
  // 12a-15 and 15-12, keep their hyphen and their digits.
  const struct {
    const char* pages;
    const char* printed;
  } cases[] = {{"321-28", "321\u201328"},   {"1103\u20131104", "1103\u20134"}, {"808-33", "808\u201333"},
               {"1100-1113", "1100\u20131113"}, {"1496-1500", "1496\u2013500"}, {"96-117", "96\u2013117"},
               {"12a-15", "12a-15"},          {"15-12", "15-12"},             {"3 \u2014 7", "3\u20137"}};
  for (const auto& c : cases) {
    // Volume, issue and date are left out so that the colon and pages follow the journal directly,
    // which isolates the range in the expected string.
    Source article;
    article.title = "T";
    article.container = "J";
    article.pages = c.pages;
    EXPECT_EQ(format_citation(article, CitationStyle::chicago), std::string("\u201CT.\u201D *J*: ") + c.printed + ".")
        << c.pages;
  }
  // The revision date wins over the access date, so March 5, 2024 is not printed even though it is
  // set.
  Source page;
  page.kind = SourceKind::web_page;
  page.title = "Home";
  page.revised = Date{2021, 7, std::nullopt};
  page.accessed = Date{2024, 3, 5};
  EXPECT_EQ(format_citation(page, CitationStyle::chicago), "\u201CHome.\u201D Last modified July 2021.");
  // A publication date in turn replaces the revision date. Month 13 has no name, so the month and
  // the day after it are dropped and the year stands alone.
  page.date = Date{2020, 13, 1};
  EXPECT_EQ(format_citation(page, CitationStyle::chicago), "\u201CHome.\u201D 2020.");
}

TEST(CitationPages, StoredAndPrintedRanges) {
  // The stored form has the full end of the range, and APA prints it as it is. MLA cuts the end to
  // two digits when the leading digits agree: 101–108 becomes 101–08, where Chicago gives 101–8,
  // while 96–117 stays whole. Texts that cannot be read as a plain rising range pass through with
  // their hyphen: a letter, a falling range, leading zeros as in 007-9, or a number too large for
  // 64 bits.
  const struct {
    const char* pages;
    const char* stored;
    const char* apa;
    const char* mla;
  } cases[] = {
      {"321-28", "321\u2013328", "321\u2013328", "321\u201328"},
      {"101-108", "101\u2013108", "101\u2013108", "101\u201308"},
      {"96-117", "96\u2013117", "96\u2013117", "96\u2013117"},
      {"45-67", "45\u201367", "45\u201367", "45\u201367"},
      {"3 \u2014 7", "3\u20137", "3\u20137", "3\u20137"},
      {"12a-15", "12a-15", "12a-15", "12a-15"},
      {"15-12", "15-12", "15-12", "15-12"},
      {"007-9", "007-9", "007-9", "007-9"},
      {"1-99999999999999999999", "1-99999999999999999999", "1-99999999999999999999", "1-99999999999999999999"},
  };
  for (const auto& c : cases) {
    // The formatter is given the raw text, not the stored form, so these checks also show that
    // printing normalises a range that was not normalised beforehand.
    EXPECT_EQ(normalize_page_range(c.pages), c.stored) << c.pages;
    Source article;
    article.title = "T";
    article.container = "J";
    article.pages = c.pages;
    // APA fills a missing date with "(n.d.)"; the MLA line below has no date and no placeholder.
    EXPECT_EQ(format_citation(article, CitationStyle::apa), std::string("T. (n.d.). *J*, ") + c.apa + ".") << c.pages;
    EXPECT_EQ(format_citation(article, CitationStyle::mla), std::string("\u201CT.\u201D *J*, pp. ") + c.mla + ".")
        << c.pages;
  }
  // A single page and an empty text are not ranges and come back unchanged.
  EXPECT_EQ(normalize_page_range("42"), "42");
  EXPECT_EQ(normalize_page_range(""), "");
}

TEST(CitationLicence, AppendedAfterTheOneLineCitation) {
  Source source = book();
  // The line break and the runs of spaces must each become one space, since a citation has to stay
  // on one line.
  source.title = "Cells \n  and  tissues";
  const std::string plain = format_citation(source, CitationStyle::chicago);
  EXPECT_EQ(plain, "Doe, Jane. *Cells and tissues*. Boston: Harbor Press, 2020.");
  // The name is trimmed before printing, and an empty address adds no empty parentheses.
  source.license = SourceLicense{" CC BY 4.0 ", ""};
  EXPECT_EQ(format_citation_with_license(source, CitationStyle::chicago), plain + " Licensed under CC BY 4.0.");
  // An address that merely repeats the name is left out, so "CC BY 4.0" is not printed twice.
  source.license->url = "CC BY 4.0";
  EXPECT_EQ(format_citation_with_license(source, CitationStyle::chicago), plain + " Licensed under CC BY 4.0.");
  source.license->url = " https://creativecommons.org/licenses/by/4.0/ ";
  EXPECT_EQ(format_citation_with_license(source, CitationStyle::chicago),
            plain + " Licensed under CC BY 4.0 (https://creativecommons.org/licenses/by/4.0/).");
  // The address from the step above is still set, yet a blank name drops the whole licence
  // sentence: an address alone does not make one.
  source.license->name = "  ";
  EXPECT_EQ(format_citation_with_license(source, CitationStyle::chicago), plain);
}

TEST(CitationStyles, ApaAndMlaNameTheWorkAndItsLink) {
  Source source = book();
  // APA leaves the reference open after a link, while MLA closes it with a full stop. A full stop
  // in the wrong style would look like part of the address.
  source.doi = "10.1/x";
  EXPECT_EQ(format_citation(source, CitationStyle::apa), "Doe, J. (2020). *Cells*. Harbor Press. https://doi.org/10.1/x");
  EXPECT_EQ(format_citation(source, CitationStyle::mla), "Doe, Jane. *Cells*. Harbor Press, 2020, https://doi.org/10.1/x.");
}

TEST(CitationStyles, ArticlesByStyle) {
  Source article;
  // The three names exercise what the styles do differently: two given names (J. P.), a hyphenated
  // one (W.-M.) and a suffix. Three authors are also enough for MLA to shorten the list to "et
  // al.", while APA and Chicago print them all.
  article.title = "Growth of cells";
  article.authors = {Name{"Doe", "Jane", std::nullopt}, Name{"Roe", "John Paul", std::nullopt},
                     Name{"Li", "Wei-Ming", "Jr."}};
  article.container = "Nature";
  article.volume = "12";
  article.issue = "3";
  article.date = Date{2020, std::nullopt, std::nullopt};
  article.pages = "321-28";
  // The volume has its own pair of asterisks, separate from the journal's, because the issue in
  // parentheses after it is not italic.
  EXPECT_EQ(format_citation(article, CitationStyle::apa),
            "Doe, J., Roe, J. P., & Li, W.-M., Jr. (2020). Growth of cells. *Nature*, *12*(3), 321\u2013328.");
  EXPECT_EQ(format_citation(article, CitationStyle::mla),
            "Doe, Jane, et al. \u201CGrowth of cells.\u201D *Nature*, vol. 12, no. 3, 2020, pp. 321\u201328.");
  // Only the first author is inverted here, and the suffix follows the family name without a
  // comma, although the same name has one in APA.
  EXPECT_EQ(format_citation(article, CitationStyle::chicago),
            "Doe, Jane, John Paul Roe, and Wei-Ming Li Jr. \u201CGrowth of cells.\u201D *Nature* 12, no. 3 (2020): "
            "321\u201328.");
  // Without authors the title moves in front of the date, so the reference does not open with
  // "(n.d.)".
  Source page;
  page.kind = SourceKind::web_page;
  page.title = "Home page";
  page.container = "Example Site";
  page.url = "https://example.org";
  EXPECT_EQ(format_citation(page, CitationStyle::apa), "*Home page*. (n.d.). Example Site. https://example.org")
      << "without authors the title leads";
}

// The same made-up works in both compact styles, as their references are printed.
struct StyleSources {
  // Both parts are required, so these sources hold persons without suffixes; tests that need an
  // organisation or a suffix build or change a Name themselves.
  static Name name(const char* family, const char* given) { return Name{family, given, std::nullopt}; }
  // Two authors are the longest list MLA still prints in full. The edition is stored as "2nd", and
  // the styles add "ed." themselves.
  static Source tides() {
    Source s;
    s.kind = SourceKind::book;
    s.authors = {name("Brink", "Tomas"), name("Oost", "Jan")};
    s.date = Date{2019, std::nullopt, std::nullopt};
    s.title = "Tides of the North Sea";
    s.edition = "2nd";
    s.publisher = "Harbor Press";
    return s;
  }
  // The kind is left at its default, article. The month shows a difference between the styles: MLA
  // prints "June 2021", APA only the year.
  static Source marsh() {
    Source s;
    s.authors = {name("Wit", "Lena"), name("Brink", "Tomas"), name("Oost", "Jan")};
    s.date = Date{2021, 6, std::nullopt};
    s.title = "Salt marsh growth rates";
    s.container = "Coastal Studies";
    s.volume = "12";
    s.issue = "3";
    s.pages = "45-67";
    return s;
  }
  // Authors and editors are both set, so the author leads and the editor has to appear beside the
  // container: "In L. Wit (Ed.)," in APA, "edited by Lena Wit" in MLA.
  static Source dunes() {
    Source s;
    s.kind = SourceKind::chapter;
    s.authors = {name("Oost", "Jan")};
    s.date = Date{2018, std::nullopt, std::nullopt};
    s.title = "Dune formation";
    s.editors = {name("Wit", "Lena")};
    s.container = "Coastal Landforms";
    s.pages = "101-120";
    s.publisher = "Harbor Press";
    return s;
  }
  // Container and publisher are equal on purpose: both styles must then print the name once. The
  // access date appears in MLA but not in APA.
  static Source tide_tables() {
    Source s;
    s.kind = SourceKind::web_page;
    s.date = Date{2020, 3, 5};
    s.title = "Tide tables explained";
    s.container = "Harbor Office";
    s.publisher = "Harbor Office";
    s.accessed = Date{2024, 1, 9};
    return s;
  }
  // Authors stay empty so that the editors take the lead; setting authors later moves them behind
  // the title.
  static Source estuaries() {
    Source s;
    s.kind = SourceKind::edited_book;
    s.editors = {name("Brink", "Tomas")};
    s.date = Date{2017, std::nullopt, std::nullopt};
    s.title = "Estuaries";
    s.publisher = "Harbor Press";
    return s;
  }
  // The date is that of the edition used, while original_date is free text. APA prints 1791 in a
  // closing note, MLA right after the title.
  static Source winds() {
    Source s;
    s.kind = SourceKind::classic;
    s.authors = {name("Quell", "Mara")};
    s.date = Date{2005, std::nullopt, std::nullopt};
    s.title = "On Winds";
    s.translators = {name("Oost", "Jan")};
    s.publisher = "Harbor Press";
    s.original_date = "1791";
    return s;
  }
  // The section splits the styles: MLA quotes it in front of the book's title, while APA cites the
  // whole book and leaves it out.
  static Source rivers() {
    Source s;
    s.kind = SourceKind::textbook;
    s.authors = {name("Wit", "Lena")};
    s.date = Date{2022, std::nullopt, std::nullopt};
    s.title = "Physical Geography";
    s.section = "Rivers and Deltas";
    s.edition = "3rd";
    s.publisher = "Harbor Press";
    return s;
  }
};

TEST(ApaCitation, ReferencesOfEveryKind) {
  // The month and day appear for the web page (2020, March 5) but not for the article, whose June
  // is dropped: the printed precision depends on the kind of work.
  const struct {
    Source source;
    const char* reference;
  } cases[] = {
      {StyleSources::tides(), "Brink, T., & Oost, J. (2019). *Tides of the North Sea* (2nd ed.). Harbor Press."},
      {StyleSources::marsh(),
       "Wit, L., Brink, T., & Oost, J. (2021). Salt marsh growth rates. *Coastal Studies*, *12*(3), 45\u201367."},
      {StyleSources::dunes(),
       "Oost, J. (2018). Dune formation. In L. Wit (Ed.), *Coastal Landforms* (pp. 101\u2013120). Harbor Press."},
      {StyleSources::tide_tables(), "*Tide tables explained*. (2020, March 5). Harbor Office."},
      {StyleSources::estuaries(), "Brink, T. (Ed.). (2017). *Estuaries*. Harbor Press."},
      {StyleSources::winds(),
       "Quell, M. (2005). *On Winds* (J. Oost, Trans.). Harbor Press. (Original work published 1791)"},
      {StyleSources::rivers(), "Wit, L. (2022). *Physical Geography* (3rd ed.). Harbor Press."},
  };
  for (const auto& c : cases) EXPECT_EQ(format_citation(c.source, CitationStyle::apa), c.reference);
}

TEST(ApaCitation, EdgeCases) {
  Source book = StyleSources::tides();
  book.date.reset();
  EXPECT_EQ(format_citation(book, CitationStyle::apa),
            "Brink, T., & Oost, J. (n.d.). *Tides of the North Sea* (2nd ed.). Harbor Press.");
  // A Name with a family part alone stands for an organisation and is printed without initials. It
  // equals the publisher here, so the publisher drops out after the title.
  book.authors = {Name{"Harbor Press", std::nullopt, std::nullopt}};
  EXPECT_EQ(format_citation(book, CitationStyle::apa), "Harbor Press. (n.d.). *Tides of the North Sea* (2nd ed.).")
      << "an organisation that wrote the book is not repeated as its publisher";

  // Losing the container also removes volume, issue and pages, which APA has nowhere else to put.
  // The question mark closes the title, so no full stop follows it.
  Source article = StyleSources::marsh();
  article.container.reset();
  article.title = "Why do marshes grow?";
  EXPECT_EQ(format_citation(article, CitationStyle::apa), "Wit, L., Brink, T., & Oost, J. (2021). Why do marshes grow?");

  Source many = StyleSources::marsh();
  many.authors.clear();
  // Twenty-one authors is one past the full list of twenty: the first 19 are printed, then an
  // ellipsis and the last one. A20 is thus the single name left out, which the last search checks.
  for (int i = 1; i <= 21; ++i) many.authors.push_back(Name{"A" + std::to_string(i), "B", std::nullopt});
  const std::string text = format_citation(many, CitationStyle::apa);
  EXPECT_TRUE(text.starts_with("A1, B., A2, B.,")) << text;
  EXPECT_NE(text.find("A19, B., . . . A21, B. (2021)."), std::string::npos) << text;
  EXPECT_EQ(text.find("A20,"), std::string::npos) << text;

  Source initials = StyleSources::marsh();
  // "L.Q." has no space between its letters, and both initials must still be found and set apart
  // as "L. Q.".
  initials.authors = {Name{"Wit", "L.Q.", std::nullopt}};
  EXPECT_TRUE(format_citation(initials, CitationStyle::apa).starts_with("Wit, L. Q. (2021).")) << "no initial is lost";

  Source chapter = StyleSources::dunes();
  // The label follows the text: a single page gets "p.", while a list such as "12, 15" counts as
  // several pages and gets "pp.", though it is no range.
  chapter.pages = "12";
  EXPECT_NE(format_citation(chapter, CitationStyle::apa).find("(p. 12)"), std::string::npos);
  chapter.pages = "12, 15";
  EXPECT_NE(format_citation(chapter, CitationStyle::apa).find("(pp. 12, 15)"), std::string::npos);

  Source edited = StyleSources::estuaries();
  // A second editor turns the label into the plural "Eds.".
  edited.editors.push_back(Name{"Wit", "Lena", std::nullopt});
  EXPECT_EQ(format_citation(edited, CitationStyle::apa), "Brink, T., & Wit, L. (Eds.). (2017). *Estuaries*. Harbor Press.");
  // Once there are authors, the same two editors move behind the title with initials first, and
  // the comma before "&" goes away.
  edited.authors = {Name{"Quell", "Mara", std::nullopt}};
  EXPECT_EQ(format_citation(edited, CitationStyle::apa),
            "Quell, M. (2017). *Estuaries* (T. Brink & L. Wit, Eds.). Harbor Press.");
}

TEST(MlaCitation, ReferencesOfEveryKind) {
  // The second editor is added to a copy so that the table covers the plural "editors";
  // estuaries() itself has one.
  Source editors = StyleSources::estuaries();
  editors.editors.push_back(Name{"Wit", "Lena", std::nullopt});
  const struct {
    Source source;
    const char* reference;
  } cases[] = {
      {StyleSources::tides(), "Brink, Tomas, and Jan Oost. *Tides of the North Sea*. 2nd ed., Harbor Press, 2019."},
      {StyleSources::marsh(),
       "Wit, Lena, et al. \u201CSalt marsh growth rates.\u201D *Coastal Studies*, vol. 12, no. 3, June 2021, pp. "
       "45\u201367."},
      {StyleSources::dunes(),
       "Oost, Jan. \u201CDune formation.\u201D *Coastal Landforms*, edited by Lena Wit, Harbor Press, 2018, pp. "
       "101\u201320."},
      {StyleSources::tide_tables(),
       "\u201CTide tables explained.\u201D *Harbor Office*, 5 Mar. 2020. Accessed 9 Jan. 2024."},
      {editors, "Brink, Tomas, and Lena Wit, editors. *Estuaries*. Harbor Press, 2017."},
      {StyleSources::winds(), "Quell, Mara. *On Winds*. 1791. Translated by Jan Oost, Harbor Press, 2005."},
      {StyleSources::rivers(),
       "Wit, Lena. \u201CRivers and Deltas.\u201D *Physical Geography*, 3rd ed., Harbor Press, 2022."},
  };
  for (const auto& c : cases) EXPECT_EQ(format_citation(c.source, CitationStyle::mla), c.reference);
}

TEST(MlaCitation, EdgeCases) {
  Source book = StyleSources::tides();
  // A Roman numeral follows the name without a comma, while "Jr." takes one. The rest of the
  // reference is the same, so comparing its start is enough.
  book.authors[1].suffix = "III";
  EXPECT_TRUE(format_citation(book, CitationStyle::mla).starts_with("Brink, Tomas, and Jan Oost III. "));
  book.authors[1].suffix = "Jr.";
  EXPECT_TRUE(format_citation(book, CitationStyle::mla).starts_with("Brink, Tomas, and Jan Oost, Jr. "));

  Source edited = StyleSources::estuaries();
  // With four editors one name and "et al." remain, yet the label stays plural.
  edited.editors = {Name{"A", "B", std::nullopt}, Name{"C", "D", std::nullopt}, Name{"E", "F", std::nullopt},
                    Name{"G", "H", std::nullopt}};
  EXPECT_EQ(format_citation(edited, CitationStyle::mla), "A, B, et al., editors. *Estuaries*. Harbor Press, 2017.");

  // The edition is removed so that the publisher directly follows the title. After "Tides?" it
  // keeps its small letter, because the title's own mark is not followed by a full stop that would
  // start a new sentence.
  Source question = StyleSources::tides();
  question.title = "Tides?";
  question.edition.reset();
  question.publisher = "harbor press";
  EXPECT_EQ(format_citation(question, CitationStyle::mla), "Brink, Tomas, and Jan Oost. *Tides?* harbor press, 2019.")
      << "a title ending in emphasis does not start a sentence";

  Source page = StyleSources::tide_tables();
  // With date and access date gone, the revision date fills the date's place (Sept. 2021). The
  // publisher now differs from the site, so both are printed.
  page.date.reset();
  page.accessed.reset();
  page.revised = Date{2021, 9, std::nullopt};
  page.publisher = "Harbor Board";
  page.url = "https://harbor.example/tides";
  EXPECT_EQ(format_citation(page, CitationStyle::mla),
            "\u201CTide tables explained.\u201D *Harbor Office*, Harbor Board, Sept. 2021, harbor.example/tides.");
  page.url = "HTTPS://harbor.example/tides";
  EXPECT_TRUE(format_citation(page, CitationStyle::mla).ends_with(", HTTPS://harbor.example/tides."));

  Source article = StyleSources::marsh();
  // Unlike the web page above, an article does not fall back on its revision date, so 2021 is
  // absent. Volume, issue and pages survive the missing container, in contrast to APA, and "Vol."
  // is capitalised because it now follows the title's full stop.
  article.date.reset();
  article.revised = Date{2021, 1, std::nullopt};
  article.container.reset();
  EXPECT_EQ(format_citation(article, CitationStyle::mla),
            "Wit, Lena, et al. \u201CSalt marsh growth rates.\u201D Vol. 12, no. 3, pp. 45\u201367.");

  // The smallest book shows that MLA puts nothing in place of a missing author, publisher or date.
  Source bare;
  bare.kind = SourceKind::book;
  bare.title = "Alone";
  EXPECT_EQ(format_citation(bare, CitationStyle::mla), "*Alone*.");
}

}  // namespace
}  // namespace corvanel::tools::citation
