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
      // A skip with its stretch and shrink; each part a length within the bound.
      {"\\hspace{1em plus 2pt minus 1pt}", false, in, true},
      {"\\hspace{1em minus 1pt}", false, in, true},
      {"\\hspace{1em plus}", false, in, false},
      {"\\hspace{1em plus 1fil}", false, in, false},
      {"\\hspace{1em plus 9999pt}", false, in, false},
      {"\\hspace{1em minus 1pt plus 2pt}", false, in, false},
      {"\\rule{1em plus 2pt}{1pt}", false, in, false},
      // siunitx's "+-" before a number, its group separators, mhchem's texts over an arrow.
      {"\\SI{+-5}{\\percent}", true, in, true},
      {"\\SI{+-}{\\percent}", true, in, false},
      {"\\num[group-separator={,}]{1234567}", true, in, true},
      {"\\num[group-separator={\\def}]{1234567}", true, in, false},
      {"\\ce{H2O ->[\\text{heat}] H2 + O2}", true, in, true},
      {"\\ce{H2O ->[\\text{\\input{x}}] H2}", true, in, false},
      {"\\ce{A ->[\\Delta][-H2O] B}", true, in, true},
      {"\\ce{A ->[\\Gamma] B}", true, in, false},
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
      {"\\kern", false, in, false},
      {"\\kern x", false, in, false},
      {"\\kern3", false, in, false},
      {"\\kern3mu", false, in, false},
      {"\\kern 99999pt", false, in, false},
      {"\\mkern3pt", false, in, false},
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
      // A cell's vertical lengths add up to a few lines at most: the row is as tall as its cell.
      {"\\rule{1pt}{800pt}", false, in, true},
      {"\\rule{1pt}{800pt}", false, GuardPlace::table_cell, false},
      {"\\rule[-200pt]{1pt}{1pt}", false, GuardPlace::table_cell, false},
      {"\\begin{array}{c}a\\\\[70pt]b\\\\[70pt]c\\end{array}", false, GuardPlace::table_cell, false},
      {"x\\rule{0pt}{14pt} \\genfrac{}{}{1pt}{}{a}{b}", false, GuardPlace::table_cell, true},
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
      {"\\ce{->[}", true, in, false},
      {"\\ce{A ->[x]B}", true, in, false},
      {"\\ce{A ->[B ->[C] D] E}", true, in, false},
      {"\\ce{^ v}", true, in, false},
      {"\\ce{H2O(x)}", true, in, false},
      {"\\ce{[Fe(CN)6}", true, in, false},
      // Every field of \genfrac holds what TeX reads there: two delimiters or none (one alone is
      // "Missing delimiter"), and a blank is no empty rule or style ("Missing number").
      {"\\genfrac{(}{}{0pt}{}{n}{k}", false, in, false},
      {"\\genfrac{}{]}{}{}{M}{f}", false, in, false},
      {"\\genfrac{ }{ }{}{}{a}{b}", false, in, false},
      {"\\genfrac{}{}{ }{}{a}{b}", false, in, false},
      {"\\genfrac{}{}{}{ }{a}{b}", false, in, false},
      {"\\genfrac{.}{)}{}{}{a}{b} + \\genfrac{\\langle}{ \\rangle }{0.4pt}{0}{a}{b} + \\genfrac{}{}{}{}{a}{b}", false, in, true},
      // The preamble's \pu sets its argument as text, where a power is "Missing $ inserted".
      {"\\pu{0.1 mol L^-1}", true, in, false},
      {"\\pu{1 m^2}", true, in, false},
      {"\\pu{3 kg m/s} \\pu{1.5 mol/L}", true, in, true},
      // \mathbb and \mathcal hold capitals only: their fonts set \mathbb{1} as a struck-out
      // turnstile and \mathcal{1} as an infinity; Fraktur holds letters and digits.
      {"\\mathbb{1}", false, in, false},
      {"\\mathcal{1}", false, in, false},
      {"\\mathbb{a}", false, in, false},
      {"\\mathbb 1", false, in, false},
      {"\\Bbb{x}", false, in, false},
      {"\\mathcal{\\Gamma}", false, in, false},
      {"\\mathbb{R^n}", false, in, false},
      {"\\mathfrak{\\Gamma}", false, in, false},
      {"{\\cal 1}", false, in, false},
      {"{\\cal L x}", false, in, false},
      {"\\mathbb{R}^n + \\mathbb Z + \\mathcal{O}(n) + \\Bbb{N} + \\mathfrak{g}_2 + \\frak{sl2} + {\\cal L}", false, in, true},
      // Text in a formula takes math of its own.
      {"\\text{if $x>0$ then } x", false, display, true},
      {"\\text{if $x>0$ then $$ x", false, display, false},
      {"\\text{if $x>0 then} x", false, display, false},
      // Lengths after the primitives that read one, array specs, colour mixes.
      {"\\kern3pt x \\kern -1.5em y \\mkern6mu z", false, in, true},
      {"\\begin{array}{@{}l@{\\quad}r*{2}{|c}@{}} a & b & c & d\\end{array}", false, in, true},
      {"\\begin{array}{@{\\hline}l} a \\end{array}", false, in, false},
      // A p column's cells are paragraphs of text.
      {"\\begin{array}{*{2}{p{1cm}}c} a $x$ & \\textbf{b} & c^2 \\\\ \\hline d & e & f \\end{array}", false, in, true},
      {"\\begin{array}{p{2cm}c} x^2 & b \\end{array}", false, in, false},
      {"\\begin{array}{p{-1cm}} a \\end{array}", false, in, false},
      {"\\begin{array}{p{1cm}} {a & b} \\end{array}", false, in, false},
      {"\\begin{array}{*{2}{c}} a & b & c \\end{array}", false, in, false},
      {"\\begin{array}{*{99}{*{99}{c}}} a \\end{array}", false, in, false},
      {"\\begin{array}{@{x} a \\end{array}", false, in, false},
      {"\\color{red!30} x \\textcolor{blue!50!black}{y} \\colorbox{-green!20!white}{z}", false, in, true},
      {"\\color{red!300} x", false, in, false},
      {"\\color{red!30!nocolour} x", false, in, false},
      {"\\color{red!1!red!2!red!3!red!4} x", false, in, false},
      // siunitx's literal units and the options whose values are words or small numbers.
      {"\\SI{9.81}{m/s^2} \\SI{1.6}{kg.m^2/s^2} \\SI{8.314}{J/(mol.K)} \\si{m^{-1/2}}", false, in, true},
      {"\\SI{1}{m^2^3}", false, in, false},
      {"\\SI{1}{(m/(s))}", false, in, false},
      {"\\num[group-digits=true, round-mode=places, round-precision=2]{1234567.891}", false, in, true},
      {"\\num[mode=text]{1}", false, in, false},
      // siunitx takes an exponent after the uncertainty only, an unsigned uncertainty, and no
      // exponent in the parts of an angle ("Invalid number").
      {"\\num{1.5e3 \\pm 0.2}", false, in, false},
      {"\\num{1.5 \\pm -0.2}", false, in, false},
      {"\\ang{1.5e3;2;3}", false, in, false},
      {"\\num{1.5 \\pm 0.2e3} \\num{-1.5E-3} \\ang{1e3}", false, in, true},
      {"\\num[round-precision=100]{1}", false, in, false},
      {"\\num[exponent-product=\\relax]{1}", false, in, false},
      // Uncertainty in brackets or as "+-", digits in groups, a decimal marker, a prefix before
      // a unit in letters; none of the shapes beside them.
      {"\\SI{1.23(4)}{\\metre} \\num{1.2+-0.1} \\num{6.626 07e-34} \\qty{100}{\\micro m}", false, in, true},
      {"\\num[output-decimal-marker={,}]{9.81} \\num[output-decimal-marker=.]{1}", false, in, true},
      {"\\num{1.23(4}", false, in, false},
      {"\\num{6.626  07}", false, in, false},
      {"\\num{1 .5}", false, in, false},
      {"\\num[output-decimal-marker={\\relax}]{1}", false, in, false},
      {"\\num[output-decimal-marker={,},mode=text]{1}", false, in, false},
      {"\\qty{1}{\\micro mm\\relax}", false, in, false},
      {"\\qty{1}{\\micro}", false, in, false},
      // A skip's glue, and nothing TeX would read on as its keywords.
      {"a \\hskip 2pt minus 1pt b \\mskip 3mu plus 2mu c \\hskip 1em plus 1pt minus 1pt d", false, in, true},
      {"\\text{a \\hskip 2pt b}", false, in, true},
      {"a \\hskip 2pt plus 1fil b", false, in, false},
      {"a \\hskip 2pt plus b", false, in, false},
      {"a \\hskip 2pt PLUSx", false, in, false},
      {"a \\hskip 2pt minusx", false, in, false},
      {"a \\hskip 2pt \\relax", false, in, false},
      {"a \\hskip 2pt \\frac{1}{2}", false, in, false},
      {"\\begin{matrix} a \\hskip 2pt & b \\end{matrix}", false, in, false},
      {"a \\mskip 2pt b", false, in, false},
      {"a \\hskip 2mu b", false, in, false},
      {"a \\hskip 2000pt b", false, in, false},
      {"\\text{\\mskip 3mu}", false, in, false},
      // Colours in a model, and only the values the model takes.
      {"\\textcolor[rgb]{1,0,0}{x} \\color[HTML]{ff00AA} y \\colorbox[RGB]{255,0,10}{z} \\color[gray]{0.5} \\color[cmyk]{0,1,0,.5}", false, in, true},
      {"\\textcolor[rgb]{2,0,0}{x}", false, in, false},
      {"\\textcolor[rgb]{1,0}{x}", false, in, false},
      {"\\textcolor[rgb]{red}{x}", false, in, false},
      {"\\textcolor[HTML]{FF00}{x}", false, in, false},
      {"\\textcolor[RGB]{256,0,0}{x}", false, in, false},
      {"\\textcolor[hsb]{1,0,0}{x}", false, in, false},
      {"\\textcolor[]{red}{x}", false, in, false},
      // Letters outside ASCII in text the fonts set; none they cannot, none in math.
      {"\\text{caf\xC3\xA9 Gr\xC3\xB6\xC3\x9F" "e \xC5\x93}", false, in, true},
      {"\\text{\xD0\xB4}", false, in, false},
      {"\\text{\xEE\x80\x80}", false, in, false},
      {"\\text{\xC3}", false, in, false},
      {"\\mathrm{\xC3\xA9}", false, in, false},
      // Chemistry: counts, variable subscripts, oxidation states, isotopes, adducts, names,
      // remarks, and arrow texts braced or in math.
      {"\\ce{0.5 O2 + n H2O + 1/2O2 + ^{0}_{-1}e + Fe^{II} + NO_x + K_{a}}", true, in, true},
      {"\\ce{H2O (water)} \\ce{\\alpha-D-glucose} \\ce{Na2CO3 * 10 H2O}", true, in, true},
      {"\\ce{A ->[$h\\nu$] B}", true, in, true},
      {"\\ce{A ->[{above}][{below}] B}", true, in, true},
      {"\\ce{A <=>[K_a] B}", true, in, true},
      {"\\ce{HC#CH}", true, in, false},
      {"\\ce{HC$\\equiv$CH} \\ce{N$\\equiv$N}", true, in, true},
      {"\\ce{HC{\\equiv}CH}", false, in, true},
      {"\\ce{HC$\\equiv$CH}", false, in, false},
      {"\\ce{HC{\\equiv}}", false, in, false},
      {"\\ce{HC{\\equiv }CH}", false, in, false},
      {"\\ce{\\alphax}", true, in, false},
      {"\\ce{\\relax-D}", true, in, false},
      {"\\ce{A ->[$\\relax$] B}", true, in, false},
      {"\\ce{A ->[$x$ y] B}", true, in, false},
      {"\\ce{A ->[{a}b] B}", true, in, false},
      {"\\ce{A ->[{{a}}] B}", true, in, false},
      {"\\ce{H2O (Water)}", true, in, false},
      {"\\ce{Fe^{IIII I}}", true, in, false},
      {"\\ce{A ->[$h\\nu$] B}", false, in, false},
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

