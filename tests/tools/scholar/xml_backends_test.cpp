// The Crossref and PubMed readers, on recorded answers and on the edge cases of their rules.
#include "tools/openstax/xml.h"
#include "tools/scholar/backends/crossref.h"
#include "tools/scholar/backends/pubmed.h"
#include "tools/scholar/fields.h"

#include "support/scholar_fake.h"

#include <gtest/gtest.h>

namespace corvanel::tools::scholar {
namespace {

using citation::Name;
using testing::scholar_fixture;

// Wraps one work, given as JSON text, in the envelope of a search answer, so a test can state just
// the fields it is about. A work that the reader drops gives no value.
std::optional<ScholarPaper> crossref_one(std::string_view work) {
  auto papers = read_crossref_items(R"({"message": {"items": [)" + std::string(work) + "]}}");
  EXPECT_TRUE(papers.has_value());
  // EXPECT_TRUE records a failure but does not stop, so this check keeps front() from being called
  // on an error or an empty list.
  if (!papers || papers->empty()) return std::nullopt;
  return papers->front();
}

TEST(CrossrefReader, RecordedSearch) {
  auto papers = read_crossref_items(scholar_fixture("crossref_search.json"));
  ASSERT_TRUE(papers.has_value()) << papers.error();
  // The size is asserted, not just expected, because the lines below index both papers.
  ASSERT_EQ(papers->size(), 2u);
  const ScholarPaper& deep = (*papers)[0];
  EXPECT_EQ(deep.title, "Deep learning");  // the first non-blank title, trimmed
  EXPECT_EQ(deep.authors,
            (std::vector<std::string>{"Yann LeCun", "Yoshua Bengio", "The Deep Learning Consortium"}));
  // A group author has its whole name in the first part and no given name, so it is never split
  // into family and given names as a person's name is.
  EXPECT_EQ(deep.author_names, (std::vector<Name>{{"LeCun", "Yann", std::nullopt},
                                                  {"Bengio", "Yoshua", std::nullopt},
                                                  {"The Deep Learning Consortium", std::nullopt, std::nullopt}}));
  EXPECT_EQ(deep.year, 2015);  // issued has a null year: published gives it
  EXPECT_EQ(deep.venue, "Nature");
  EXPECT_EQ(deep.abstract_text, "Deep learning allows computational models & more.");
  EXPECT_EQ(deep.citations, 60123u);
  EXPECT_EQ(deep.references, 103u);
  EXPECT_EQ(deep.pages, "436-444");
  // Open access has a separate state for "not stated", so silence in the record is not reported as
  // closed access.
  EXPECT_EQ(deep.is_open_access, OpenAccess::not_stated);
  EXPECT_EQ(deep.sources, std::vector<ScholarBackend>{ScholarBackend::crossref});

  const ScholarPaper& chapter = (*papers)[1];
  EXPECT_EQ(chapter.editors, (std::vector<Name>{{"Stone", "Mia", std::nullopt}}));
  EXPECT_EQ(chapter.venue, std::nullopt);
  EXPECT_EQ(chapter.references, std::nullopt);  // references-count null decides
  EXPECT_EQ(chapter.isbn, "9783030000011");
  EXPECT_EQ(chapter.publisher_place, "Cham");
  EXPECT_EQ(chapter.abstract_text, "Abstract: Graphs.");
}

TEST(CrossrefReader, ListsMessagesAndErrors) {
  // A missing list is an error, but an empty list is a good answer with no papers; a caller can
  // tell a broken reply from a search without hits.
  EXPECT_EQ(read_crossref_items(R"({"message": {}})").error(), "response had no items list");
  EXPECT_TRUE(read_crossref_items(R"({"message": {"items": []}})")->empty());
  // Only the start of the message is compared, so the test does not depend on the detail that
  // follows it.
  EXPECT_TRUE(read_crossref_items("<").error().starts_with("unparseable response: "));
  auto work = read_crossref_message(scholar_fixture("crossref_work.json"));
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_EQ(work->venue, "nature");
  EXPECT_EQ(work->references, 103u);  // reference-count alone
  // A reply without a message and one whose only title is blank end in the same error: a record is
  // of no use without a title.
  EXPECT_EQ(read_crossref_message(R"({"status": "ok"})").error(), "the record had no title");
  EXPECT_EQ(read_crossref_message(R"({"message": {"title": ["  "]}})").error(), "the record had no title");
}

TEST(CrossrefReader, ContributorsAndAbstracts) {
  // Four contributors, of whom three are kept: a family name or an organisation name is enough
  // alone, but a given name alone ("Solo") is not.
  auto paper = crossref_one(R"({"title": ["T"], "author": [{"given": "Ann", "family": "Lee"}, {"name": "Org"},
                                {"given": "Solo"}, {"family": "Only"}]})");
  EXPECT_EQ(paper->authors, (std::vector<std::string>{"Ann Lee", "Org", "Only"}));
  // The display names and the structured names must drop the same contributor, or the two lists
  // would no longer match.
  EXPECT_EQ(paper->author_names.size(), 3u);
  // The abstract is JSON source with its own quotes, since it is pasted unchanged into the work
  // below. No text means that the paper must have no abstract at all.
  struct Case {
    std::string_view abstract;
    std::optional<std::string> text;
  };
  // The leading word "Abstract" is a heading and is removed in either case when text follows it
  // after a space or in its own title element. It stays when a colon follows, and when it is the
  // whole abstract, since nothing would be left. Paragraphs are joined by a space, runs of spaces
  // shrink to one, and markup without text gives no abstract.
  const Case cases[] = {
      {R"("<jats:p>Abstract The  text.</jats:p>")", "The text."},
      {R"("ABSTRACT text")", "text"},
      {R"("Abstract: text")", "Abstract: text"},
      {R"("<jats:title>Abstract</jats:title><jats:p>Two</jats:p><jats:p>paras</jats:p>")", "Two paras"},
      {R"("<jats:p></jats:p>")", std::nullopt},
      {R"("Abstract")", "Abstract"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crossref_one(R"({"title": ["T"], "abstract": )" + std::string(c.abstract) + "}")->abstract_text, c.text)
        << c.abstract;
  }
}

