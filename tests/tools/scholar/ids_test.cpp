/*
 * Checks the rules for identifiers and labels: which spellings of a DOI are accepted and how they
 * become links, which queries count as biomedical, and which source kind a type name maps to. Most
 * tests are tables of an input and its expected result. The DOI tests also reach into the citation
 * code, where the link is encoded while the key that identifies a source keeps the plain DOI.
 */
#include "tools/scholar/ids.h"

#include "tools/citation/format.h"

#include <gtest/gtest.h>

namespace corvanel::tools::scholar {
namespace {

// Surrounding space goes first, then at most one known prefix, and what remains must be "10.", a
// numeric registrant that may have dotted parts, a slash and a nonempty suffix without white
// space. Anything else gives no value instead of a repaired DOI.
TEST(NormalizeDoi, AcceptsTheOneFormAndStripsOnePrefix) {
  struct Case {
    std::string_view input;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://doi.org/10.1000/ABC.def", "10.1000/abc.def"},
      {"  https://doi.org/10.1000/ABC.def  ", "10.1000/abc.def"},
      {"http://doi.org/10.1000/x", "10.1000/x"},
      {"https://dx.doi.org/10.1000/x", "10.1000/x"},
      {"http://dx.doi.org/10.1000/x", "10.1000/x"},
      {"doi: 10.1000/xyz", "10.1000/xyz"},
      {"DOI:10.1000/xyz", "10.1000/xyz"},
      {"10.1000/a/b", "10.1000/a/b"},
      {"10.1.2.3/x", "10.1.2.3/x"},
      {"10.1000/Ünï", "10.1000/Ünï"},                  // only ASCII letters are lowered
      {"10.1000/x#y", "10.1000/x#y"},                  // legal in a DOI
      {"Doi:10.1000/xyz", std::nullopt},               // a prefix in another case stays
      {"HTTPS://DOI.ORG/10.1000/xyz", std::nullopt},
      {"doi:doi:10.1000/xyz", std::nullopt},           // one prefix only
      {"10.abc/xyz", std::nullopt},
      {"11.1000/xyz", std::nullopt},
      {"10./xyz", std::nullopt},
      {"10.1000/", std::nullopt},
      {"10.1000/   ", std::nullopt},
      {"10.1000/a b", std::nullopt},
      {"10.1000/a\u00A0b", std::nullopt},              // Unicode white space inside
      {"10.1000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_doi(c.input), c.want) << c.input;
}

TEST(DoiLink, EncodesOnlyWhatWouldChangeTheAddress) {
  EXPECT_EQ(doi_link("10.1000/abc"), "https://doi.org/10.1000/abc");
  // Parentheses, angle brackets, colons and semicolons stay readable. Only the final "#" is
  // escaped, because a browser would cut the address there.
  EXPECT_EQ(doi_link("10.1002/(sici)1097-4571(199806)49:8<693::aid-asi4>3.0.co;2-0#"),
            "https://doi.org/10.1002/(sici)1097-4571(199806)49:8<693::aid-asi4>3.0.co;2-0%23");
  // "%" must be escaped as well, or "%c" could be taken for the start of an escape.
  EXPECT_EQ(doi_link("10.1000/a?b%c"), "https://doi.org/10.1000/a%3Fb%25c");
  EXPECT_EQ(doi_link("10.1000/a/b"), "https://doi.org/10.1000/a/b");
}

TEST(DoiLink, CitationLinksShareTheEncoderButTheDoiTextStays) {
  citation::Source source;
  source.title = "Old";
  source.doi = "10.1002/x;2-0#";
  const std::string apa = citation::format_citation(source, citation::CitationStyle::apa);
  EXPECT_NE(apa.find("https://doi.org/10.1002/x;2-0%23"), std::string::npos) << apa;
  // The key is compared, not opened, so the "#" stays as it is. Encoding it here would give the
  // same work two different keys.
  EXPECT_EQ(citation::source_key(source), "doi:10.1002/x;2-0#");
}

TEST(Links, PubMedPages) {
  EXPECT_EQ(pubmed_page_link("123"), "https://pubmed.ncbi.nlm.nih.gov/123/");
  // The PMC prefix is part of the id passed in and is not added by the link.
  EXPECT_EQ(pmc_link("PMC42"), "https://www.ncbi.nlm.nih.gov/pmc/articles/PMC42/");
}

TEST(BiomedicalTopic, WholeWordsAndStems) {
  struct Case {
    std::string_view query;
    bool want;
  };
  // A hyphen ends a word, so "gene-drive" matches through "gene", while "Generative" and
  // "drugstore" do not match on their first letters alone. Stems do allow endings, as in
  // "cancerous", and case is ignored.
  const Case cases[] = {
      {"CRISPR gene editing", true},
      {"gene-drive ethics", true},
      {"Generative grammar", false},
      {"AI in cardiology", false},
      {"drugstore economics", false},
      {"genetics of peas", true},
      {"cancerous growth", true},
      {"IMMUNOLOGY basics", true},
      {"viruses", true},
      {"ab cd ef", false},
      {"", false},
      {"mRNA vaccines", true},
      {"Tumour biology", true},
      {"proteïn", false},                  // a letter outside ASCII is part of the word
      {"東京 protein", true},
      {"ZELLEN und PROTEINE", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_biomedical_topic(c.query), c.want) << c.query;
}

// Case is ignored but the spelling must fit: "book chapter" with a space is not recognized.
// Unknown and empty types fall back to article.
TEST(SourceKindForType, Table) {
  using citation::SourceKind;
  EXPECT_EQ(source_kind_for_type("book"), SourceKind::book);
  EXPECT_EQ(source_kind_for_type("Monograph"), SourceKind::book);
  EXPECT_EQ(source_kind_for_type("reference-book"), SourceKind::book);
  EXPECT_EQ(source_kind_for_type("Book-Chapter"), SourceKind::chapter);
  EXPECT_EQ(source_kind_for_type("BOOKSECTION"), SourceKind::chapter);
  EXPECT_EQ(source_kind_for_type("reference-entry"), SourceKind::chapter);
  EXPECT_EQ(source_kind_for_type("edited-book"), SourceKind::edited_book);
  EXPECT_EQ(source_kind_for_type("book chapter"), SourceKind::article);
  EXPECT_EQ(source_kind_for_type("journal-article"), SourceKind::article);
  EXPECT_EQ(source_kind_for_type(""), SourceKind::article);
}

TEST(PushLowercaseAlnum, LettersLoweredOthersSpaced) {
  std::string out;
  // Each other character becomes its own space and runs are not collapsed: the colon and the space
  // after it give the two spaces before "ωmega".
  push_lowercase_alnum("Ab-C: Ωmega İ ½", out);
  // İ lower-cases to "i̇" (two characters): only the first is kept. ½ is numeric.
  EXPECT_EQ(out, "ab c  ωmega i ½");
}

}  // namespace
}  // namespace corvanel::tools::scholar
