/*
 * Checks the MathML to LaTeX converter by exact string, spaces included. Most tests are tables of
 * markup and expected LaTeX that run through the reader, the converter and the space collapse in
 * one helper. The later tests call the building blocks directly: symbol lookup, joining of pieces,
 * the test for a single atom, and the alignment of table rows. Those explain many results in the
 * tables, such as why a base gets braces or a command a space after it. The final test is about
 * surviving extreme nesting and not about the LaTeX produced.
 */
#include "tools/openstax/mathml/latex_symbols.h"
#include "tools/openstax/mathml/mathml.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace corvanel::tools::openstax::mathml {
namespace {

// The LaTeX of a math element written as the CNXML converter asks for it.
std::string math_latex(std::string_view markup) {
  // The converter works on the children of an element, so the wrapper lets a case list several
  // siblings, which are then read as one row. at(0) throws if the reader returned no node.
  const auto nodes = parse_xml_tree("<math>" + std::string(markup) + "</math>");
  return collapse_spaces(mathml_children_to_latex(nodes.at(0), std::nullopt));
}

struct MathCase {
  std::string markup;
  std::string latex;
};

void expect_math_cases(const std::vector<MathCase>& cases) {
  // The markup is printed on failure because the rows of a table have no names of their own.
  for (const auto& [markup, latex] : cases) EXPECT_EQ(math_latex(markup), latex) << markup;
}

TEST(MathmlToLatex, TokensAndRows) {
  // A known function name becomes its command, other words go into \operatorname, and a name with
  // a digit into \mathrm. A command is followed by a space only before a letter: "\alpha x" but
  // "\alpha\beta". The comma of "3,5" is put in braces because TeX would otherwise add the space
  // of a punctuation mark after it. A bold mstyle passes its variant to each token inside, and
  // empty tokens leave nothing behind.
  expect_math_cases({
      {"<mi>x</mi><mo>=</mo><mn>2</mn>", "x = 2"},
      {"<mi>sin</mi>", "\\sin"},
      {"<mi mathvariant=\"normal\">sin</mi>", "\\mathrm{sin}"},
      {"<mi>ab</mi>", "\\operatorname{ab}"},
      {"<mi>x1</mi>", "\\mathrm{x1}"},
      {"<mi>\xCE\xB1</mi><mi>x</mi>", "\\alpha x"},
      {"<mi>\xCE\xB1</mi><mi>\xCE\xB2</mi>", "\\alpha\\beta"},
      {"<mi mathvariant=\"bold\">x</mi><mi mathvariant=\"bold\">\xCE\xB1</mi>", "\\mathbf{x}\\boldsymbol{\\alpha}"},
      {"<mi></mi>", ""},
      {"<mn>1 000</mn>", "1\\,000"},
      {"<mn> 3,5 </mn>", "3{,}5"},
      {"<mn>\xE2\x88\x9E" "a</mn>", "\\infty a"},
      {"<mo> sin </mo>", "\\sin"},
      {"<mo>||</mo>", "\\|"},
      {"<mo>&amp;</mo>", "\\&"},
      {"<mo>\xE2\x88\x91</mo>", "\\sum"},
      {"<mi>a</mi><mo>,</mo><mi>b</mi><mo>;</mo><mi>c</mi>", "a, b; c"},
      {"<mi>a</mi><mo>\xC3\x97</mo><mi>b</mi>", "a \\times b"},
      {"<mtext>x = 5</mtext>", "\\text{x = 5}"},
      {"<mtext>   </mtext>", "\\ "},  // a control space survives the collapse
      {"<mtext></mtext>", ""},
      {"<mtext>a \xCE\xB1 b</mtext>", "\\text{a }\\alpha\\text{ b}"},
      {"<mtext mathvariant=\"bold\">50% off</mtext>", "\\textbf{50\\% off}"},
      {"<mtext>sin</mtext>", "\\sin"},
      {"<mglyph alt=\"\xCE\xB1\"/>", "\\alpha"},
      {"<mphantom><mi>x</mi></mphantom>", "\\phantom{x}"},
      {"<maction><mi>y</mi><mi>z</mi></maction>", "y"},
      {"<mstyle displaystyle=\"true\"><mi>x</mi></mstyle>", "{\\displaystyle x}"},
      {"<mstyle mathvariant=\"bold\"><mi>x</mi><mn>2</mn></mstyle>", "\\mathbf{x}\\mathbf{2}"},
      {"<mi>x</mi><none/><malignmark/>", "x"},
  });
}

TEST(MathmlToLatex, FencesInRows) {
  // Fences grow with \left and \right only when the first and last of a row are partners. In "(x)
  // + (y)" they are not, so all four stay plain, and a stretchy="false" on one of the pair keeps
  // both plain. A "{" with no partner is closed by "\right.", since TeX needs the two in pairs. In
  // mfenced the spaces among the separators are ignored and the last separator repeats: "; |" over
  // four items gives "a; b| c| d".
  expect_math_cases({
      {"<mrow><mo>(</mo><mi>a</mi><mo>+</mo><mi>b</mi><mo>)</mo></mrow>", "\\left(a + b\\right)"},
      {"<mrow><mo stretchy=\"false\">(</mo><mi>a</mi><mo>+</mo><mi>b</mi><mo>)</mo></mrow>", "(a + b)"},
      {"<mrow><mo>(</mo><mi>x</mi><mo>)</mo><mo>+</mo><mo>(</mo><mi>y</mi><mo>)</mo></mrow>", "(x) + (y)"},
      {"<mrow><mo>|</mo><mi>x</mi><mo>|</mo><mo>+</mo><mo>|</mo><mi>y</mi><mo>|</mo></mrow>", "|x| + |y|"},
      {"<mrow><mo>|</mo><mi>x</mi><mo>|</mo></mrow>", "\\left|x\\right|"},
      {"<mrow><mo>\xE2\x9F\xA8</mo><mi>x</mi><mo>\xE2\x9F\xA9</mo></mrow>", "\\left\\langle x\\right\\rangle"},
      {"<mrow><mo>{</mo><mtable><mtr><mtd><mi>x</mi></mtd></mtr></mtable></mrow>",
       "\\left\\{\\begin{array}{c}x\\end{array}\\right."},
      {"<mrow><mo>(</mo><mrow><mtable><mtr><mtd><mn>1</mn></mtd><mtd><mn>0</mn></mtd></mtr>"
       "<mtr><mtd><mn>0</mn></mtd><mtd><mn>1</mn></mtd></mtr></mtable></mrow><mo>)</mo></mrow>",
       "\\left(\\begin{matrix}1 & 0 \\\\ 0 & 1\\end{matrix}\\right)"},
      {"<mfenced><mi>a</mi><mi>b</mi></mfenced>", "\\left(a, b\\right)"},
      {"<mfenced separators=\" \"><mi>a</mi><mi>b</mi></mfenced>", "\\left(ab\\right)"},
      {"<mfenced separators=\"; |\"><mi>a</mi><mi>b</mi><mi>c</mi><mi>d</mi></mfenced>",
       "\\left(a; b| c| d\\right)"},
      {"<mfenced open=\"\" close=\"\"><mi>a</mi></mfenced>", "\\left.a\\right."},
      {"<mfenced open=\"\xE2\x9F\xA8\" close=\"\xE2\x9F\xA9\"><mi>a</mi></mfenced>", "\\left\\langle a\\right\\rangle"},
      {"<mfenced><mtable><mtr><mtd><mi>x</mi></mtd></mtr></mtable></mfenced>",
       "\\left(\\begin{matrix}x\\end{matrix}\\right)"},
  });
}

TEST(MathmlToLatex, SpacesAndSemantics) {
  expect_math_cases({
      {"<mi>a</mi><mspace/><mi>b</mi>", "a\\ b"},
      {"<mi>a</mi><mspace width=\"0.2em\"/><mi>b</mi>", "a\\,b"},
      {"<mi>a</mi><mspace width=\"1em\"/><mi>b</mi>", "a\\quad b"},
      {"<mi>a</mi><mspace width=\"2em\"/><mi>b</mi>", "a\\qquad b"},
      {"<mi>a</mi><mspace width=\"-1em\"/><mi>b</mi>", "ab"},
      {"<mi>a</mi><mspace width=\"thickmathspace\"/><mi>b</mi>", "a\\:b"},
      {"<mi>a</mi><mspace width=\"1cm\"/><mi>b</mi>", "a\\ b"},
      {"<mi>a</mi><mspace width=\"10pt\"/><mi>b</mi>", "a\\quad b"},
      {"<mi>a</mi><mspace linebreak=\"newline\"/><mi>b</mi>", "a b"},
      {"<semantics><mi>x</mi><annotation encoding=\"application/x-TeX\"> \\hat x </annotation></semantics>",
       "\\hat x"},
      {"<semantics><annotation-xml/><mi>x</mi><annotation encoding=\"MathML-Content\">y</annotation></semantics>", "x"},
  });
}

TEST(MathmlToLatex, FractionsRadicalsScripts) {
  // A base of several atoms is braced, as in "{a + b}^{2}", because TeX would otherwise raise the
  // last atom only. Missing children become empty groups, so the LaTeX stays well formed. With
  // mmultiscripts a second pair of scripts hangs on a new "{}", since two subscripts on one base
  // are an error in TeX, and scripts after mprescripts go before the base in the same way. The
  // outer munder around an underbrace turns its label into the brace's subscript.
  expect_math_cases({
      {"<msup><mi>x</mi><mn>2</mn></msup>", "x^{2}"},
      {"<msup><mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow><mn>2</mn></msup>", "{a + b}^{2}"},
      {"<msup><mi>f</mi><mo>\xE2\x80\xB2</mo></msup>", "f'"},
      {"<msub><mo>\xE2\x88\x92</mo><mi>i</mi></msub>", "{-}_{i}"},
      {"<msub><mi>x</mi></msub>", "x_{}"},
      {"<msubsup><mi>x</mi></msubsup>", "x_{}^{}"},
      {"<munderover><mo>\xE2\x88\x91</mo><mrow><mi>i</mi><mo>=</mo><mn>1</mn></mrow><mi>n</mi></munderover>",
       "\\sum_{i = 1}^{n}"},
      {"<mover><mi>x</mi><mo>^</mo></mover>", "\\hat{x}"},
      {"<mover><mrow><mi>x</mi><mi>y</mi></mrow><mo>^</mo></mover>", "\\widehat{xy}"},
      {"<mover><mi>x</mi><mn>2</mn></mover>", "\\overset{2}{x}"},
      {"<munder><munder><mi>x</mi><mo>\xE2\x8F\x9F</mo></munder><mtext>label</mtext></munder>",
       "\\underbrace{x}_{\\text{label}}"},
      {"<mmultiscripts><mi>X</mi><mi>a</mi><none/><mprescripts/><mi>b</mi><mi>c</mi></mmultiscripts>",
       "{}_{b}^{c}X_{a}"},
      {"<mmultiscripts><mi>R</mi><mi>i</mi><mi>j</mi><mi>k</mi><none/></mmultiscripts>", "R_{i}^{j}{}_{k}"},
      {"<mfrac linethickness=\"0\"><mi>n</mi><mi>k</mi></mfrac>", "\\genfrac{}{}{0pt}{}{n}{k}"},
      {"<mfrac bevelled=\"true\"><mn>1</mn><mn>2</mn></mfrac>", "{1}/{2}"},
      {"<mfrac><mn>1</mn></mfrac>", "\\frac{1}{}"},
      {"<mroot><mi>x</mi><mn>3</mn></mroot>", "\\sqrt[3]{x}"},
      {"<msqrt><mi>x</mi><mo>+</mo><mn>1</mn></msqrt>", "\\sqrt{x + 1}"},
      {"<menclose notation=\"updiagonalstrike downdiagonalstrike\"><mi>x</mi></menclose>", "\\xcancel{x}"},
      {"<menclose notation=\"left box\"><mi>x</mi></menclose>", "\\boxed{x}"},
      {"<menclose><mi>x</mi></menclose>", "x"},
  });
}

TEST(MathmlToLatex, Tables) {
  const std::string identity =
      "<mtr><mtd><mn>1</mn></mtd><mtd><mn>0</mn></mtd></mtr><mtr><mtd><mn>0</mn></mtd><mtd><mn>1</mn></mtd></mtr>";
  // A table whose second cells start with a relation becomes aligned rows, with "&" placed before
  // the relation. The last columnalign value repeats, so "left right" over three columns gives
  // "lrr", and a cell's own value beats the table's. The first cell of an mlabeledtr is its label
  // and is dropped; a row left with no content then goes as well, so only x remains of the two
  // labelled rows. An empty table gives nothing, not an empty environment.
  expect_math_cases({
      {"<mtable>" + identity + "</mtable>", "\\begin{array}{cc}1 & 0 \\\\ 0 & 1\\end{array}"},
      {"<mtable><mtr><mtd><mi>x</mi></mtd><mtd><mo>=</mo><mn>1</mn></mtd></mtr>"
       "<mtr><mtd><mi>y</mi></mtd><mtd><mo>=</mo><mn>2</mn></mtd></mtr></mtable>",
       "\\begin{aligned}x &= 1 \\\\ y &= 2\\end{aligned}"},
      {"<mtable><mtr><mtd><mo>=</mo><mn>1</mn></mtd></mtr><mtr><mtd><mi>y</mi></mtd><mtd><mo>=</mo></mtd></mtr>"
       "<mtr><mtd><mi>z</mi></mtd></mtr></mtable>",
       "\\begin{aligned}& = 1 \\\\ y &= \\\\ & z\\end{aligned}"},
      {"<mtable><mtr><mtd><mo>=</mo></mtd></mtr></mtable>", "\\begin{array}{c}=\\end{array}"},
      {"<mtable columnalign=\"left right\"><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd><mtd><mi>c</mi></mtd></mtr></mtable>",
       "\\begin{array}{lrr}a & b & c\\end{array}"},
      {"<mtable columnalign=\"left\"><mtr><mtd columnalign=\"right\"><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr></mtable>",
       "\\begin{array}{rl}a & b\\end{array}"},
      {"<mtable><mlabeledtr><mtd><mtext>(1)</mtext></mtd><mtd></mtd></mlabeledtr>"
       "<mlabeledtr><mtd><mtext>(2)</mtext></mtd><mtd><mi>x</mi></mtd></mlabeledtr></mtable>",
       "\\begin{array}{c}x\\end{array}"},
      {"<mtable><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable>",
       "\\begin{array}{c}a \\\\ b\\end{array}"},
      {"<mtable></mtable>", ""},
      {"<mrow><mo>(</mo><mtable></mtable><mo>)</mo></mrow>", "\\left(\\right)"},
  });
}

TEST(LatexSymbols, LookupsAndEscapes) {
  // An empty string and no value differ here: U+2061 is known but invisible and so writes nothing,
  // while for 'a' there is no entry and the caller keeps the character itself.
  EXPECT_EQ(unicode_to_latex_symbol(0x2061), "");
  EXPECT_EQ(unicode_to_latex_symbol('a'), std::nullopt);
  EXPECT_EQ(unicode_to_latex_symbol(0x2192), "\\to");
  EXPECT_EQ(math_text_to_latex("a_b"), "a\\_b");
  // The trailing space ends the command, so a letter added later cannot become part of its name.
  EXPECT_EQ(math_text_to_latex("\\"), "\\backslash ");
  EXPECT_EQ(latex_fence("", true), ".");
  EXPECT_EQ(latex_fence("/", true), "(");
  EXPECT_EQ(latex_fence("/", false), ")");
  EXPECT_EQ(over_accent_commands("^"), (std::pair<std::string_view, std::string_view>{"\\hat", "\\widehat"}));
  EXPECT_EQ(over_accent_commands("^^"), std::nullopt);
  EXPECT_EQ(apply_mathvariant("normal", "\\alpha"), "\\alpha");
  // \mathbf has no effect on Greek letters written as commands, so those take \boldsymbol while
  // plain letters take \mathbf.
  EXPECT_EQ(apply_mathvariant("bold", "\\alpha"), "\\boldsymbol{\\alpha}");
  EXPECT_EQ(apply_mathvariant("bold", "x"), "\\mathbf{x}");
  EXPECT_EQ(apply_mathvariant("shiny", "x"), "x");
  // The command name is compared as a whole and not as a prefix. That is why "\leftarrow" counts
  // as a relation and "\left(" does not, although both begin with the letters of "\le".
  EXPECT_TRUE(begins_with_relation("\\le q") );
  EXPECT_FALSE(begins_with_relation("\\leq"));
  EXPECT_TRUE(begins_with_relation(" =2"));
  EXPECT_TRUE(begins_with_relation("\\leftarrow x"));
  EXPECT_TRUE(begins_with_relation("\\simeq"));
  EXPECT_FALSE(begins_with_relation("\\left("));
}

TEST(LatexSymbols, CharactersNoRendererReadsBecomeReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(math_text_to_latex("\x01"), replacement);
  EXPECT_EQ(math_text_to_latex("\xEE\x80\x80"), replacement);      // U+E000, private use
  EXPECT_EQ(math_text_to_latex("\xE2\x80\xA8"), replacement);      // U+2028
  // A combining accent needs a character before it to sit on. It has none at the start of the
  // text, nor after a Greek letter that was turned into a command, as two lines below.
  EXPECT_EQ(math_text_to_latex("\xCC\x81"), replacement);           // an acute accent on nothing
  EXPECT_EQ(math_text_to_latex("a\xCC\x81"), "a\xCC\x81");          // on a letter it stays
  EXPECT_EQ(math_text_to_latex("\xCE\xB1\xCC\x81"), "\\alpha" + replacement);
  EXPECT_EQ(math_text_to_latex("a\xCD\x85"), "a" + replacement);    // not an accent a renderer knows
  EXPECT_EQ(math_text_to_latex("\xFF"), replacement);                // ill-formed UTF-8
  // The same replacements hold inside \text when the text comes through the whole converter, and
  // the space before the stray accent does not count as a base for it.
  EXPECT_EQ(math_latex("<mtext>x\xEE\x80\x80 \xCC\x81y\xFF</mtext>"), "\\text{x" + replacement + " " + replacement + "y" + replacement + "}");
  EXPECT_EQ(math_latex("<mtext>a\x01" "b</mtext>"), "\\text{a\x01" "b}");  // control characters stay
}

TEST(LatexSymbols, PushLatexSeparatesControlWordsFromLetters) {
  // A space is added only when the text ends in a control word and the piece starts with a letter.
  // In the third case the text ends in a row break, two backslashes, followed by a plain b; that b
  // is not a command, so c is joined directly.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"\\alpha", "x", "\\alpha x"},
      {"\\alpha", "\\beta", "\\alpha\\beta"},
      {"a\\\\b", "c", "a\\\\bc"},
      {"\\lim", "x", "\\lim x"},
      {"ab", "c", "abc"},
      {"\\,", "x", "\\,x"},
      {"x", "", "x"},
  };
  for (const auto& [text, piece, expected] : cases) {
    // push_latex appends in place, so it works on a copy and leaves the original text for the
    // failure message.
    std::string out = text;
    push_latex(out, piece);
    EXPECT_EQ(out, expected) << text << " + " << piece;
  }
}

