#include "notebook/latex/blocks.h"
#include "notebook/latex/guard.h"
#include "notebook/latex/highlight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::notebook::latex {
namespace {

TEST(MarkdownBlocksToLatex, Table) {
  struct Case {
    std::string input, output;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"one\ntwo\n\nthree", "one\ntwo\n\nthree"},
      // A typed "\end{...}" cannot close the block: its backslash and braces are glyphs.
      {"```\ncode \\end{verbatim} \\end{alltt}\nmore", "\\begin{alltt}\ncode \\textbackslash{}end\\{verbatim\\} \\textbackslash{}end\\{alltt\\}\nmore\n\\end{alltt}"},
      {"```py\nx = '\xF0\x9F\x98\x80'\n```\nafter", "\\begin{alltt}\nx = 'U+1F600'\n\\end{alltt}\n\nafter"},
      // Tabs to the next stop of eight columns; a control character as its code point.
      {"```\n\tx\ty\nab\tc \x01\n```", "\\begin{alltt}\n        x       y\nab      c U+0001\n\\end{alltt}"},
      // A line wider than the text goes on after an arrow; a space before the wrap is kept.
      {"```\n" + std::string(63, 'a') + " bcd\n```",
       "\\begin{alltt}\n" + std::string(63, 'a') + " {}\n{\\color{gray}\\ensuremath{\\hookrightarrow}}bcd\n\\end{alltt}"},
      {"$$\n  a + b\n$$ kept", "\\[\na + b\n\\]\n\nkept"},
      {"$$x$$ then text", "\\[\nx\n\\]\n\nthen text"},
      {"$$\n$$", "\\[\n\\]"},
      // A blank line would end the paragraph inside the math.
      {"$$\na\n\n\nb\n$$", "\\[\na\nb\n\\]"},
      {"$$\\begin{align*}a&=b\\end{align*}$$", "\\begin{align*}a&=b\\end{align*}"},
      {"$$\\begin{align*}a%b\\end{align*}$$", "\\par\\noindent\\texttt{\\textbackslash{}begin\\{align*\\allowbreak{}\\}a\\%b\\allowbreak{}\\textbackslash{}end\\{align*\\allowbreak{}\\}}\\par"},
      {"\\[ 50% \\]", "\\par\\noindent\\texttt{\\$\\$50\\%\\$\\$}\\par"},
      {"$$\\begin{aligned}x\\end{aligned}\\begin{align}y\\end{align}$$",
       "\\par\\noindent\\texttt{\\$\\$\\textbackslash{}begin\\{aligned\\allowbreak{}\\}x\\textbackslash{}end\\{aligned\\}\\allowbreak{}\\textbackslash{}"
       "begin\\{align\\}\\allowbreak{}y\\textbackslash{}end\\{align\\}\\allowbreak{}\\$\\$}\\par"},
      {"## Title ##", "\\subsection*{Title}"},
      {"# C#", "\\section*{C\\#}"},
      {"####### seven", "\\#\\#\\#\\#\\#\\#\\# seven"},
      {"#tag", "\\#tag"},
      {"***\n\n- - -\n\n___\n\n--", "\\par\\noindent\\rule{\\linewidth}{0.4pt}\\par\n\n\\par\\noindent\\rule{\\linewidth}{0.4pt}\\par\n\n"
                                   "\\par\\noindent\\rule{\\linewidth}{0.4pt}\\par\n\n--"},
      {"| a | b | c |\n|---|:-:|--|\n| 1 |\n| [x] | 2 \\| 3 |",
       "\\begin{center}\n\\begin{tabular}{lll}\n\\hline\na & b & c \\\\\n\\hline\n1 &  &  \\\\\n{}[x] & 2 \\ensuremath{|} 3 &  \\\\\n"
       "\\hline\n\\end{tabular}\n\\end{center}"},
      // A cell is one line of the table: display math is set inline, a row break of a formula
      // or call's own (it would end the table's row) and a display-only formula are source.
      {"| a | b |\n|---|---|\n| $$x^2$$ | \\[\\begin{align}a&=b\\\\c&=d\\end{align}\\] |",
       "\\begin{center}\n\\begin{tabular}{ll}\n\\hline\na & b \\\\\n\\hline\n$\\displaystyle x^2$ & "
       "$\\displaystyle \\begin{aligned}a&=b\\\\c&=d\\end{aligned}$ \\\\\n\\hline\n\\end{tabular}\n\\end{center}"},
      {"| a | b |\n|---|---|\n| $a \\\\ b$ | $$x \\tag{1}$$ |",
       "\\begin{center}\n\\begin{tabular}{ll}\n\\hline\na & b \\\\\n\\hline\n"
       "\\cvtt{\\$a \\textbackslash{}\\textbackslash{} b\\$} & \\cvtt{\\$\\$x \\textbackslash{}tag\\{1\\}\\$\\$} \\\\\n"
       "\\hline\n\\end{tabular}\n\\end{center}"},
      {"| a |\n|---|\n| $\\begin{matrix}1\\\\2\\end{matrix}$ [$$y$$](https://a.org) |",
       "\\begin{center}\n\\begin{tabular}{l}\n\\hline\na \\\\\n\\hline\n$\\begin{matrix}1\\\\2\\end{matrix}$ "
       "\\href{https://a.org}{$\\displaystyle y$} \\\\\n\\hline\n\\end{tabular}\n\\end{center}"},
      {"| not a table", "\\ensuremath{|} not a table"},
      {"> - item\n> ```\n> code\n> ```", "\\begin{quote}\n\\begin{itemize}\n\\item item\n\\end{itemize}\n\n\\begin{alltt}\ncode\n\\end{alltt}\n\\end{quote}"},
      {"- a\n  - b\n- c", "\\begin{itemize}\n\\item a\n\\begin{itemize}\n\\item b\n\\end{itemize}\n\\item c\n\\end{itemize}"},
      {"3. x\n4. y", "\\begin{enumerate}\n\\setcounter{enumi}{2}\n\\item x\n\\item y\n\\end{enumerate}"},
      {"-x", "-x"},
      {"- a\n\n- b", "\\begin{itemize}\n\\item a\n\\item b\n\\end{itemize}"},
      {"- a\n  more text", "\\begin{itemize}\n\\item a\nmore text\n\\end{itemize}"},
      {"- [x] done\n- [ ] open", "\\begin{itemize}\n\\item {}[x] done\n\\item {}[ ] open\n\\end{itemize}"},
      {"*open\nclose*", "*open\nclose*"},
      {"a\r\nb\r\n", "a\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_blocks_to_latex(c.input), c.output) << c.input;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MarkdownBlocksToLatex, ATableTallerThanABoxIsALongtableOfFixedColumns) {
  std::string table = "| k | v |\n|---|---|\n";
  for (int row = 1; row <= 30; ++row) table += "| " + std::to_string(row) + " | x |\n";
  const std::string latex = markdown_blocks_to_latex(table);
  EXPECT_TRUE(latex.starts_with("\\begin{longtable}{p{0.05\\linewidth}p{0.05\\linewidth}}\n\\hline\nk & v \\\\\n\\hline\n\\endhead\n1 & x"))
      << latex;
  EXPECT_TRUE(latex.ends_with("30 & x \\\\\n\\hline\n\\end{longtable}")) << latex;
  // A short one stays a tabular, its short columns "l".
  EXPECT_TRUE(markdown_blocks_to_latex("| k | v |\n|---|---|\n| 1 | x |").starts_with("\\begin{center}\n\\begin{tabular}{ll}"));
}

TEST(MarkdownBlocksToLatex, ListsPastLatexLevelsAreFlattened) {
  std::string list;
  for (int level = 0; level < 8; ++level) list += std::string(2 * level, ' ') + "- level " + std::to_string(level) + "\n";
  const std::string latex = markdown_blocks_to_latex(list);
  EXPECT_EQ(count_of(latex, "\\begin{itemize}"), 4u);
  EXPECT_EQ(count_of(latex, "\\end{itemize}"), 4u);
  EXPECT_EQ(count_of(latex, "\\item level"), 8u);

  // Quotes and lists share six levels.
  const std::string quoted = markdown_blocks_to_latex("> > > > - a\n>>>>   - b\n>>>>     - c\n>>>>       - d");
  EXPECT_EQ(count_of(quoted, "\\begin{quote}") + count_of(quoted, "\\begin{itemize}"), 6u);
  EXPECT_EQ(count_of(quoted, "\\item "), 4u);
  const std::string deep_quotes = markdown_blocks_to_latex(std::string(10, '>') + " deep");
  EXPECT_EQ(count_of(deep_quotes, "\\begin{quote}"), 6u);
  EXPECT_NE(deep_quotes.find("deep"), std::string::npos);
}

TEST(MarkdownBlocksToLatex, QuotesPastTheDepthBoundAreEscapedText) {
  const std::string latex = markdown_blocks_to_latex(std::string(100000, '>') + " x");
  EXPECT_EQ(count_of(latex, "\\begin{quote}"), 6u);
  EXPECT_NE(latex.find("\\ensuremath{>}"), std::string::npos);
  EXPECT_TRUE(latex.find("x") != std::string::npos);
}

// A header of many columns over many short lines would be millions of cells (each row is given
// the header's count): past the bound the table is its text, every line of it.
TEST(MarkdownBlocksToLatex, ATableThatWouldPassTheCellBoundIsItsText) {
  std::string header = "|", delimiter = "|";
  for (int c = 0; c < 100; ++c) {
    header += " h" + std::to_string(c) + " |";
    delimiter += "---|";
  }
  std::string wide = header + "\n" + delimiter + "\n";
  for (int row = 0; row < 3000; ++row) wide += "x" + std::to_string(row) + "\n";
  const std::string latex = markdown_blocks_to_latex(wide + "\nafter");
  EXPECT_EQ(latex.find("\\begin{longtable}"), std::string::npos);
  EXPECT_EQ(latex.find("\\begin{tabular}"), std::string::npos);
  for (std::string_view kept : {"h99", "---", "x0", "x2999", "after"}) EXPECT_NE(latex.find(kept), std::string::npos) << kept;
  // Within the bound it is a table; a NUL moves no position of what follows it.
  EXPECT_NE(markdown_blocks_to_latex(header + "\n" + delimiter + "\n| a |\n").find("\\begin{tabular}"), std::string::npos);
  EXPECT_EQ(markdown_blocks_to_latex(std::string("a\0b\n\n> c", 8)), "a\\cvtt{U+0000}b\n\n\\begin{quote}\nc\n\\end{quote}");
}

TEST(SplitMarkdownTableRow, Table) {
  EXPECT_EQ(split_markdown_table_row("| a | b |"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_markdown_table_row("|| a \\| b | \\x |"), (std::vector<std::string>{"a | b", "\\x"}));
  EXPECT_EQ(split_markdown_table_row("|||"), (std::vector<std::string>{""}));
}

ExportItem tutor(std::string text) { return {ExportItemKind::tutor, std::move(text), "m", 0}; }

TEST(RenderHighlightedLatex, Table) {
  struct Case {
    std::string text;
    std::vector<HighlightSpan> spans;
    std::string output;
  };
  using enum HighlightColor;
  const std::vector<Case> cases = {
      {"A plain sentence.", {{2, 7, key}}, "A {\\sethlcolor{cvhlkey}\\hl{plain}} sentence."},
      {"so $a^2+b^2$ holds", {{5, 7, exam}}, "so {\\sethlcolor{cvhlexam}\\hl{\\mbox{$a^2+b^2$}}} holds"},
      {"a **bold** b", {{4, 6, confusing}}, "a {\\sethlcolor{cvhlconfusing}\\hl{\\textbf{bold}}} b"},
      {"- one\n- two", {{2, 11, key}},
       "\\begin{itemize}\n\\item {\\sethlcolor{cvhlkey}\\hl{one}}\n\\item {\\sethlcolor{cvhlkey}\\hl{two}}\n\\end{itemize}"},
      {"no highlights", {}, "no highlights"},
      // Private-use characters the learner typed print as their code points; the noncharacters
      // the highlights are marked with, typed, are replaced, and no highlight comes of them.
      {"x \xEE\x80\x82y\xEE\x80\x80 \xEE\x80\x80z \xEE\x80\x81w", {},
       "x \\cvtt{U+E002}y\\cvtt{U+E000} \\cvtt{U+E000}z \\cvtt{U+E001}w"},
      {"x \xEF\xB7\x92y\xEF\xB7\x90 z", {{0, 1, key}}, "{\\sethlcolor{cvhlkey}\\hl{x}} \\cvtt{U+FFFD}y\\cvtt{U+FFFD} z"},
      // A highlighted link's text and a long formula break at the line's end: the text in \hl
      // inside \href, the formula beside the highlight as written.
      {"[a b](https://x.org/a%20b)", {{0, 26, key}}, "\\href{https://x.org/a\\%20b}{{\\sethlcolor{cvhlkey}\\hl{a b}}}"},
      {"$" + std::string(70, 'x') + "$", {{0, 72, key}}, "$" + std::string(70, 'x') + "$"},
      // What soul would take apart stands beside \hl: a formula with a control sequence in a box
      // of the highlight's colour, a display as written, a text command split around them.
      {"so $\\begin{pmatrix}1\\\\2\\end{pmatrix}$ holds", {{3, 34, exam}},
       "so {\\setlength{\\fboxsep}{0pt}\\colorbox{cvhlexam}{$\\begin{pmatrix}1\\\\2\\end{pmatrix}$}} holds"},
      {"a $$x \\tag{1}$$ b", {{0, 17, key}}, "{\\sethlcolor{cvhlkey}\\hl{a }}\\[x \\tag{1}\\]{\\sethlcolor{cvhlkey}\\hl{ b}}"},
      {"**b $\\frac12$ c**", {{0, 18, confusing}},
       "\\textbf{{\\sethlcolor{cvhlconfusing}\\hl{b }}{\\setlength{\\fboxsep}{0pt}\\colorbox{cvhlconfusing}{$\\frac12$}}"
       "{\\sethlcolor{cvhlconfusing}\\hl{ c}}}"},
      {"see \\SI{3}{\\kilo\\meter} and \\ce{H2O}", {{0, 36, key}},
       "{\\sethlcolor{cvhlkey}\\hl{see }}{\\setlength{\\fboxsep}{0pt}\\colorbox{cvhlkey}{\\SI{3}{\\kilo\\meter}}}"
       "{\\sethlcolor{cvhlkey}\\hl{ and }}{\\setlength{\\fboxsep}{0pt}\\colorbox{cvhlkey}{\\ce{H2O}}}"},
      // The text fonts' braces are math, which soul's trial typesetting breaks apart.
      {"typed {}}{}a here", {{0, 17, key}}, "{\\sethlcolor{cvhlkey}\\hl{typed \\mbox{\\{}\\mbox{\\}}\\mbox{\\}}\\mbox{\\{}\\mbox{\\}}a here}}"},
  };
  for (const Case& c : cases) {
    std::unordered_map<std::string, std::vector<HighlightSpan>> spans;
    if (!c.spans.empty()) spans["m"] = c.spans;
    EXPECT_EQ(render_highlighted_latex(spans, tutor(c.text), c.text), c.output) << c.text;
  }
  // Practice thinking has no message id: never highlighted.
  std::unordered_map<std::string, std::vector<HighlightSpan>> spans{{"m", {{0, 3, key}}}};
  EXPECT_EQ(render_highlighted_latex(spans, {ExportItemKind::learner, "abc", std::nullopt, 0}, "abc"), "abc");
}

TEST(RenderHighlightedLatex, SoulsWorkDrawsFromTheBudget) {
  using enum HighlightColor;
  const std::string text = "A plain sentence of some words.";
  const std::unordered_map<std::string, std::vector<HighlightSpan>> spans{{"m", {{0, 7, key}, {8, 31, exam}}}};
  LatexBudget ample;
  EXPECT_EQ(render_highlighted_latex(spans, tutor(text), text, &ample),
            "{\\sethlcolor{cvhlkey}\\hl{A plain}} {\\sethlcolor{cvhlexam}\\hl{sentence of some words.}}");
  EXPECT_LT(ample.left(), LatexBudget::kDocumentWork - 30 * 5);
  // Room for the first piece only: the second is written without its highlight.
  LatexBudget scant(7 * 20);
  EXPECT_EQ(render_highlighted_latex(spans, tutor(text), text, &scant), "{\\sethlcolor{cvhlkey}\\hl{A plain}} sentence of some words.");
}

TEST(ProtectForHighlight, Table) {
  struct Case {
    std::string input, output;
  };
  const std::vector<Case> cases = {
      {"$$x$$ \\[y\\] \\(z\\)", "\\mbox{$\\displaystyle x$} \\mbox{$\\displaystyle y$} \\mbox{$z$}"},
      {"$a\\$b$ $open", "\\mbox{$a\\$b$} $open"},
      {"\\textbf{a \\frac{1}{2}}", "\\textbf{a \\mbox{\\frac{1}{2}}}"},
      {"\\emph*{x}[y]", "\\mbox{\\emph*{x}[y]}"},
      {"\\% {g} {open \\", "\\% \\mbox{{g}} {open \\"},
  };
  for (const Case& c : cases) EXPECT_EQ(protect_for_highlight(c.input), c.output) << c.input;
}

}  // namespace
}  // namespace corvanel::notebook::latex
