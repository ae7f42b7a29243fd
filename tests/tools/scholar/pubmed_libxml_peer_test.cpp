// The PubMed reader against libxml2: for every article of every recorded efetch answer, the
// title, authors, DOI, PMID and year read by XPath over the same file equal ours.
#include "tools/scholar/backends/pubmed.h"
#include "tools/scholar/ids.h"

#include "support/scholar_fake.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

namespace corvanel::tools::scholar {
namespace {

// Owns the parsed document and the XPath context over it, and frees both, so an instance must not
// be copied. If parsing fails both pointers stay null; the test checks `doc` before it evaluates
// anything.
struct XPathDocument {
  xmlDocPtr doc = nullptr;
  xmlXPathContextPtr context = nullptr;
  // `XML_PARSE_NONET` keeps libxml2 from going to the network, for example for a DTD that the file
  // names.
  explicit XPathDocument(const std::string& text)
      : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "pubmed.xml", nullptr, XML_PARSE_NONET)) {
    if (doc != nullptr) context = xmlXPathNewContext(doc);
  }
  ~XPathDocument() {
    // The context refers to the document, so it is freed first.
    if (context != nullptr) xmlXPathFreeContext(context);
    if (doc != nullptr) xmlFreeDoc(doc);
  }
  // Accepts only a string result; a bare path yields a node set and would come back as an empty
  // string. Callers therefore wrap paths in `normalize-space()`, `string()` or `substring()`. The
  // text is copied out before the result object is freed.
  std::string string(const std::string& expression) const {
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context);
    std::string out;
    if (result != nullptr && result->type == XPATH_STRING && result->stringval != nullptr) {
      out = reinterpret_cast<const char*>(result->stringval);
    }
    xmlXPathFreeObject(result);
    return out;
  }
  // Used for `count()`. A failed evaluation gives 0, the same as no match.
  double number(const std::string& expression) const {
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context);
    const double value = result != nullptr ? xmlXPathCastToNumber(result) : 0;
    xmlXPathFreeObject(result);
    return value;
  }
};

TEST(PubmedLibxmlPeer, RecordedArticlesReadAlike) {
  for (const char* file : {"pubmed_efetch.xml"}) {
    const std::string text = testing::scholar_fixture(file);
    XPathDocument peer(text);
    ASSERT_NE(peer.doc, nullptr) << file;
    const auto papers = read_pubmed_articles(text);
    // The articles libxml2 finds with a non-blank title, in order.
    const std::string all = "/PubmedArticleSet/PubmedArticle";
    const int count = static_cast<int>(peer.number("count(" + all + ")"));
    // Index of our next paper. It moves only for articles with a title, so it can fall behind `i`.
    std::size_t next = 0;
    // XPath positions start at 1, so the loop does too.
    for (int i = 1; i <= count; ++i) {
      const std::string article = all + "[" + std::to_string(i) + "]";
      const std::string title = peer.string("normalize-space(" + article + "/MedlineCitation/Article/ArticleTitle)");
      // The reader is expected to leave out articles with a blank title, so they use up none of
      // our papers.
      if (title.empty()) continue;
      ASSERT_LT(next, papers.size()) << file;
      const ScholarPaper& paper = papers[next++];
      EXPECT_EQ(paper.title, title);
      EXPECT_EQ(paper.pmid.value_or(""), peer.string("normalize-space(" + article + "/MedlineCitation/PMID)"));
      // Entries with neither name element are not counted. The position added later applies after
      // this filter, so `[2]` means the second author that has a name, not the second `Author`
      // element.
      const std::string authors = article + "/MedlineCitation/Article/AuthorList/Author[LastName or CollectiveName]";
      const int author_count = static_cast<int>(peer.number("count(" + authors + ")"));
      ASSERT_EQ(paper.authors.size(), static_cast<std::size_t>(author_count)) << title;
      for (int a = 1; a <= author_count; ++a) {
        const std::string author = authors + "[" + std::to_string(a) + "]";
        std::string shown = peer.string("normalize-space(" + author + "/CollectiveName)");
        // A collective name wins. Otherwise the shown form is the last name and initials, as in
        // "Lee A", or the last name alone when there are no initials.
        if (shown.empty()) {
          shown = peer.string("normalize-space(" + author + "/LastName)");
          const std::string initials = peer.string("normalize-space(" + author + "/Initials)");
          if (!initials.empty()) shown += " " + initials;
        }
        EXPECT_EQ(paper.authors[a - 1], shown);
      }
      // The choice depends on whether a DOI `ELocationID` exists, not on its text: an empty one
      // still keeps the `ArticleId` from being used.
      const std::string elocation =
          article + "/MedlineCitation/Article/ELocationID[@EIdType='doi'][1]";
      const std::string doi_text = peer.number("count(" + elocation + ")") > 0
                                       ? peer.string("string(" + elocation + ")")
                                       : peer.string("normalize-space(" + article +
                                                     "/PubmedData/ArticleIdList/ArticleId[@IdType='doi'][1])");
      // The peer's text goes through our own `normalize_doi`, so this compares which element was
      // picked, not the normalising itself.
      EXPECT_EQ(paper.doi, normalize_doi(doi_text)) << title;
      const std::string year = peer.string("normalize-space(" + article +
                                           "/MedlineCitation/Article/Journal/JournalIssue/PubDate/Year)");
      // `MedlineDate` is free text such as "2015 Nov-Dec", whose first four characters give 2015.
      // XPath's `substring` counts from 1.
      const std::string medline = peer.string("substring(normalize-space(" + article +
                                              "/MedlineCitation/Article/Journal/JournalIssue/PubDate/MedlineDate), 1, 4)");
      const std::string article_year =
          peer.string("normalize-space(" + article + "/MedlineCitation/Article/ArticleDate/Year)");
      std::optional<std::int64_t> want;
      for (const std::string& candidate : {year, medline, article_year}) {
        // The first candidate made only of digits wins, in the order journal year, `MedlineDate`,
        // article date. The check must come before `stoll`, which would throw on "Spri" from
        // "Spring 2015" and read "19a" as 19. If none fits, our year must be unset too.
        if (!candidate.empty() && candidate.find_first_not_of("0123456789") == std::string::npos) {
          want = std::stoll(candidate);
          break;
        }
      }
      EXPECT_EQ(paper.year, want) << title;
    }
    // The loop shows that no article is missing; this shows that the reader gave no extra ones.
    EXPECT_EQ(next, papers.size()) << file;
  }
}

}  // namespace
}  // namespace corvanel::tools::scholar