TEST(MathmlPieces, LatexAtoms) {
  // An atom is what TeX takes as one unit when a script follows: one character, one command with
  // its arguments, or one braced group. The last entry is two bytes but a single character, so the
  // length in bytes must not decide.
  for (const std::string atom : {"x", "\\alpha", "\\,", "{ab}", "\\frac{a}{b}", "\xCE\xB1"}) {
    EXPECT_TRUE(is_latex_atom(atom)) << atom;
  }
  // Signs and the prime are refused although they are single characters, which is why a minus with
  // a subscript comes out as "{-}_{i}" above. "12" is two atoms, and "{a" never closes.
  for (const std::string other : {"", "-", "+", "'", "ab", "12", "{a}{b}", "\\alpha x", "{a", "\\frac{a}b"}) {
    EXPECT_FALSE(is_latex_atom(other)) << other;
  }
  EXPECT_TRUE(is_brace_group_sequence("{a}{b}"));
  EXPECT_FALSE(is_brace_group_sequence("{a}b"));
  // The closing brace here is escaped, so it does not end the group, and the group counts as left
  // open.
  EXPECT_FALSE(is_brace_group_sequence("{a\\}"));
}

TEST(MathmlPieces, TextHelpers) {
  EXPECT_EQ(collapse_spaces("  a   b\\ "), "a b\\ ");
  EXPECT_EQ(collapse_spaces("\ta  "), "a");
  EXPECT_EQ(text_to_latex_math("cm"), "cm");
  EXPECT_EQ(text_to_latex_math("1\xE2\x88\x92" "23"), "1-23");
  // Longer words are set as text, whereas the short "cm" above stays in math. Text with a space
  // inside is set as text too, after its spaces are collapsed.
  EXPECT_EQ(text_to_latex_math("hello"), "\\text{hello}");
  EXPECT_EQ(text_to_latex_math(" a  b "), "\\text{a b}");
  EXPECT_EQ(text_to_latex_math("  "), "");
  // A symbol with a command of its own cannot stand inside \text, so the text is closed before the
  // arrow and opened again after it.
  EXPECT_EQ(text_to_latex_math("x\xE2\x86\x92y z"), "\\text{x}\\to\\text{y z}");
}

