// The forgiving XML reader on any bytes: it never fails, keeps at most 128 open elements,
// never leaves two text nodes side by side, and (entities only ever shrink) never holds more
// text than the input had bytes.
#include "fuzz/fuzz_check.h"
#include "tools/openstax/xml.h"

using namespace corvanel;
using tools::openstax::XmlNode;

namespace {

std::size_t check_xml_nodes(const std::vector<XmlNode>& nodes, std::size_t depth) {
  FUZZ_REQUIRE(depth <= tools::openstax::kXmlMaxDepth);
  std::size_t text = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_element()) {
      FUZZ_REQUIRE(i == 0 || nodes[i - 1].is_element());
      text += nodes[i].text.size();
      continue;
    }
    FUZZ_REQUIRE(nodes[i].text.empty());
    text += check_xml_nodes(nodes[i].children, depth + 1);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto nodes = tools::openstax::parse_xml_tree(text);
  FUZZ_REQUIRE(check_xml_nodes(nodes, 0) <= text.size());
  for (const auto& node : nodes) {
    if (node.is_element()) (void)tools::openstax::find_by_local_name(node, "href");
  }
  return 0;
}
