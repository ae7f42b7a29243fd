/*
 * Pins down what the tree reader makes of XML, above all of broken input, for which a strict
 * parser gives no tree to compare with. Most cases run through one table: the input is parsed, the
 * tree is drawn as a short string, and the two strings are compared. The depth limit has its own
 * tests, because the tree is then too deep to write out. The last tests cover attribute lookup and
 * the joining of texts, on trees made by the same reader.
 */
#include "tools/openstax/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvanel::tools::openstax {
namespace {

// A compact picture of a tree: an element as name{attr=value,...}(children), a text node as
// its text in double quotes, neighbours side by side.
void picture_xml_nodes(const std::vector<XmlNode>& nodes, std::string& out) {
  for (const auto& node : nodes) {
    if (!node.is_element()) {
      // Text goes out unescaped, so a quote inside it looks like the closing one; the expected
      // strings in the table are written the same way.
      out += '"' + node.text + '"';
      continue;
    }
    out += node.name;
    if (!node.attributes.empty()) {
      out += '{';
      for (std::size_t i = 0; i < node.attributes.size(); ++i) {
        if (i > 0) out += ',';
        out += node.attributes[i].name + '=' + node.attributes[i].value;
      }
      out += '}';
    }
    // The parentheses are written even without children, so an empty element, a(), can't be
    // mistaken for anything else.
    out += '(';
    picture_xml_nodes(node.children, out);
    out += ')';
  }
}

std::string picture_xml(std::string_view text) {
  std::string out;
  picture_xml_nodes(parse_xml_tree(text), out);
  return out;
}

TEST(ParseXmlTree, TableOfDocuments) {
  // The raw strings need the ~ delimiter because many pictures contain )" themselves. Some rules
  // the rows fix: an end tag closes the nearest open element of that local name along with
  // everything inside it, and one without a match is ignored; a "<" that starts no tag stays text;
  // an attribute without quotes ends the attribute list, so b="1" c=2 d="3" keeps only b; a flag
  // without a value costs the next attribute as well, so flag b="1" c="2" keeps only c.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"just text &amp; more", R"~("just text & more")~"},
      {"<?xml version=\"1.0\"?>\n<a>x</a>", "\"\n\"a(\"x\")"},
      // Character data, a comment, CDATA and character data merge into one text node.
      {"<a>one<!-- gone -->two<![CDATA[<&lt;>]]>three</a>", R"~(a("onetwo<&lt;>three"))~"},
      {"<a><![CDATA[]]></a>", R"~(a(""))~"},
      {"<a><b/><![CDATA[]]></a>", R"~(a(b()""))~"},
      // Closing a closes b with it; the text after is top-level.
      {"<a><b>x</a>after", R"~(a(b("x"))"after")~"},
      {"<a>x</c>y</a>", R"~(a("xy"))~"},
      {"<a><b>unclosed", R"~(a(b("unclosed")))~"},
      {"</a>stray", R"~("stray")~"},
      {"<m:math><mi>x</mi></math>", R"~(math(mi("x")))~"},
      {"<math><mi>x</mi></m:math>tail", R"~(math(mi("x"))"tail")~"},
      {"<col:subcollection x:id=\"1\"/>", R"~(subcollection{x:id=1}())~"},
      {"<a:>x</a:>", R"~(("x"))~"},
      {"<a title=\"x>y\" b='1'/>", R"~(a{title=x>y,b=1}())~"},
      {"<a b=\"1\" c=2 d=\"3\">x</a>", R"~(a{b=1}("x"))~"},
      {"<a  b = '1'\tc=\"&lt;\">x</a>", R"~(a{b=1,c=<}("x"))~"},
      {"<a flag b=\"1\" c=\"2\">x</a>", R"~(a{c=2}("x"))~"},
      {"<a b=\"1\"c=\"2\"/>", R"~(a{b=1,c=2}())~"},
      {"<a b=\"unterminated>x</a>", "\"<a b=\"unterminated>x</a>\""},
      {"<a b=\"1\">x</a b>", R"~(a{b=1}("x"))~"},
      {"<a/><b />", "a()b()"},
      {"<a//>", "a()"},
      {"< a>", R"~("< a>")~"},
      {"</ a>", R"~("</ a>")~"},
      {"1 <2 and 3< 4 <", R"~("1 <2 and 3< 4 <")~"},
      {"a &lt; b <", R"~("a < b <")~"},
      {"<a>x<", R"~(a("x<"))~"},
      {"<a>x<b", R"~(a("x<b"))~"},
      {"<_x>1</_x><:y>2</:y>", R"~(_x("1")y("2"))~"},
      {"<\xC3\xA9t\xC3\xA9>x</\xC3\xA9t\xC3\xA9>", "\xC3\xA9t\xC3\xA9(\"x\")"},
      {"<\xC2\xB5>x", "\xC2\xB5(\"x\")"},   // the micro sign is alphabetic
      {"<\xC3\x97>x", "\"<\xC3\x97>x\""},  // the multiplication sign is not
      {"<!DOCTYPE a [<!ENTITY e \"v\">]><a/>", R"~("]>"a())~"},
      {"<a>keep<!-- unterminated <b>lost</b>", R"~(a("keep"))~"},
      {"<a>x<?pi stuff?>y</a>", R"~(a("xy"))~"},
      {"<a>x<![CDATA[open", R"~(a("xopen"))~"},
      {"<a>x<!DOCTYPE", R"~(a("x"))~"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(picture_xml(input), expected) << input;
  }
}

