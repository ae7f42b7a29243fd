#include "notebook/latex/inline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::notebook::latex {
namespace {

TEST(LatexEscapedText, CollapsesEscapesAndQuotes) {
  EXPECT_EQ(latex_escaped_text("  two   words  "), "``two words''");
  EXPECT_EQ(latex_escaped_text("50% & more\tC:\\path"), "``50\\% \\& more C:\\textbackslash{}path''");
  EXPECT_EQ(latex_escaped_text(""), "``''");
}

TEST(FlushLatexText, EscapesAppendsAndEmpties) {
  std::string pending = "a_b #1";
  std::string output = "\\textbf{x}";
  flush_latex_text(pending, output);
  EXPECT_EQ(output, "\\textbf{x}a\\_b \\#1");
  EXPECT_TRUE(pending.empty());
  flush_latex_text(pending, output);
  EXPECT_EQ(output, "\\textbf{x}a\\_b \\#1");
}

TEST(LatexParagraphLines, HardBreaksAndBackslashes) {
  std::vector<std::string> paragraphs = {"earlier"};
  std::vector<std::string> lines = {"first  ", "second\\", "third\\"};
  latex_paragraph_lines(lines, paragraphs);
  ASSERT_EQ(paragraphs.size(), 2u);
  EXPECT_EQ(paragraphs[1], "first \\\\\nsecond \\\\\nthird\\textbackslash{}");
  EXPECT_TRUE(lines.empty());

  lines = {"one line  "};
  latex_paragraph_lines(lines, paragraphs);
  EXPECT_EQ(paragraphs.back(), "one line");

  lines = {"double\\\\", "end"};
  latex_paragraph_lines(lines, paragraphs);
  EXPECT_EQ(paragraphs.back(), "double\\textbackslash{}\\textbackslash{} \\\\\nend");

  lines.clear();
  latex_paragraph_lines(lines, paragraphs);
  EXPECT_EQ(paragraphs.size(), 4u);
}

TEST(LatexEscapeText, FixedRules) {
  struct Case {
    std::string input, output;
  };
  const std::vector<Case> cases = {
      {"#$%&_{}", "\\#\\$\\%\\&\\_\\{\\}"},
      {"\\^~", "\\textbackslash{}\\textasciicircum{}\\textasciitilde{}"},
      {"a<b>c|d", "a\\ensuremath{<}b\\ensuremath{>}c\\ensuremath{|}d"},
      {"10\u00A0°C, Å, \u212B, \u2212", "10~\\textdegree{}C, \\AA{}, \\AA{}, \\ensuremath{-}"},
      {"café ± “q” – … € •", "café ± “q” – … € •"},
  };
  for (const Case& c : cases) EXPECT_EQ(latex_escape_text(c.input), c.output) << c.input;
}

TEST(CollapseWhitespace, Table) {
  EXPECT_EQ(collapse_whitespace("  a\n\t b \u3000c\u00A0 "), "a b c");
  EXPECT_EQ(collapse_whitespace(" \n\t "), "");
}

}  // namespace
}  // namespace corvanel::notebook::latex
