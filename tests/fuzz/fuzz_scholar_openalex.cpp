// OpenAlex answers as the index (or anything in between) may send them: the reader gives papers
// or an error text, never fails otherwise, and every paper keeps the readers' promises.
#include "fuzz/scholar_paper_check.h"
#include "tools/scholar/backends/openalex.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto papers = tools::scholar::read_openalex_results(fuzz::as_text(data, size));
  if (!papers) {
    FUZZ_REQUIRE(!papers.error().empty());
    return 0;
  }
  fuzz::check_scholar_papers(*papers, tools::scholar::ScholarBackend::openalex);
  return 0;
}
