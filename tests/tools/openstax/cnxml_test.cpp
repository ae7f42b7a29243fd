/*
 * Runs small CNXML fragments through the XML reader and the Markdown converter and compares the
 * exact text that comes out. Two tables of cases share one helper that flattens blocks and their
 * segments into a string; each row is converted by its own call, so its footnotes number from 1.
 * Flattened text cannot show where one segment ends and the next begins, so a separate test
 * compares the segments themselves. The last test covers the one-line form, in which display math
 * turns inline, together with the URL check.
 */
#include "tools/openstax/cnxml.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvanel::tools::openstax {
namespace {

// The blocks joined with blank lines, as module reading joins them.
std::string cnxml_markdown(std::string_view cnxml) {
  std::string out;
  for (const auto& block : cnxml_to_markdown(parse_xml_tree(cnxml))) {
    // The condition looks at the text so far, not at a block index, so the first block gets no
    // blank line before it and empty input stays an empty string.
    if (!out.empty()) out += "\n\n";
    for (const auto& segment : block.segments) out += segment.text;
  }
  return out;
}

TEST(CnxmlToMarkdown, TableOfModules) {
  // A sup right after a formula joins it, as in $a^{2}$, while a sub after plain text becomes a
  // formula with no base, as in H$_{2}$O. Display math splits a paragraph into blocks but stays
  // inline in a title. One section gives "##", and seven nested ones stop at "######", since
  // Markdown has six heading levels. In the last row private-use characters typed into the source
  // are dropped, so only the plain 0 is left; that literal is split because a hex escape would
  // otherwise take the 0 as one more digit.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"<para>   \n  </para>", ""},
      {"<para>costs $5</para>", "costs \\$5"},
      {"<list><item><para>one</para></item></list>", "-\n\none"},
      {"<list list-type=\"enumerated\"><item>a</item><item>b</item></list>", "1. a\n\n1. b"},
      {"<item>loose</item><item><item>nested</item></item>", "- loose\n\n-\n\n- nested"},
      {"<para>un<emphasis>believ</emphasis>able</para>", "un believ able"},
      {"<para>x<math><mi>a</mi></math><sup>2</sup> and <math><mi>b</mi></math><math><mi>c</mi></math></para>",
       "x $a^{2}$ and $b$ $c$"},
      {"<para>H<sub>2</sub>O</para>", "H$_{2}$O"},
      {"<para>see <math display=\"block\"><mi>x</mi></math> here</para>", "see\n\n$$x$$\n\nhere"},
      {"<equation><math><mi>x</mi><mo>=</mo><mn>1</mn></math></equation>", "$$x = 1$$"},
      {"<title>Sum <math display=\"block\"><mi>x</mi></math></title>", "**Sum $x$**"},
      {"<section><section><section><section><section><section><section><title>Deep</title>"
       "</section></section></section></section></section></section></section>",
       "###### Deep"},
      {"<section><title>Motion</title><para>Text.</para></section>", "## Motion\n\nText."},
      {"<note><title>Tip</title>Careful.</note>", "**Tip**\n\nCareful."},
      {"<link url=\"ftp://x\" document=\"m12345\">Module</link>", "Module (module m12345)"},
      {"<link url=\"http://a b\">spaced</link>", "spaced"},
      {"<link url=\" https://example.org/a(b) \">paren [1]</link>",
       "[paren \\[1\\]](<https://example.org/a(b)>)"},
      {"<link url=\"https://example.org/x\"/>", "[https://example.org/x](https://example.org/x)"},
      {"<cite url=\"nope\"></cite>", ""},
      {"<cite>Hewitt</cite>", "*Hewitt*"},
      {"<para>A claim<cite><note>Source 1.</note></cite> holds.</para>", "A claim[^1] holds.\n\n[^1]: Source 1."},
      {"<title>Heat<footnote>Joule.</footnote></title>", "**Heat[^1] [^1]: Joule.**"},
      {"<para>a<space effect=\"underline\" count=\"3\"/>b</para>", "a b"},
      {"<para>line one<newline/>line two</para>", "line one\n\nline two"},
      {"<para><image src=\"x.png\"/>after</para>", "after"},
      {"<para>fake \xEF\xA3\xB0" "0\xEF\xA3\xB1 marker</para>", "fake 0 marker"},
  };
  for (const auto& [cnxml, markdown] : cases) {
    EXPECT_EQ(cnxml_markdown(cnxml), markdown) << cnxml;
  }
}

