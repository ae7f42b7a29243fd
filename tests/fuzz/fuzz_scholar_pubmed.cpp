// PubMed efetch answers, well-formed or not: the reader never fails, and every article it gives
// keeps the readers' promises with its authors and structured names one for one, and reading the
// answer as it goes by gives what reading each article of its parsed tree gives. The same text
// read as an esearch answer gives ids of digits only, or an error text.
#include "fuzz/scholar_paper_check.h"
#include "tools/openstax/xml.h"
#include "tools/scholar/backends/pubmed.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto papers = tools::scholar::read_pubmed_articles(text);
  fuzz::check_scholar_papers(papers, tools::scholar::ScholarBackend::pubmed);
  for (const auto& paper : papers) {
    FUZZ_REQUIRE(paper.authors.size() == paper.author_names.size());
    FUZZ_REQUIRE(paper.publication_type == "journal-article");
  }
  std::vector<tools::scholar::ScholarPaper> from_tree;
  for (const auto& top : tools::openstax::parse_xml_tree(text)) {
    if (!top.is_element() || top.name != "PubmedArticleSet") continue;
    for (const auto& child : top.children) {
      if (!child.is_element() || child.name != "PubmedArticle") continue;
      if (auto paper = tools::scholar::read_pubmed_article(child)) from_tree.push_back(std::move(*paper));
    }
  }
  FUZZ_REQUIRE(from_tree == papers);
  auto ids = tools::scholar::read_pubmed_ids(text);
  if (ids) {
    for (const std::string& id : *ids) FUZZ_REQUIRE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos);
  } else {
    FUZZ_REQUIRE(!ids.error().empty());
  }
  return 0;
}
