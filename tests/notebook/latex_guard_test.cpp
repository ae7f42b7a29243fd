#include "notebook/latex/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::notebook::latex {
namespace {

TEST(LatexGuard, Table) {
  struct Case {
    std::string fragment;
    bool dollars;
    GuardPlace place;
    bool allowed;
  };
  constexpr auto in = GuardPlace::inline_math;
  constexpr auto display = GuardPlace::display_math;
  const std::vector<Case> cases = {
      {"x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}", false, in, true},
      {"\\begin{pmatrix}a & b\\\\ c & d\\end{pmatrix}", false, in, true},
      {"\\begin{pmatrix}a & b\\\\ c & d\\end{bmatrix}", false, in, false},
      {"\\begin{document}x\\end{document}", false, in, false},
      {"\\begin{itemize}x\\end{itemize}", false, in, false},
      {"\\begin{verbatim}x\\end{verbatim}", false, in, false},
      {"50%", false, in, false},
      {"#1", false, in, false},
      {"50\\% \\#1", false, in, true},
      {"a\\", false, in, false},
      {"a\\\\b", false, in, true},
      {"a^^b", false, in, false},
      {"\\input{x}", false, in, false},
      {"\\include{x}", false, in, false},
      {"\\write18{x}", false, in, false},
      {"\\def\\x{y}", false, in, false},
      {"\\newcommand{\\x}{y}", false, in, false},
      {"\\catcode", false, in, false},
      {"\\csname x\\endcsname", false, in, false},
      {"\\operatorname*{arg\\,max}", false, in, true},
      {"\\hspace{1em}", false, in, true},
      {"\\hspace*{ -2.5 pt }x", false, in, true},
      {"\\hspace{a}", false, in, false},
      {"\\hspace 3pt", false, in, false},
      {"\\rule[1pt]{1em}{2pt}", false, in, true},
      {"\\rule{1em}", false, in, false},
      {"\\raisebox{2pt}{x}", false, in, false},
      {"\\vspace{1em}", false, in, false},
      {"\\label{x}", false, in, false},
      {"{a", false, in, false},
      {"a}", false, in, false},
      {"\\{a", false, in, true},
      {"\\ce{$x$}", true, in, true},
      {"\\ce{$x}", true, in, false},
      {"$x$", false, in, false},
      {"", false, in, true},
      {"\\1", false, in, false},
      {"\\(", false, in, false},
      {"\\\u00e9", false, in, false},
      // Names the preamble does not define stop pdfLaTeX.
      {"\\Reals", false, in, false},
      {"\\darr", false, in, false},
      {"\\bra{x}", false, in, false},
      {"\\blueA{x}", false, in, false},
      {"\\begin{pmatrix*}a\\end{pmatrix*}", false, in, false},
      {"\\begin{dcases}a\\end{dcases}", false, in, false},
      {"\\begin{rcases}a\\end{rcases}", false, in, false},
      {"\\begin{CD}a\\end{CD}", false, in, false},
      {"\\show\\x", false, in, false},
      {"\\kern3pt", false, in, false},
      {"\\bgroup x", false, in, false},
      // Unit names stand only inside the unit macros.
      {"\\meter", false, in, false},
      {"\\SI{3}{\\kilo\\meter\\per\\second}", false, in, true},
      {"\\SI[per-mode=symbol]{3}{\\meter}", false, in, true},
      {"\\qty{3}{\\meter} + \\meter", false, in, false},
      {"\\unit{\\joule} \\frac{\\si{\\kelvin}}{2}", false, in, true},
      // Context-bound commands.
      {"\\tag{1} x", false, in, false},
      {"\\tag{1} x", false, display, true},
      {"\\begin{aligned}x\\tag{1}\\end{aligned}", false, display, false},
      {"\\hline", false, in, false},
      {"\\begin{array}{cc}\\hline a & b\\end{array}", false, in, true},
      {"\\left( x \\right)", false, in, true},
      {"\\left( x", false, in, false},
      {"x \\right)", false, in, false},
      {"\\middle|", false, in, false},
      {"\\sum\\limits_{i}", false, in, true},
      {"\\limits", false, in, false},
      {"\\color{red} x \\textcolor{blue}{y}", false, in, true},
      {"\\color{a} x", false, in, false},
      {"\\fcolorbox{red}{nope}{x}", false, in, false},
      // A command gets its arguments, a script its operand: cut short, TeX stops at "Missing {".
      {"\\frac", false, in, false},
      {"\\frac{1}", false, display, false},
      {"\\frac{1}{", false, in, false},
      {"{\\frac{1}}{2}", false, in, false},
      {"\\frac12 + \\frac ab + \\frac\\alpha\\beta + \\frac{x}\n{y}", false, in, true},
      {"\\frac{x}\n\n{y}", false, display, false},
      {"x = \\sqrt", false, in, false},
      {"\\sqrt x + \\sqrt[3]{x}", false, in, true},
      {"\\sqrt[3", false, in, false},
      {"\\sqrt[3]", false, in, false},
      {"\\sqrt\\sum", false, in, false},
      {"\\text\\alpha", false, in, false},
      {"\\text x + \\mathbb R", false, in, true},
      {"\\SI{3}", false, in, false},
      {"\\SI 3{\\meter}", false, in, false},
      {"\\textcolor{blue}", false, in, false},
      {"\\color", false, in, false},
      {"\\tag", false, display, false},
      {"\\genfrac{}{}{}{}{a}", false, in, false},
      {"x^", false, in, false},
      {"y_", false, in, false},
      {"x^{", false, in, false},
      {"{x^}", false, in, false},
      {"x^_y", false, in, false},
      {"x^ 2 + y_{i} + z^\\alpha + w^\\{ + v_* + u^-", false, in, true},
      {"x^\\sum", false, in, false},
      {"x^\\quad", false, in, false},
      {"x^\\frac12", false, in, false},
      {"x^\\,", false, in, false},
      {"x^'", false, in, false},
      {"\\left(\\right", false, in, false},
      {"\\left\\langle x \\middle\\vert y \\right.", false, in, true},
      {"\\left x \\right)", false, in, false},
      {"\\big", false, in, false},
      {"\\bigl( x \\bigr)", false, in, true},
      {"\\tmspace{+}{\\thinmuskip}{1em}", false, in, false},
      // "&" only in an alignment's cells, and no more cells than its columns.
      {"a & b", false, in, false},
      {"\\text{a & b}", false, in, false},
      {"\\begin{pmatrix}\\text{a & b}\\end{pmatrix}", false, in, false},
      {"\\begin{cases}a & b & c\\end{cases}", false, in, false},
      {"\\begin{array}{c|l}a & b\\\\ c & d\\end{array}", false, in, true},
      {"\\begin{array}{c}a & b\\end{array}", false, in, false},
      // \left...\right and environments close in the group they open in.
      {" {\\left( a } \\right) ", false, in, false},
      {"\\left( {\\middle|} \\right)", false, in, false},
      {"{\\begin{matrix} a } \\end{matrix}", false, in, false},
      {"{\\begin{matrix} a \\end{matrix}}", false, in, true},
      // Text accents stand only in text; \< is no command.
      {"\\^{x}", false, in, false},
      {"\\'a", false, in, false},
      {"\\text{\\'a \\\"{o} \\^{}}", false, in, true},
      {"a\\<b", false, in, false},
      // \limits only after an operator; one superscript and one subscript to an atom.
      {"\\alpha\\limits^2", false, in, false},
      {"\\int\\limits_0^1 + \\operatorname*{max}\\limits_x", false, in, true},
      {"x^a^b", false, in, false},
      {"x_a_b", false, in, false},
      {"x^a_b + x_a^b + x'^2 + x''_1 + {x^a}^b", false, in, true},
      {"x^2'", false, in, false},
      {"x'_a^b", false, in, false},
      // One generalised fraction to a list.
      {"a\\atop b\\atop c", false, in, false},
      {"a\\over b\\over c", false, in, false},
      {"{a\\over b}\\over c", false, in, true},
      // Argument contents: numbers, units, lengths, column specs.
      {"\\num{abc}", false, in, false},
      {"\\SI{abc}{\\meter}", false, in, false},
      {"\\ang{x}", false, in, false},
      {"\\ang{1;2;3}", false, in, true},
      {"\\ang{1.5 \\pm 0.1;2;3}", false, in, false},
      {"\\si{\\per}", false, in, false},
      {"\\si{\\kilo}", false, in, false},
      {"\\SI[foo]{3}{\\meter}", false, in, false},
      {"\\genfrac{}{}{x}{}{a}{b}", false, in, false},
      {"\\genfrac{(}{]}{0pt}{1}{a}{b}", false, in, true},
      {"\\begin{alignat}{x}a\\end{alignat}", false, display, false},
      {"\\begin{alignat}{2}a&b&c&d\\end{alignat}", false, display, true},
      {"\\begin{array}{x}a\\end{array}", false, in, false},
      {"\\begin{array}a\\end{array}", false, in, false},
      {"\\hspace{99999pt}", false, in, false},
      {"\\rule{1pt}{20000pt}", false, in, false},
      {"a \\\\ [x] b", false, in, false},
      {"a \\\\[2pt] b", false, in, true},
      // \hline only at a row's start; one \tag to a row.
      {"\\begin{array}{cc}a \\hline & b\\end{array}", false, in, false},
      {"\\begin{array}{cc}\\hline a & b \\\\ \\hline\\hline\\end{array}", false, in, true},
      {"\\tag{1}\\tag{2} x", false, display, false},
      {"\\begin{align}a\\tag{1}\\\\ b\\tag{2}\\end{align}", false, display, true},
      {"\\begin{align}a\\tag{1}\\tag{2}\\end{align}", false, display, false},
      {"\\begin{aligned}a\\tag{1}\\end{aligned}", false, display, false},
      // A display environment stands only as the whole of a display.
      {"\\begin{align}a\\end{align}", false, in, false},
      {"x \\begin{align}a\\end{align}", false, display, false},
      {" \\begin{split}a&=b\\\\ &=c\\end{split} ", false, display, true},
      {"\\begin{split}a\\end{split}\\\\", false, display, false},
      // Chemistry in mhchem's plain shapes.
      {"\\ce{2H2 + O2 -> 2H2O(l)} \\ce{Fe^{3+}}", false, in, true},
      {"\\ce{x^2'}", false, in, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(latex_guard(c.fragment, c.dollars, c.place), c.allowed) << c.fragment;
  }
}

TEST(LatexGuard, NestingIsBounded) {
  // TeX allows 255 groups, and each \frac opens two: 5,000 nested ones stop the run.
  const auto nested = [](int n, std::string_view open, std::string_view close) {
    std::string text;
    for (int k = 0; k < n; ++k) text += open;
    text += "x";
    for (int k = 0; k < n; ++k) text += close;
    return text;
  };
  EXPECT_TRUE(latex_guard(nested(40, "\\frac{", "}{2}"), false));
  EXPECT_FALSE(latex_guard(nested(41, "\\frac{", "}{2}"), false));
  EXPECT_FALSE(latex_guard(nested(5000, "\\frac{", "}{2}"), false, GuardPlace::display_math));
  EXPECT_FALSE(latex_guard(nested(100'000, "{", "}"), false));
  EXPECT_TRUE(latex_guard(nested(20, "\\left(", "\\right)"), false));
  EXPECT_FALSE(latex_guard(nested(20'000, "\\left(", "\\right)"), false));
  // Environments and braces count together.
  const auto environments_around = [&](int braces) {
    std::string text = nested(30, "\\begin{matrix}", "\\end{matrix}");
    return text.replace(text.find("}x\\") + 1, 1, nested(braces, "{", "}"));
  };
  EXPECT_TRUE(latex_guard(environments_around(10), false));
  EXPECT_FALSE(latex_guard(environments_around(11), false));
  // A command that typesets its argument once per math style multiplies the work by four a
  // level: ten nested \phantom keep pdfLaTeX busy for minutes.
  EXPECT_TRUE(latex_guard(nested(3, "\\phantom{", "}"), false));
  EXPECT_FALSE(latex_guard(nested(4, "\\phantom{", "}"), false));
  EXPECT_FALSE(latex_guard("\\cancel{\\cancel{\\boldsymbol{\\pmb{x}}}}", false));
  EXPECT_TRUE(latex_guard(nested(3, "\\cancel{", "}") + nested(3, "\\pmb{", "}"), false));
  EXPECT_FALSE(latex_guard(nested(4, "\\sqrt[3]{", "}"), false));
  EXPECT_TRUE(latex_guard(nested(30, "\\sqrt{", "}"), false));
  // A root's index makes the root typeset both four times, braced or not; \overset and
  // \xrightarrow typeset their arguments more than once too.
  EXPECT_FALSE(latex_guard(nested(4, "\\sqrt[{}]{", "}"), false));
  EXPECT_FALSE(latex_guard(nested(4, "\\overset{a}{", "}"), false));
  EXPECT_TRUE(latex_guard(nested(3, "\\overset{a}{", "}"), false));
  EXPECT_FALSE(latex_guard(nested(7, "\\xrightrow{", "}"), false));
  EXPECT_FALSE(latex_guard(nested(7, "\\xrightarrow{", "}"), false));
  EXPECT_TRUE(latex_guard(nested(6, "\\xrightarrow{", "}"), false));
  // The work of one formula is bounded, not only its depth.
  std::string wide;
  for (int k = 0; k < 20'000; ++k) wide += "\\phantom{x}";
  EXPECT_FALSE(latex_guard(wide, false));
}

TEST(HoldsDisplayEnvironment, Table) {
  EXPECT_TRUE(holds_display_environment("\\begin{align*}a\\end{align*}", GuardPlace::display_math));
  EXPECT_TRUE(holds_display_environment("x\\begin{gather}a\\end{gather}", GuardPlace::inline_math));
  EXPECT_FALSE(holds_display_environment("\\begin{aligned}a\\end{aligned}", GuardPlace::inline_math));
  EXPECT_TRUE(holds_display_environment("\\begin{split}a\\end{split}", GuardPlace::inline_math));
  EXPECT_FALSE(holds_display_environment("\\begin{split}a\\end{split}", GuardPlace::display_math));
}

}  // namespace
}  // namespace corvanel::notebook::latex