TEST(CnxmlToMarkdown, TablesAndQuotes) {
  // The widest row sets the column count, so a row of two cells beside one of three is padded with
  // an empty cell. Without a thead the first row serves as the header, and several head rows merge
  // cell by cell, as in "Mass (kg)", because a Markdown table has one header row. Each line of a
  // quote takes its own "> ", also inside a table, but a footnote's definition is placed after the
  // quote, and numbering runs on across blocks.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"<table><title>Empty</title></table>", "**Empty**"},
      {"<table><tgroup><tbody><row><entry>a</entry><entry>b</entry></row>"
       "<row><entry>c|d</entry><entry>e</entry><entry>f</entry></row></tbody></tgroup></table>",
       "| a | b |  |\n| --- | --- | --- |\n| c\\|d | e | f |"},
      {"<table><title></title><caption>Later</caption><tgroup><thead><row><entry>h</entry></row></thead>"
       "<tbody><row><entry><math display=\"block\"><mi>x</mi></math></entry></row></tbody></tgroup></table>",
       "| h |\n| --- |\n| $x$ |"},
      {"<table><tgroup><thead><row><entry>Mass</entry><entry>Speed</entry></row>"
       "<row><entry>(kg)</entry><entry></entry></row></thead>"
       "<tbody><row><entry>1</entry><entry>2</entry></row></tbody></tgroup></table>",
       "| Mass (kg) | Speed |\n| --- | --- |\n| 1 | 2 |"},
      {"<para>He said <quote display=\"inline\">go</quote>.</para>", "He said \xE2\x80\x9Cgo\xE2\x80\x9D ."},
      {"<quote><para>First.</para><para>Second.</para></quote>", "> First.\n>\n> Second."},
      {"<quote>To be <newline/> or not<newline/>  \xE2\x80\x94Hamlet</quote>",
       "> To be\n> or not\n> \xE2\x80\x94 Hamlet"},
      {"<quote>A \xE2\x80\x94 B</quote>", "> A \xE2\x80\x94 B"},
      {"<quote><quote>inner</quote></quote>", "> > inner"},
      {"<quote><equation><math><mi>x</mi></math></equation></quote>", "> $$x$$"},
      {"<quote><table><tgroup><tbody><row><entry>a</entry></row><row><entry>b</entry></row></tbody></tgroup></table></quote>",
       "> | a |\n> | --- |\n> | b |"},
      {"<para>Before<footnote>one</footnote></para><quote>Q<footnote>two</footnote></quote>",
       "Before[^1]\n\n[^1]: one\n\n> Q[^2]\n\n[^2]: two"},
      {"<quote>  </quote>", ""},
  };
  for (const auto& [cnxml, markdown] : cases) {
    EXPECT_EQ(cnxml_markdown(cnxml), markdown) << cnxml;
  }
}

TEST(CnxmlToMarkdown, SegmentsKeepAtomicPiecesWhole) {
  const auto blocks = cnxml_to_markdown(parse_xml_tree(
      "<para>The speed <math><mi>v</mi></math> of <link url=\"https://openstax.org\">OpenStax</link>.</para>"));
  // An assertion, not an expectation, because blocks[0] below would be out of range if the
  // conversion gave nothing.
  ASSERT_EQ(blocks.size(), 1u);
  // The flag is true for a piece that must not be cut, here the formula and the link. The spaces
  // around them belong to the plain segments, so joining the texts in order gives the sentence
  // back.
  const std::vector<MarkdownSegment> expected{
      {false, "The speed "}, {true, "$v$"}, {false, " of "}, {true, "[OpenStax](https://openstax.org)"}, {false, "."}};
  EXPECT_EQ(blocks[0].segments, expected);
}

TEST(CnxmlInlineText, OneLineWithInlineMath) {
  EXPECT_EQ(cnxml_inline_text(parse_xml_tree("<para>a</para><para>b <math display=\"block\"><mi>x</mi></math></para>")),
            "a b $x$");
  EXPECT_TRUE(is_http_url("http://"));
  EXPECT_FALSE(is_http_url("http:/"));
  EXPECT_FALSE(is_http_url("https://a\xC2\xA0" "b"));
}

}  // namespace
}  // namespace corvanel::tools::openstax
