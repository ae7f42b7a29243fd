// Every formula the converters write for our module fixtures and fuzz seeds must parse in
// KaTeX 0.16 (the page's renderer) with throwOnError. Left out: formulas of a TeX annotation,
// which are the module author's own TeX, and formulas holding control characters, which mtext
// passes through as they are.
#include "base/json.h"
#include "base/unicode.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "tools/openstax/mathml/mathml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanel::tools::openstax::mathml {
namespace {

bool holds_tex_annotation(const XmlNode& element) {
  if (element.name == "annotation") {
    const auto encoding = base::to_lower(find_view_by_local_name(element, "encoding").value_or(""));
    if (encoding.find("tex") != std::string::npos) return true;
  }
  for (const auto& child : element.children) {
    if (child.is_element() && holds_tex_annotation(child)) return true;
  }
  return false;
}

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The LaTeX of every math element and of every plain sub or sup, as the CNXML converter makes it.
void collect_formulas(const std::vector<XmlNode>& nodes, std::vector<std::string>& out) {
  for (const auto& node : nodes) {
    if (!node.is_element()) continue;
    std::string latex;
    if (node.name == "math") {
      if (!holds_tex_annotation(node)) latex = collapse_spaces(mathml_children_to_latex(node, std::nullopt));
    } else if (node.name == "sub" || node.name == "sup") {
      latex = text_to_latex_math(xml_text_content(node));
    }
    if (!latex.empty() && !has_control_character(latex)) out.push_back(base::repair_utf8(latex));
    if (node.name != "math") collect_formulas(node.children, out);
  }
}

std::vector<std::string> formulas_of_files(const std::filesystem::path& dir) {
  std::vector<std::string> formulas;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Fixture folders also hold expected Markdown, catalogue JSON and whole books in subfolders.
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || extension == ".md" || extension == ".json") continue;
    collect_formulas(parse_xml_tree(corvanel::testing::read_file(entry.path())), formulas);
  }
  return formulas;
}

TEST(MathmlKatexPeer, EveryFormulaParses) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("tests/peers/node_modules missing (scripts/deps installs it)");
  std::vector<std::string> formulas = formulas_of_files(CORVANEL_OPENSTAX_FIXTURES_DIR);
  const std::filesystem::path corpus = CORVANEL_FUZZ_CORPUS_DIR;
  for (const auto& name : {"mathml", "cnxml"}) {
    auto more = formulas_of_files(corpus / name);
    formulas.insert(formulas.end(), more.begin(), more.end());
  }
  ASSERT_GT(formulas.size(), 40u);
  std::string failure;
  const auto answer = corvanel::testing::run_node_peer("katex_parse.mjs", Json{{"formulas", formulas}}, &failure);
  ASSERT_TRUE(answer.has_value()) << failure;
  EXPECT_EQ((*answer)["version"], "0.16.21");
  for (const auto& refused : (*answer)["failures"]) {
    ADD_FAILURE() << refused["formula"].get<std::string>() << "\n  " << refused["message"].get<std::string>();
  }
}

}  // namespace
}  // namespace corvanel::tools::openstax::mathml