TEST(LatexGuard, NoGeneralisedFractionBesideThatOfTheFractionFamily) {
  // \frac sets its own \over between its arguments: one more in either is "Ambiguous; you need
  // another { and }". Braced once more, or inside \left...\right, it has a list of its own.
  constexpr std::string_view kFractions[] = {"\\frac", "\\dfrac", "\\tfrac", "\\cfrac", "\\binom", "\\dbinom", "\\tbinom",
                                             "\\genfrac{}{}{}{}", "\\genfrac{(}{)}{0pt}{}"};
  constexpr std::string_view kGeneralised[] = {"\\over", "\\atop", "\\choose", "\\brace", "\\brack"};
  for (std::string_view fraction : kFractions) {
    for (std::string_view over : kGeneralised) {
      const std::string command(fraction);
      const std::string inner = "n " + std::string(over) + " k";
      EXPECT_FALSE(latex_guard(command + "{" + inner + "}{2^n}", false)) << command << " " << over;
      EXPECT_FALSE(latex_guard(command + "{2^n}{" + inner + "}", false)) << command << " " << over;
      EXPECT_FALSE(latex_guard(command + "{\\displaystyle " + inner + "}{2}", false)) << command << " " << over;
      EXPECT_TRUE(latex_guard(command + "{{" + inner + "}}{\\left(" + inner + "\\right)}", false)) << command << " " << over;
    }
  }
  EXPECT_TRUE(latex_guard("\\sqrt{n \\choose k} + x^{a \\over b} + \\boxed{a \\atop b}", false));
}

