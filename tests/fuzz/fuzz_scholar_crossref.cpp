// Crossref answers (a search list, then the same text as a single-work answer): papers or an
// error text, and every paper keeps the readers' promises, its authors and structured names
// one for one.
#include "fuzz/scholar_paper_check.h"
#include "tools/scholar/backends/crossref.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto papers = tools::scholar::read_crossref_items(text);
  if (papers) {
    fuzz::check_scholar_papers(*papers, tools::scholar::ScholarBackend::crossref);
    for (const auto& paper : *papers) FUZZ_REQUIRE(paper.authors.size() == paper.author_names.size());
  } else {
    FUZZ_REQUIRE(!papers.error().empty());
  }
  auto one = tools::scholar::read_crossref_message(text);
  if (one) fuzz::check_scholar_papers({*one}, tools::scholar::ScholarBackend::crossref);
  (void)tools::scholar::clean_crossref_abstract(text);
  return 0;
}
