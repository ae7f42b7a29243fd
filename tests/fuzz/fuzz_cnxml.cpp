// CNXML to Markdown on any markup: it never fails, never makes an empty block or segment, and
// well-formed UTF-8 in gives well-formed UTF-8 out.
#include "base/unicode.h"
#include "fuzz/fuzz_check.h"
#include "tools/openstax/cnxml.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool valid = base::is_valid_utf8(text);
  const auto blocks = tools::openstax::cnxml_to_markdown(tools::openstax::parse_xml_tree(text));
  for (const auto& block : blocks) {
    FUZZ_REQUIRE(!block.segments.empty());
    for (const auto& segment : block.segments) {
      FUZZ_REQUIRE(!segment.text.empty());
      if (valid) FUZZ_REQUIRE(base::is_valid_utf8(segment.text));
    }
  }
  return 0;
}