TEST(ParseXmlTree, ElementsBelowTheDepthLimitAreDropped) {
  std::string text;
  // 130 is two more than the limit of 128, so e128 and e129 are the ones dropped.
  for (int i = 0; i < 130; ++i) text += "<e" + std::to_string(i) + ">";
  text += "deep";
  for (int i = 129; i >= 0; --i) text += "</e" + std::to_string(i) + ">";
  text += "after";
  const auto nodes = parse_xml_tree(text);
  // Exactly two top-level nodes, e0 and the text "after", show that the end tags still balance
  // once two have been absorbed.
  ASSERT_EQ(nodes.size(), 2u);
  const XmlNode* node = &nodes[0];
  // Checks e0 to e126, each with a single child, and leaves node on e127, the 128th element.
  for (int depth = 1; depth < 128; ++depth) {
    ASSERT_EQ(node->name, "e" + std::to_string(depth - 1));
    ASSERT_EQ(node->children.size(), 1u);
    node = &node->children[0];
  }
  EXPECT_EQ(node->name, "e127");
  // The two innermost start tags were dropped and the first two end tags absorbed, whatever
  // their names: the text lands in the 128th element.
  ASSERT_EQ(node->children.size(), 1u);
  EXPECT_EQ(node->children[0].text, "deep");
  EXPECT_EQ(nodes[1].text, "after");
}

TEST(ParseXmlTree, DeepNestingStaysBounded) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "<a>";
  text += "x";
  const auto nodes = parse_xml_tree(text);
  std::size_t depth = 0;
  // Follows the last child downwards until it meets a text node. The "x" guarantees that there is
  // one: without it the deepest element would have no children and back() would be undefined.
  for (const XmlNode* node = nodes.data(); node->is_element(); node = &node->children.back()) ++depth;
  EXPECT_EQ(depth, kXmlMaxDepth);
}

TEST(FindByLocalName, FirstMatchInDocumentOrder) {
  const auto nodes = parse_xml_tree(R"~(<a xlink:href="first" href="second" open="("/>)~");
  ASSERT_EQ(nodes.size(), 1u);
  // The first attribute whose local name fits wins, so xlink:href is found before the later plain
  // href, although that one matches exactly.
  EXPECT_EQ(find_by_local_name(nodes[0], "href"), "first");
  EXPECT_EQ(find_by_local_name(nodes[0], "xlink:href"), "first");
  EXPECT_EQ(find_by_local_name(nodes[0], "open"), "(");
  EXPECT_EQ(find_by_local_name(nodes[0], "HREF"), std::nullopt);
  // A prefix counts only as a whole: "link:href" is a tail of "xlink:href" but doesn't start after
  // the colon, so it finds nothing.
  EXPECT_EQ(find_by_local_name(nodes[0], "link:href"), std::nullopt);
  const auto bare = parse_xml_tree("<b/>");
  EXPECT_EQ(find_by_local_name(bare[0], "href"), std::nullopt);
}

TEST(XmlTextContent, JoinsTextsInDocumentOrder) {
  const auto nodes = parse_xml_tree("<p>one <em>two <b>three</b></em> four<![CDATA[&five]]></p>");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(xml_text_content(nodes[0]), "one two three four&five");
  // Starting with ">" shows that the text is appended and what was already in the string is kept.
  std::string out = ">";
  append_xml_text(nodes, out);
  EXPECT_EQ(out, ">one two three four&five");
}

}  // namespace
}  // namespace corvanel::tools::openstax