TEST(LatexGuard, ChemistryIsWeighedByWhatMhchemSpendsOnIt) {
  // mhchem reads some 6 ms a character: a formula of 3,000 \ce{H2O} kept pdfLaTeX busy for 90 s
  // although its tokens were few. The same tokens outside \ce are cheap.
  const auto repeated = [](std::string_view piece, int n) {
    std::string text;
    for (int k = 0; k < n; ++k) text += piece;
    return text;
  };
  EXPECT_FALSE(latex_guard(repeated("\\ce{H2O}", 3000), false));
  EXPECT_FALSE(latex_guard(repeated("\\ce{H2O}", 20), false));
  EXPECT_TRUE(latex_guard(repeated("\\ce{H2O}", 10), false));
  EXPECT_TRUE(latex_guard(repeated("\\mathrm{H_2O}", 200), false));
  EXPECT_TRUE(latex_guard("\\ce{2KMnO4 + 16HCl -> 2KCl + 2MnCl2 + 5Cl2 + 8H2O}", true));
  // siunitx's angle costs some 3 ms, its units about 1 ms.
  EXPECT_FALSE(latex_guard(repeated("\\ang{1;2;3}", 200), false));
  EXPECT_TRUE(latex_guard(repeated("\\ang{1;2;3}", 50), false));
}

