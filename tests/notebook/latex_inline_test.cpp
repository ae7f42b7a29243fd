#include "notebook/latex/inline.h"

#include "support/files.h"
#include "support/patterns.h"
#include "support/skip_unless_ci.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
  // An escaped backslash is one backslash of text.
  EXPECT_EQ(paragraphs.back(), "double\\textbackslash{} \\\\\nend");

  // After a hard break a leading "[" would be read as the break's optional argument.
  lines = {"- [x] done  ", "[note"};
  latex_paragraph_lines(lines, paragraphs);
  EXPECT_EQ(paragraphs.back(), "- [x] done \\\\\n{}[note");

  lines.clear();
  latex_paragraph_lines(lines, paragraphs);
  EXPECT_EQ(paragraphs.size(), 5u);
}

TEST(LatexEscapeText, FixedRules) {
  struct Case {
    std::string input, output;
  };
  const std::vector<Case> cases = {
      {"#$%&_{}", "\\#\\$\\%\\&\\_\\{\\}"},
      // The text fonts set \textasciicircum and \textasciitilde as accents over nothing (ˆ ˜).
      {"\\^~", "\\textbackslash{}\\cvtt{\\textasciicircum{}\\textasciitilde{}}"},
      {"a<b>c|d", "a\\ensuremath{<}b\\ensuremath{>}c\\ensuremath{|}d"},
      {"10\u00A0°C, Å, \u212B, \u2212", "10~\\textdegree{}C, \\AA{}, \\AA{}, \\ensuremath{-}"},
      {"café ± “q” – … € •", "café ± “q” – … € •"},
      {"α×÷", "\\ensuremath{\\alpha}\\ensuremath{\\times}\\ensuremath{\\div}"},
      // The T1 fonts set the first five; pdfLaTeX cannot set the long s: its code point stands in.
      {"ðþąđŋſ", "ðþąđŋ\\cvtt{U+017F}"},
      {"д 漢 😀  \x01", "\\cvtt{U+0434} \\cvtt{U+6F22} \\cvtt{U+1F600} \\cvtt{U+0085} \\cvtt{U+0001}"},
      {"«»", "«»"},
      // A word too long for a line gets places to break: at punctuation, before a backslash, and
      // every sixteen characters; a shorter one none.
      {"C:\\Users\\someone\\Documents\\x.txt", "C:\\textbackslash{}Users\\allowbreak{}\\textbackslash{}someone\\allowbreak{}"
       "\\textbackslash{}Documents\\allowbreak{}\\textbackslash{}x.txt"},
      {std::string(40, 'a'), std::string(16, 'a') + "\\allowbreak{}" + std::string(16, 'a') + "\\allowbreak{}" + std::string(8, 'a')},
      {"internationalization_of_x", "internationaliza\\allowbreak{}tion\\_\\allowbreak{}of\\_x"},
      {"antidisestablishmentarianism", "antidisestablish\\allowbreak{}mentarianism"},
      {"short_name(x)", "short\\_name(x)"},
      {"a​b", "ab"},  // zero-width: nothing to set
      {"Α", "A"},      // Greek capital alpha looks like A
      {"say \"hi\"", "say \\cvtt{\"}hi\\cvtt{\"}"},  // OT1 has the straight quote in typewriter type only
      // Private-use characters a learner typed print as their code points, and so do the
      // noncharacters the highlight writer marks with, outside it.
      {"\uE001x\uE000 \uE005", "\\cvtt{U+E001}x\\cvtt{U+E000} \\cvtt{U+E005}"},
      {"\uFDD1x\uFDD0", "\\cvtt{U+FDD1}x\\cvtt{U+FDD0}"},
      // A word is as wide as it is written: five code points are thirty characters.
      {"\u0434\u0434\u0434\u0434\u0434",
       "\\cvtt{U+0434}\\cvtt{U+0434}\\cvtt{U+0434}\\allowbreak{}\\cvtt{U+0434}\\cvtt{U+0434}"},
      {"\u0434\u0434\u0434\u0434", "\\cvtt{U+0434}\\cvtt{U+0434}\\cvtt{U+0434}\\cvtt{U+0434}"},
  };
  for (const Case& c : cases) EXPECT_EQ(latex_escape_text(c.input), c.output) << c.input;
}

