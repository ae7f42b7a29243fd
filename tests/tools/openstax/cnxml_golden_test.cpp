// Whole modules in OpenStax's CNXML shape against the Markdown they must give, byte for byte.
// CORVANEL_UPDATE_GOLDEN=1 rewrites the Markdown files (review the difference before keeping it).
#include "tools/openstax/cnxml.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvanel::tools::openstax {
namespace {

// The search is depth first in document order and tests a node before its children, so the first
// "content" met is the one returned and another nested inside it is never reached. The pointer
// leads into the vector passed in, which must outlive it.
const XmlNode* find_content_element(const std::vector<XmlNode>& nodes) {
  for (const auto& node : nodes) {
    if (!node.is_element()) continue;
    if (node.name == "content") return &node;
    if (const auto* found = find_content_element(node.children)) return found;
  }
  return nullptr;
}

std::string module_markdown(const std::string& cnxml) {
  const auto tree = parse_xml_tree(cnxml);
  const auto* content = find_content_element(tree);
  // A fixture without the element gives this text, so the test fails with a readable difference
  // instead of following a null pointer.
  if (content == nullptr) return "(no content element)";
  std::string out;
  for (const auto& block : cnxml_to_markdown(content->children)) {
    if (!out.empty()) out += "\n\n";
    for (const auto& segment : block.segments) out += segment.text;
  }
  return out + "\n";
}

class CnxmlGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(CnxmlGolden, ModuleGivesItsMarkdown) {
  const std::filesystem::path dir = CORVANEL_OPENSTAX_FIXTURES_DIR;
  const auto markdown = module_markdown(corvanel::testing::read_file(dir / (GetParam() + ".cnxml")));
  const auto golden_path = dir / (GetParam() + ".md");
  // The temporary stream closes at the end of this statement, so the read below sees the complete
  // file. Binary mode keeps "\n" as one byte on every platform.
  if (std::getenv("CORVANEL_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path, std::ios::binary) << markdown;
  EXPECT_EQ(markdown, corvanel::testing::read_file(golden_path));
}

INSTANTIATE_TEST_SUITE_P(Modules, CnxmlGolden, ::testing::Values("kinematics", "equilibrium", "systems"));

}  // namespace
}  // namespace corvanel::tools::openstax