TEST(PubmedIds, KeepsDigitStringsInOrder) {
  auto ids = read_pubmed_ids(scholar_fixture("pubmed_esearch.json"));
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"26017442", "31000001"}));
  // Only texts made of digits are kept: "12a" has a letter, "" is empty, and 456 is a number, not
  // a text. The others keep their order, giving 123 and 789.
  EXPECT_EQ(*read_pubmed_ids(R"({"esearchresult": {"idlist": ["123", "12a", "789", "", 456]}})"),
            (std::vector<std::string>{"123", "789"}));
  EXPECT_EQ(read_pubmed_ids(R"({"esearchresult": {}})").error(), "response had no id list");
  // A text in place of the list is reported just like a missing list and is not taken as a single
  // id.
  EXPECT_EQ(read_pubmed_ids(R"({"esearchresult": {"idlist": "1"}})").error(), "response had no id list");
  EXPECT_TRUE(read_pubmed_ids("x").error().starts_with("unparseable response: "));
}

TEST(PubmedArticles, RecordedFetch) {
  const auto papers = read_pubmed_articles(scholar_fixture("pubmed_efetch.xml"));
  ASSERT_EQ(papers.size(), 3u);
  const ScholarPaper& first = papers[0];
  EXPECT_EQ(first.title, "Deep learning and CRISPR & genes.");
  EXPECT_EQ(first.abstract_text, "BACKGROUND: Deep learning allows models. Unlabelled part.");
  // Display names use initials, as in "Smith JA", while the structured names below use the
  // forename, "John". An author without initials is shown by the last name alone.
  EXPECT_EQ(first.authors, (std::vector<std::string>{"LeCun Y", "Smith JA", "CRISPR Consortium", "Ng"}));
  EXPECT_EQ(first.author_names, (std::vector<Name>{{"LeCun", "Yann", std::nullopt},
                                                   {"Smith", "John", std::nullopt},
                                                   {"CRISPR Consortium", std::nullopt, std::nullopt},
                                                   {"Ng", std::nullopt, std::nullopt}}));
  EXPECT_EQ(first.doi, "10.1038/nature14539");
  EXPECT_EQ(first.oa_url, "https://www.ncbi.nlm.nih.gov/pmc/articles/PMC4567/");
  EXPECT_EQ(first.is_open_access, OpenAccess::yes);
  EXPECT_EQ(first.year, 2015);
  EXPECT_EQ(first.venue, "Nature");
  EXPECT_EQ(first.volume, "521");
  EXPECT_EQ(first.issue, "7553");
  EXPECT_EQ(first.pages, "436-44");
  EXPECT_EQ(first.pmid, "26017442");
  EXPECT_EQ(first.publication_type, "journal-article");
  EXPECT_EQ(first.sources, std::vector<ScholarBackend>{ScholarBackend::pubmed});

  const ScholarPaper& second = papers[1];
  EXPECT_EQ(second.title, "Gene therapy in mice: a \u03b1-study");
  EXPECT_EQ(second.doi, std::nullopt) << "a malformed ELocationID DOI wins over the id list";
  EXPECT_EQ(second.year, 2019) << "a season MedlineDate gives no year; ArticleDate does";
  // Two kinds of nothing: the volume holds an empty text, the pages hold no value. Code that tests
  // only whether a volume is present will find one here.
  EXPECT_EQ(second.volume, "");
  EXPECT_EQ(second.pages, std::nullopt);
  EXPECT_EQ(second.is_open_access, OpenAccess::not_stated);
  EXPECT_EQ(second.venue, "Journal of Gene Therapy");

  const ScholarPaper& third = papers[2];
  EXPECT_EQ(third.year, 1998);
  EXPECT_EQ(third.doi, "10.1000/from.list");
  EXPECT_TRUE(third.authors.empty());
}