TEST(LatexGuard, AFormulaIsDrawnFromTheDocumentsBudget) {
  // One budget for the formulas of a document: 1,200 \ce in one chat took 113 s to compile.
  LatexBudget budget;
  int admitted = 0;
  for (int k = 0; k < 1200; ++k) admitted += latex_guard("\\ce{H2O}", true, GuardPlace::inline_math, &budget) ? 1 : 0;
  EXPECT_GT(admitted, 100);
  EXPECT_LT(admitted, 400);
  // What is refused draws nothing; a formula costs what the guard counts.
  LatexBudget small(10'000);
  EXPECT_FALSE(latex_guard("\\frac{1}", false, GuardPlace::inline_math, &small));
  EXPECT_EQ(small.left(), 10'000u);
  EXPECT_TRUE(latex_guard("\\ce{H2O}", true, GuardPlace::inline_math, &small));
  EXPECT_LT(small.left(), 10'000u - 2'000u);
  EXPECT_FALSE(latex_guard("\\ce{C6H12O6 + 6O2}", true, GuardPlace::inline_math, &small));
  EXPECT_TRUE(latex_guard("x + y", false, GuardPlace::inline_math, &small));
}

TEST(LatexGuard, WhatALengthMakesIsDrawnFromTheBudget) {
  // 83,328 copies of a 1000pt rule were admitted, a few units each: 83,344 pages, 99 s. A
  // length costs the page or the lines it fills, so the budget holds some fifty such rules.
  LatexBudget budget;
  int admitted = 0;
  for (int k = 0; k < 83'328; ++k) admitted += latex_guard("\\rule{1000pt}{1000pt}", false, GuardPlace::inline_math, &budget) ? 1 : 0;
  EXPECT_GT(admitted, 20);
  EXPECT_LT(admitted, 120);
  // Heights cost pages, widths lines; every kind of length draws, and small ones little.
  const auto cost = [](std::string_view formula, bool dollars = false) {
    LatexBudget one;
    EXPECT_TRUE(latex_guard(formula, dollars, GuardPlace::display_math, &one)) << formula;
    return LatexBudget::kDocumentWork - one.left();
  };
  const std::uint64_t plain = cost("x");
  EXPECT_GT(cost("\\rule{1pt}{1000pt}"), 20 * cost("\\rule{1000pt}{1pt}"));
  for (std::string_view tall : {"\\rule[1000pt]{1pt}{1pt}", "x \\\\[1000pt] y", "\\genfrac{}{}{1000pt}{}{a}{b}"}) {
    EXPECT_GT(cost(tall), 5'000u) << tall;
  }
  for (std::string_view wide : {"\\hspace{1000pt}", "\\kern1000pt", "\\mkern700mu", "\\hskip 900pt plus 100pt",
                                "\\begin{array}{p{1000pt}} a \\end{array}"}) {
    EXPECT_GT(cost(wide), 200u) << wide;
  }
  EXPECT_LT(cost("a \\hspace{1em} b \\kern3pt c \\rule{2pt}{8pt}"), plain + 200);
  EXPECT_GT(cost("\\text{\\rule{1pt}{900pt}}", false), 5'000u);
  // One formula alone is bounded as well.
  std::string rules;
  for (int k = 0; k < 5; ++k) rules += "\\rule{1pt}{1000pt}";
  EXPECT_FALSE(latex_guard(rules, false));
}

TEST(LatexGuard, FormulasSetSeveralTimesOverDrawAsOftenFromTheBudget) {
  LatexBudget budget(100'000);
  ASSERT_TRUE(latex_guard("\\ce{H2O}", true, GuardPlace::inline_math, &budget));
  const std::uint64_t once = 100'000 - budget.left();
  {
    const LatexBudget::Times highlighted(&budget, LatexBudget::kHighlightTimes);
    ASSERT_TRUE(latex_guard("\\ce{H2O}", true, GuardPlace::inline_math, &budget));
    EXPECT_EQ(100'000 - budget.left(), once * (1 + LatexBudget::kHighlightTimes));
  }
  ASSERT_TRUE(latex_guard("\\ce{H2O}", true, GuardPlace::inline_math, &budget));
  EXPECT_EQ(100'000 - budget.left(), once * (2 + LatexBudget::kHighlightTimes));
  const LatexBudget::Times nothing(nullptr, LatexBudget::kHighlightTimes);
}

TEST(ChemistryBondCommands, TheTripleBondIsWrittenSoThatNoMacroReadsItAsAParameter) {
  EXPECT_EQ(chemistry_bond_commands("\\ce{HC#CH} and \\ce{N#N}", true), "\\ce{HC$\\equiv$CH} and \\ce{N$\\equiv$N}");
  EXPECT_EQ(chemistry_bond_commands("x + \\ce{HC#CH}", false), "x + \\ce{HC{\\equiv}CH}");
  EXPECT_EQ(math_symbol_commands("\\ce{HC#CH}"), "\\ce{HC{\\equiv}CH}");
  // Only between atoms, only inside \ce.
  EXPECT_EQ(chemistry_bond_commands("\\ce{#H} \\ce{H#} \\ce{H\\#C} a#b \\ce{H#C", true), "\\ce{#H} \\ce{H#} \\ce{H\\#C} a#b \\ce{H$\\equiv$C");
  EXPECT_FALSE(latex_guard("\\ce{H#C}", true));
  EXPECT_TRUE(latex_guard(chemistry_bond_commands("\\ce{H#C}", true), true));
}

TEST(MathSymbolCommands, CharactersOfTheWritersTableBecomeTheirCommands) {
  EXPECT_EQ(math_symbol_commands("\xCE\xB1 + \xCE\xB2 = \xCE\xB3"), "\\alpha + \\beta = \\gamma");
  EXPECT_EQ(math_symbol_commands("x \xE2\x89\xA4 5, 2\xC3\x97" "3, v \xE2\x86\x92 c"), "x \\le 5, 2\\times3, v \\to c");
  // A control word never runs on into a letter, before or after.
  EXPECT_EQ(math_symbol_commands("\xCE\xB1x \\cdot\xCE\x91"), "\\alpha x \\cdot A");
  EXPECT_EQ(math_symbol_commands("\xE2\x84\x9D^n"), "\\mathbb{R}^n");
  // A backslash keeps the character after it; one the table does not hold stays.
  EXPECT_EQ(math_symbol_commands("a\\\xCE\xB1"), "a\\\xCE\xB1");
  EXPECT_EQ(math_symbol_commands("\xD0\xB4 \xF0\x9F\x98\x80"), "\xD0\xB4 \xF0\x9F\x98\x80");
  EXPECT_FALSE(latex_guard(math_symbol_commands("a\\\xCE\xB1"), false));
  EXPECT_FALSE(latex_guard(math_symbol_commands("\xD0\xB4"), false));
  EXPECT_TRUE(latex_guard(math_symbol_commands("\xCE\xB1 + \xCE\xB2 \xE2\x89\xA4 \xE2\x88\x9E, x^\xCE\xB1"), false));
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