TEST(FormulaTextAsTyped, TextArgumentsPrintWhatWasTyped) {
  struct Case {
    std::string input, output;
  };
  const std::vector<Case> cases = {
      {"\\text{x < y and |x| > 0}", "\\text{x \\textless{} y and \\textbar{}x\\textbar{} \\textgreater{} 0}"},
      {"\\text{\"q\"}", "\\text{\\texttt{\"}q\\texttt{\"}}"},
      {"\\textit{<} \\textsf{>} \\hbox{|} \\fbox{\"} \\tag{a<b}",
       "\\textit{\\textless{}} \\textsf{\\textgreater{}} \\hbox{\\textbar{}} \\fbox{\\texttt{\"}} \\tag{a\\textless{}b}"},
      {"\\tag*{|}", "\\tag*{\\textbar{}}"},
      {"\\text x \\text$y$ \\text\\alpha", "\\text x \\text$y$ \\text\\alpha"},
      // Math stays math: around the text, inside it between dollars, in a delimiter or a spec.
      {"a < b, |x| > \\text{if $x>0$ then {|y|}}", "a < b, |x| > \\text{if $x>0$ then {\\textbar{}y\\textbar{}}}"},
      {"\\left< x \\right| \\begin{array}{c|c}a&b\\end{array}", "\\left< x \\right| \\begin{array}{c|c}a&b\\end{array}"},
      {"\\frac{\\text{<}}{2} \\sqrt[\\text{>}]{x} \\text<", "\\frac{\\text{\\textless{}}}{2} \\sqrt[\\text{\\textgreater{}}]{x} \\text{\\textless{}}"},
      {"\\colorbox{red}{a|b} \\textcolor{red}{|}", "\\colorbox{red}{a\\textbar{}b} \\textcolor{red}{|}"},
      // Typewriter type has these characters.
      {"\\texttt{<\"|>} \\text{\\texttt{\\text{<}}}", "\\texttt{<\"|>} \\text{\\texttt{\\text{<}}}"},
      {"\\ce{A <=> B} \\text{\\{<\\}}", "\\ce{A <=> B} \\text{\\{\\textless{}\\}}"},
      // Math sets '"' from the roman font whatever its font, as a closing quote.
      {"\\mathrm{\"} + x^\" \\bar\"",
       "\\mathrm{{\\text{\\texttt{\"}}}} + x^{\\text{\\texttt{\"}}} \\bar{\\text{\\texttt{\"}}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(formula_text_as_typed(c.input), c.output) << c.input;
}

TEST(HoldsRowBreak, OnlyRowBreaksOutsideEveryEnvironment) {
  for (const char* breaks : {"a \\\\ b", "\\frac{a\\\\b}{c}", "\\text{a\\\\b}", "\\begin{matrix}a\\end{matrix}\\\\"}) {
    EXPECT_TRUE(holds_row_break(breaks)) << breaks;
  }
  for (const char* keeps : {"\\begin{pmatrix}a\\\\b\\end{pmatrix}", "\\sum_{\\substack{i\\\\j}} x", "a \\, b \\{c\\}",
                            "\\begin{cases}\\begin{matrix}a\\\\b\\end{matrix}\\\\c\\end{cases}"}) {
    EXPECT_FALSE(holds_row_break(keeps)) << keeps;
  }
}

TEST(CollapseWhitespace, Table) {
  EXPECT_EQ(collapse_whitespace("  a\n\t b \u3000c\u00A0 "), "a b c");
  EXPECT_EQ(collapse_whitespace(" \n\t "), "");
}

TEST(InlineMarkdownToLatex, Table) {
  struct Case {
    std::string input, output;
  };
  const std::vector<Case> cases = {
      {"50% & #1 C:\\path", "50\\% \\& \\#1 C:\\textbackslash{}path"},
      {"$x^2$ and $$y$$", "$x^2$ and \\[y\\]"},
      {"costs $5 and $10", "costs $5 and $10"},  // two amounts read as one formula
      {"costs $ 5 and 7 $8", "costs \\$ 5 and 7 \\$8"},  // a "$" before a space opens nothing
      {"$$", "\\$\\$"},
      {"$$ $$", "\\[\\]"},  // content " ": allowed, trimmed to nothing
      {"\\(\\) and \\[\\]", "\\(\\) and \\[\\]"},
      {"$a % b$", "\\cvtt{\\$a \\% b\\$}"},
      {"$a^^b$", "\\cvtt{\\$a\\cvtt{\\textasciicircum{}\\textasciicircum{}}b\\$}"},
      {"$\\begin{align}a&=b\\end{align}$", "$\\begin{aligned}a&=b\\end{aligned}$"},
      {"$$\\begin{equation}E=mc^2\\end{equation}$$", "\\[E=mc^2\\]"},
      {"$\\begin{align*}a\\end{align}$", "\\cvtt{\\$\\textbackslash{}begin\\{align*\\allowbreak{}\\}a\\textbackslash{}end\\{align\\}\\allowbreak{}\\$}"},
      // A display environment left inside math stops amsmath: refused.
      {"$\\begin{aligned}\\begin{align}a\\end{align}\\end{aligned}$",
       "\\cvtt{\\$\\textbackslash{}begin\\{aligned\\}\\allowbreak{}\\textbackslash{}begin\\{align\\}\\allowbreak{}a\\textbackslash{}end\\{align\\}\\allowbreak{}"
       "\\textbackslash{}end\\{aligned\\}\\allowbreak{}\\$}"},
      {"$\\begin{split}a\\end{split}$", "\\cvtt{\\$\\textbackslash{}begin\\{split\\}\\allowbreak{}a\\textbackslash{}end\\{split\\}\\allowbreak{}\\$}"},
      {"$$\\begin{split}a\\end{split}$$", "\\[\\begin{split}a\\end{split}\\]"},
      {"$\\Reals$", "\\cvtt{\\$\\textbackslash{}Reals\\$}"},
      {"$\\tag{1}$", "\\cvtt{\\$\\textbackslash{}tag\\{1\\}\\$}"},
      {"\\ce{H2O} and \\SI{3}{\\meter}", "\\ce{H2O} and \\SI{3}{\\meter}"},
      {"\\meter", "\\textbackslash{}meter"},
      {"\\ce{a % b}", "\\cvtt{\\textbackslash{}ce\\{a \\% b\\}}"},
      {"\\pu{3 kJ}", "\\textbackslash{}pu\\{3 kJ\\}"},
      {"\\SI{3}", "\\textbackslash{}SI\\{3\\}"},
      {"\\SI {3}{m}", "\\textbackslash{}SI \\{3\\}\\{m\\}"},
      {"\\* and \\", "* and \\textbackslash{}"},
      {"\\[ open", "[ open"},
      {"snake_case_name", "snake\\_case\\_name"},
      // Intraword "__" is no strong run (as Markdown reads it).
      {"_word_ and __strong__ in__side__", "\\emph{word} and \\textbf{strong} in\\_\\_side\\_\\_"},
      {"* not * and *x *", "* not * and *x *"},
      // A "*" inside a formula closes no emphasis around it.
      {"*see $a*b$ and $$c*d$$ here* now", "\\emph{see $a*b$ and \\[c*d\\] here} now"},
      {"*only $a*b$ open", "*only $a*b$ open"},
      {"~~gone~~ text", "gone text"},
      {"`` a ` b `` and `x`", "\\cvtt{a \\textasciigrave{} b} and \\cvtt{x}"},
      {"`unclosed", "`unclosed"},
      // A span closes at a run of exactly its opener's length; a run that closes nothing is text.
      {"`a``b`", "\\cvtt{a\\textasciigrave{}\\textasciigrave{}b}"},
      {"```a`` b", "```a`` b"},
      // Code prints as typed: no ligature of the typewriter font, straight quotes.
      {"`git commit --amend` and --", "\\cvtt{git commit -{}-amend} and --"},
      {"`a,,b 'x' ---`", "\\cvtt{a,{},b \\textquotesingle{}x\\textquotesingle{} -{}-{}-}"},
      {"`\u0133\u0132`", "\\cvtt{ijIJ}"},
      {"$a -- b % c$", "\\cvtt{\\$a -{}- b \\% c\\$}"},
      // Balanced parentheses stay in the address; an unbalanced one ends it.
      {"[e](https://en.wikipedia.org/wiki/Entropy_(information_theory)) x",
       "\\href{https://en.wikipedia.org/wiki/Entropy_(information_theory)}{e} x"},
      {"![p](https://a.org/(1)/(2).png)", "\\emph{Figure:} \\href{https://a.org/(1)/(2).png}{p}"},
      {"[a](https://a.org/(x) y", "\\href{https://a.org/(x}{a} y"},
      {"[site](https://a.org/x%20y \"Title\")", "\\href{https://a.org/x\\%20y}{site}"},
      {"[empty]() text", "[empty]() text"},
      {"![](https://a.org/i.png)", "\\emph{Figure:} \\href{https://a.org/i.png}{image}"},
      {"<https://a.org/~x> <https://a b>", "\\url{https://a.org/~x} \\ensuremath{<}https://a b\\ensuremath{>}"},
      {"[d\u00e9j\u00e0](https://a.org/d\u00e9j\u00e0)", "\\href{https://a.org/d\\%C3\\%A9j\\%C3\\%A0}{d\u00e9j\u00e0}"},
      {"**bold *and em***", "\\textbf{bold *and em}*"},
      // An empty equation leaves no "$$", which would open display math.
      {"$\\begin{equation}\\end{equation}$", "\\cvtt{\\$\\textbackslash{}begin\\{equation\\allowbreak{}\\}\\textbackslash{}end\\{equation\\}\\allowbreak{}\\$}"},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_markdown_to_latex(c.input), c.output) << c.input;
}

TEST(InlineMarkdownToLatex, NestingPastTheBoundIsEscapedText) {
  std::string nested;
  for (int i = 0; i < 200; ++i) nested += "[";
  nested += "x";
  for (int i = 0; i < 200; ++i) nested += "](u)";
  const std::string latex = inline_markdown_to_latex(nested);
  std::size_t links = 0;
  for (std::size_t at = latex.find("\\href"); at != std::string::npos; at = latex.find("\\href", at + 1)) ++links;
  EXPECT_EQ(links, static_cast<std::size_t>(kMaxInlineDepth));
  // Escaped as one long word, with places to break.
  EXPECT_NE(latex.find("]\\allowbreak{}(u)"), std::string::npos) << latex.substr(latex.size() - 200);
}

TEST(InlineMarkdownToLatex, LinksPastTheTargetBoundAreWrittenAsText) {
  // \\url and \\href read their target as one token that no line break may split.
  const std::string address = "https://a.org/" + std::string(3000, 'x');
  std::string written = inline_markdown_to_latex("<" + address + ">");
  // With places to break at the line's end.
  for (std::size_t at = written.find("\\allowbreak{}"); at != std::string::npos; at = written.find("\\allowbreak{}")) written.erase(at, 13);
  EXPECT_EQ(written, address);
  EXPECT_EQ(inline_markdown_to_latex("[the *site*](" + address + ")"), "the \\emph{site}");
  EXPECT_EQ(inline_markdown_to_latex("![](" + address + ")"), "\\emph{Figure:} image");
  const std::string fits = "https://a.org/" + std::string(2000, 'x');
  EXPECT_EQ(inline_markdown_to_latex("<" + fits + ">"), "\\url{" + fits + "}");
}

TEST(MathEnvToLatex, Table) {
  struct Case {
    std::string input, output;
  };
  const std::vector<Case> cases = {
      {" \\begin{gather*}a\\\\b\\end{gather*} ", "\\begin{gathered}a\\\\b\\end{gathered}"},
      {"\\begin{alignat}{2}a&b\\end{alignat}", "\\begin{alignedat}{2}a&b\\end{alignedat}"},
      {"\\begin{equation*} x \\end{equation*}", "x"},
      {"\\begin{cases}a\\end{cases}", "\\begin{cases}a\\end{cases}"},
      {"\\begin{align}a\\end{gather}", "\\begin{align}a\\end{gather}"},
      {"x + y", "x + y"},
  };
  for (const Case& c : cases) EXPECT_EQ(math_env_to_latex(c.input), c.output) << c.input;
}

TEST(LatexUrlEscape, Table) {
  EXPECT_EQ(latex_url_escape("a b$\\^{}#%_&~\xC3\xA9"), "a\\%20b\\%24\\%5C\\%5E\\%7B\\%7D\\#\\%_&~\\%C3\\%A9");
}

TEST(ParseInlineLink, Table) {
  const std::u32string text = U"x [a [b] \\] c](t u) [no](";
  const auto link = parse_inline_link(text, 2);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->text, U"a [b] \\] c");
  EXPECT_EQ(link->target, U"t");
  EXPECT_EQ(link->end, 19u);
  EXPECT_FALSE(parse_inline_link(text, 20).has_value());
  EXPECT_FALSE(parse_inline_link(text, 0).has_value());
}

// The runs a converter set as emphasis or strong: "<em>x</em>" and "<strong>x</strong>" of
// cmark-gfm's HTML, "\emph{x}" and "\textbf{x}" of ours, each as "em:x" or "strong:x".
std::vector<std::string> emphasis_runs(const std::string& marked, const std::string& pattern) {
  std::vector<std::string> runs;
  for (const auto& found : corvanel::testing::search_all(marked, pattern)) {
    const std::string& kind = found[1];
    // Ours escape "_" for LaTeX.
    const std::string run = corvanel::testing::replace_all(found[2], "\\\\_", "_");
    runs.push_back((kind == "em" || kind == "emph" ? "em:" : "strong:") + run);
  }
  return runs;
}

TEST(InlineMarkdownToLatex, EmphasisIsReadAsTheChatsMarkdownRendererReadsIt) {
  if (std::system("command -v cmark-gfm > /dev/null 2>&1") != 0) CORVANEL_SKIP_UNLESS_CI("cmark-gfm is not installed (scripts/deps installs it)");
  // Flanking: word boundaries, intraword "_", a delimiter before white space, one that closes
  // nothing.
  const std::vector<std::string> texts = {
      "The variable my_value holds snake_case names", "see _this_ and *that* here", "2 * 3 * 4 is 24",
      "*a * b*", "a * b*", "foo__bar__ baz", "the __init__ method", "*foo*bar and _foo_bar", "x_1 and x_2 too",
      "**bold** and __also__", "a ** b ** c", "_under_score_ word",
  };
  corvanel::testing::TempDir dir;
  for (const std::string& text : texts) {
    corvanel::testing::write_file(dir.path() / "in.md", text);
    const std::string command = "cmark-gfm '" + (dir.path() / "in.md").string() + "' > '" + (dir.path() / "out.html").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto reference = emphasis_runs(corvanel::testing::read_file(dir.path() / "out.html"), "<(em|strong)>([^<]*)</(?:em|strong)>");
    const auto ours = emphasis_runs(inline_markdown_to_latex(text), "\\\\(emph|textbf)\\{([^}]*)\\}");
    EXPECT_EQ(ours, reference) << text;
  }
}

TEST(InlineMarkdownToLatex, NoEmphasisRunsIntoAFormulaOrCodeSpan) {
  // The chat renders the formula and the code span first: the "*" inside them closes nothing.
  EXPECT_EQ(inline_markdown_to_latex("*a $x*y$ b* c"), "\\emph{a $x*y$ b} c");
  EXPECT_EQ(inline_markdown_to_latex("*a `x*y` b"), "*a \\cvtt{x*y} b");
  EXPECT_EQ(inline_markdown_to_latex("**a $x**y$** c"), "\\textbf{a $x**y$} c");
}

}  // namespace
}  // namespace corvanel::notebook::latex