// The articles read from the parsed tree, one PubmedArticle element at a time: what reading the
// answer as it goes by must give.
std::vector<ScholarPaper> pubmed_papers_from_tree(std::string_view text) {
  std::vector<ScholarPaper> papers;
  for (const auto& top : openstax::parse_xml_tree(text)) {
    // Only sets at the top level count, and below only articles that are direct children of a set.
    // An article wrapped in another element is passed over, and the streaming reader must do the
    // same.
    if (!top.is_element() || top.name != "PubmedArticleSet") continue;
    for (const auto& child : top.children) {
      if (!child.is_element() || child.name != "PubmedArticle") continue;
      // An article element that yields no paper is skipped, so there may be fewer papers than
      // elements.
      if (auto paper = read_pubmed_article(child)) papers.push_back(std::move(*paper));
    }
  }
  return papers;
}

// The second argument lands after the citation but still inside the article, which is where
// PubmedData with its id list belongs.
std::string pubmed_set_of(std::string_view citation, std::string_view after_citation = "") {
  return "<PubmedArticleSet><PubmedArticle><MedlineCitation>" + std::string(citation) + "</MedlineCitation>" +
         std::string(after_citation) + "</PubmedArticle></PubmedArticleSet>";
}

TEST(PubmedArticles, OnlyTheFirstElementOfANameCountsAndFieldsTakeAllTheirText) {
  // Most fields appear twice or in a misleading form, so a reader that takes the last match, or
  // joins matches, gives a wrong value below.
  const auto papers = read_pubmed_articles(pubmed_set_of(
      "<PMID> 7 </PMID><PMID>8</PMID><Article><ArticleTitle>A <i>b</i><!-- c --> &amp; <![CDATA[<d>]]></ArticleTitle>"
      "<ArticleTitle>Second</ArticleTitle><Journal><Title>J1</Title></Journal><Journal><Title>J2</Title>"
      "<JournalIssue><Volume>9</Volume></JournalIssue></Journal><ELocationID EIdType=\"pii\">x</ELocationID>"
      "<ELocationID EIdType=\"doi\">10.1/first</ELocationID><ELocationID EIdType=\"doi\">10.1/second</ELocationID>"
      "<AuthorList><Author><LastName>Lee</LastName><LastName>Other</LastName><Initials>A</Initials></Author>"
      "<Author><ForeName>Nobody</ForeName></Author><Author><LastName>Ng</LastName><CollectiveName>Group"
      "</CollectiveName></Author></AuthorList></Article><Article><ArticleTitle>Not read</ArticleTitle></Article>",
      "<PubmedData><ArticleIdList><ArticleId IdType=\"pmc\"> </ArticleId><ArticleId IdType=\"pmc\">PMC1</ArticleId>"
      "</ArticleIdList></PubmedData>"));
  ASSERT_EQ(papers.size(), 1u);
  // The title gathers text from the nested element, skips the comment, decodes the entity and
  // takes the CDATA content literally, so "<d>" is text and not a tag.
  EXPECT_EQ(papers[0].title, "A b & <d>");
  // Spaces around the id are trimmed, and the second PMID is ignored.
  EXPECT_EQ(papers[0].pmid, "7");
  EXPECT_EQ(papers[0].venue, "J1");
  EXPECT_EQ(papers[0].volume, std::nullopt) << "the issue of a second Journal is not read";
  // The ELocationID of type "pii" comes first but is passed over, because the type is checked
  // before the position counts.
  EXPECT_EQ(papers[0].doi, "10.1/first");
  // Three authors give two names: the one with only a forename is dropped, and a collective name
  // is preferred to a last name when both are there.
  EXPECT_EQ(papers[0].authors, (std::vector<std::string>{"Lee A", "Group"}));
  EXPECT_EQ(papers[0].oa_url, std::nullopt) << "a blank first pmc id gives none";
}

