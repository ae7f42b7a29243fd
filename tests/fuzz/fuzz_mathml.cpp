// MathML to LaTeX on any markup: every element converts without failing, and well-formed UTF-8
// in gives well-formed UTF-8 out.
#include "base/unicode.h"
#include "fuzz/fuzz_check.h"
#include "tools/openstax/mathml/mathml.h"

using namespace corvanel;
namespace mathml = tools::openstax::mathml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool valid = base::is_valid_utf8(text);
  for (const auto& node : tools::openstax::parse_xml_tree(text)) {
    if (!node.is_element()) continue;
    const auto latex = mathml::collapse_spaces(mathml::mathml_children_to_latex(node, std::nullopt));
    const auto single = mathml::mathml_to_latex(node, std::nullopt);
    if (valid) FUZZ_REQUIRE(base::is_valid_utf8(latex) && base::is_valid_utf8(single));
  }
  if (valid) FUZZ_REQUIRE(base::is_valid_utf8(mathml::text_to_latex_math(text)));
  return 0;
}