TEST(MathmlPieces, AlignedRows) {
  // The "&" goes before the first cell that starts with a relation, and the cells from there on
  // are joined: "x", "=", "5" gives "x &= 5". With nothing on the left the line starts with "&",
  // and a row without a relation goes wholly to the right side. The "\left(" cell checks that a
  // fence is not taken for a relation.
  const std::vector<TableRow> rows{{"x", "=", "5"}, {"=", "y"}, {"a", "b"}, {"p", "\\left(q"}};
  std::vector<std::string> lines;
  align_rows_at_relation(rows, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"x &= 5", "& = y", "& a b", "& p \\left(q"}));
}

TEST(MathmlToLatex, DeeplyNestedFormulaDoesNotCrash) {
  std::string deep;
  // The nesting is 200000 elements deep, so a reader or converter that recursed once per level
  // without a limit could run out of stack.
  for (int i = 0; i < 100000; ++i) deep += "<mrow><msup>";
  deep += "<mi>x</mi>";
  for (int i = 0; i < 100000; ++i) deep += "<mn>2</mn></msup></mrow>";
  const std::string latex = math_latex(deep);
  // The input is 100000 times 36 bytes plus 10, about 3.6 million. The exact LaTeX is left open;
  // reaching this line at all is the main point.
  EXPECT_LT(latex.size(), deep.size());  // past the reader's depth limit only text remains
}

}  // namespace
}  // namespace corvanel::tools::openstax::mathml