// Reading the answer as it goes by gives what reading each article of its tree gives, whatever
// the markup's faults.
TEST(PubmedArticles, ReadingAsItGoesEqualsReadingTheTree) {
  // One valid article with awkward parts: a free-text date, escaped angle brackets in the title, a
  // padded abstract label, an empty abstract section and an author without initials.
  const std::string article =
      "<PubmedArticle><MedlineCitation><PMID>1</PMID><Article><Journal><JournalIssue><PubDate><MedlineDate>"
      "1998 Spring</MedlineDate></PubDate></JournalIssue></Journal><ArticleTitle>T &lt;1&gt;</ArticleTitle>"
      "<Abstract><AbstractText Label=\" L \">a  b</AbstractText><AbstractText/><AbstractText>c</AbstractText>"
      "</Abstract><AuthorList><Author><LastName>X</LastName></Author></AuthorList></Article></MedlineCitation>"
      "</PubmedArticle>";
  // The answers, in order: two articles in one set; a second set that is never closed; an article
  // cut in half; a title closed by the wrong tags; a closing tag with a stray prefix; articles
  // inside another element and an empty one; a set that is not at the top level; and 200 opening
  // brackets followed by a tag with ">" inside an attribute value.
  const std::vector<std::string> answers = {
      "<?xml version=\"1.0\"?>\n<PubmedArticleSet>\n" + article + "\n" + article + "</PubmedArticleSet>",
      "<PubmedArticleSet>" + article + "</PubmedArticleSet><PubmedArticleSet>" + article,
      "<PubmedArticleSet>" + article.substr(0, article.size() / 2),
      "<PubmedArticleSet><PubmedArticle><MedlineCitation><Article><ArticleTitle>Cut</Article></PubmedArticleSet>t",
      "<PubmedArticleSet><PubmedArticle><MedlineCitation><Article><ArticleTitle>A</x:ArticleTitle>"
      "<ArticleTitle>B</ArticleTitle></Article></MedlineCitation></PubmedArticle></PubmedArticleSet>",
      "<PubmedArticleSet><Other>" + article + "</Other><PubmedArticle/>" + article + "</PubmedArticleSet>",
      "<x><PubmedArticleSet>" + article + "</PubmedArticleSet></x>",
      "<PubmedArticleSet><PubmedArticle><MedlineCitation><Article><ArticleTitle>" + std::string(200, '<') +
          "<a b='>'>" + "</ArticleTitle></Article></MedlineCitation></PubmedArticle></PubmedArticleSet>",
  };
  for (const std::string& answer : answers) {
    // The expected papers are not written out: the test asks only that both readers agree, so a
    // mistake they share would have to be caught by the tests with fixed values.
    EXPECT_EQ(read_pubmed_articles(answer), pubmed_papers_from_tree(answer)) << answer;
  }
  // After 200 nested elements comes an ordinary article, so both readers must also agree on where
  // the deep one ends and the next begins.
  std::string deep = "<PubmedArticleSet><PubmedArticle><MedlineCitation><Article><ArticleTitle>";
  for (int i = 0; i < 200; ++i) deep += "<i>";
  deep += "deep</ArticleTitle></Article></MedlineCitation></PubmedArticle>" + article + "</PubmedArticleSet>";
  EXPECT_EQ(read_pubmed_articles(deep), pubmed_papers_from_tree(deep));
  EXPECT_EQ(read_pubmed_articles(scholar_fixture("pubmed_efetch.xml")),
            pubmed_papers_from_tree(scholar_fixture("pubmed_efetch.xml")));
}

TEST(PubmedArticles, NothingWithoutAnArticleSet) {
  EXPECT_TRUE(read_pubmed_articles("").empty());
  // Even an article element yields nothing when no set surrounds it.
  EXPECT_TRUE(read_pubmed_articles("<PubmedArticle/>").empty());
  EXPECT_TRUE(read_pubmed_articles("not xml at all").empty());
}

// With 100000 nested elements, code that recurses once per level could run out of stack. The test
// mainly needs the call to return; whether the article is kept is left open, hence at most one
// paper and no check of its fields.
TEST(PubmedArticles, DeeplyNestedAnswerDoesNotCrash) {
  std::string deep = "<PubmedArticleSet><PubmedArticle><MedlineCitation><PMID>123</PMID><Article>";
  for (int i = 0; i < 100000; ++i) deep += "<ArticleTitle>";
  deep += "t";
  for (int i = 0; i < 100000; ++i) deep += "</ArticleTitle>";
  deep += "</Article></MedlineCitation></PubmedArticle></PubmedArticleSet>";
  EXPECT_LE(read_pubmed_articles(deep).size(), 1u);
}

}  // namespace
}  // namespace corvanel::tools::scholar
