// Page selections as a model writes them for the PDF tools: parsing never fails hard, and what
// it accepts is a set of real pages (ascending, no repeats, each within the document), so a
// selection can never ask the engine for page 0 or a page past the end, or for billions of
// pages. The first line of the input is the page count, the rest the selection.
#include "fuzz/fuzz_check.h"
#include "tools/pdf/pages.h"

#include <charconv>

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return 0;
  std::uint64_t page_count = 0;
  const auto count_text = text.substr(0, line_end);
  if (std::from_chars(count_text.data(), count_text.data() + count_text.size(), page_count).ec != std::errc{}) return 0;
  page_count %= 100'000;  // a real document's size; the selection's numbers stay unbounded
  const auto pages = tools::pdf::parse_page_spec(text.substr(line_end + 1), page_count);
  if (!pages) {
    FUZZ_REQUIRE(pages.error().starts_with("invalid page spec part: \""));
    return 0;
  }
  FUZZ_REQUIRE(pages->size() <= page_count);
  for (std::size_t i = 0; i < pages->size(); ++i) {
    FUZZ_REQUIRE((*pages)[i] >= 1 && (*pages)[i] <= page_count);
    if (i > 0) FUZZ_REQUIRE((*pages)[i - 1] < (*pages)[i]);
  }
  return 0;
}
