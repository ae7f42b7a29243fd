// The tree reader against libxml2 on well-formed XML without a DOCTYPE (at most 128 deep, LF
// line ends, no tab or line break inside attribute values): the trees must be equal once
// libxml2's comments and processing instructions are dropped, its CDATA read as text and
// neighbouring texts merged. Namespace declarations, which libxml2 keeps apart, are taken as
// the first attributes (the generated documents write them first).
#include "tools/openstax/xml.h"

#include "support/files.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace corvanel::tools::openstax {
namespace {

// libxml2 hands out null for a string that isn't there, such as the prefix of a default namespace,
// and building a std::string from null is undefined, so null becomes "". The cast is needed
// because xmlChar is an unsigned char.
std::string libxml_string(const xmlChar* text) { return text == nullptr ? std::string() : reinterpret_cast<const char*>(text); }

// Comments and processing instructions never get here, so the texts on either side of one meet as
// neighbours: "one<!-- -->two" arrives as two calls and leaves one node "onetwo". An empty text
// with no text before it still makes a node, which is what the reader does for an empty CDATA
// section.
void append_libxml_text(std::vector<XmlNode>& children, const std::string& text) {
  if (!children.empty() && !children.back().is_element()) children.back().text += text;
  else children.push_back(XmlNode{.kind = XmlNode::Kind::text, .text = text});
}

XmlNode libxml_element(xmlNodePtr node) {
  XmlNode element;
  element.kind = XmlNode::Kind::element;
  // node->name is the local name, so "m:mi" is compared as "mi"; the reader drops element prefixes
  // too, while attribute names keep theirs.
  element.name = libxml_string(node->name);
  // Namespace declarations sit in nsDef and not among the properties. They must be copied before
  // the loop below, because attributes are compared in order.
  for (xmlNsPtr ns = node->nsDef; ns != nullptr; ns = ns->next) {
    const auto prefix = libxml_string(ns->prefix);
    element.attributes.push_back({prefix.empty() ? "xmlns" : "xmlns:" + prefix, libxml_string(ns->href)});
  }
  for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
    std::string name = libxml_string(attribute->name);
    // The prefix is put back only where libxml2 has bound it to a namespace. A prefix with no
    // declaration, like the generated "xlink:href", stays inside attribute->name with ns null, so
    // both cases end with the full name.
    if (attribute->ns != nullptr && attribute->ns->prefix != nullptr) name = libxml_string(attribute->ns->prefix) + ":" + name;
    // The value is a list of text and entity nodes; this call joins them into a newly allocated
    // string that the caller must release with xmlFree. The string is copied into the attribute
    // before that.
    xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
    element.attributes.push_back({name, libxml_string(value)});
    xmlFree(value);
  }
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) element.children.push_back(libxml_element(child));
    else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      append_libxml_text(element.children, libxml_string(child->content));
    }
  }
  return element;
}

// libxml2's root element in our shape, or nothing when it finds the text not well-formed.
std::optional<XmlNode> libxml_tree(const std::string& text) {
  // No recovery option is given, so text that is not well-formed yields a null document. CDATA
  // sections stay nodes of their own, which is why libxml_element has to accept that type beside
  // plain text.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return std::nullopt;
  std::optional<XmlNode> root;
  // The whole tree is copied into XmlNode values before xmlFreeDoc, since every libxml2 node
  // pointer dies with the document.
  if (xmlNodePtr node = xmlDocGetRootElement(doc)) root = libxml_element(node);
  xmlFreeDoc(doc);
  return root;
}

// Our root element: the one element among the top-level nodes (text around it dropped).
std::optional<XmlNode> our_root(const std::string& text) {
  std::optional<XmlNode> root;
  for (auto& node : parse_xml_tree(text)) {
    if (!node.is_element()) continue;
    // A second top-level element gives nothing instead of the first one, so a reader that closes
    // the root too early fails the comparison.
    if (root) return std::nullopt;
    root = std::move(node);
  }
  return root;
}

// A random well-formed document in the shapes the reader must agree on.
class XmlDocumentMaker {
 public:
  // The seed alone decides the document, so a failing one can be made again with the same standard
  // library.
  explicit XmlDocumentMaker(unsigned seed) : random_(seed) {}

  std::string document() {
    // An XML declaration is allowed only at the very start, so it has to come before the optional
    // comment.
    std::string out = pick(2) == 0 ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" : "";
    if (pick(2) == 0) out += "<!-- leading -->\n";
    out += "<root xmlns=\"http://cnx.rice.edu/cnxml\" xmlns:m=\"http://www.w3.org/1998/Math/MathML\">";
    content(out, 1);
    out += "</root>\n";
    return out;
  }

 private:
  // Gives a number from 0 to n - 1. n must be at least 1, as n - 1 would wrap around for 0.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }

  std::string name() {
    // The only prefix used on elements is "m", which the root declares.
    static const std::vector<std::string> names{"para", "m:mi", "m:mo", "section", "item", "x-y.z", "_u", "\xC3\xA9t\xC3\xA9"};
    return names[pick(static_cast<unsigned>(names.size()))];
  }

  std::string text() {
    // No piece holds a raw "<", a bare "&" or a "]", so whatever pieces are joined, the text stays
    // well-formed and "]]>" can't appear by chance.
    static const std::vector<std::string> pieces{
        "plain ", "a &lt; b", " &amp; ", "&gt;", "&quot;&apos;", "&#65;", "&#x3B1;", "\xE2\x88\x91", "\n  ",
        " > ", "x=1", "'q'", "\"dq\"", "&#x10FFFF;", "/"};
    std::string out;
    for (unsigned i = 0, n = 1 + pick(3); i < n; ++i) out += pieces[pick(static_cast<unsigned>(pieces.size()))];
    return out;
  }

  std::string attributes() {
    static const std::vector<std::string> names{"id", "class", "m:mathvariant", "xlink:href", "open", "data-x"};
    static const std::vector<std::string> values{"", "a", "x > y", "it's", "say \"hi\"", "&lt;&amp;&#65;", " spaced  out ", "\xCE\xB1"};
    std::string out;
    std::vector<std::string> used;
    for (unsigned i = 0, n = pick(4); i < n; ++i) {
      auto attribute = names[pick(static_cast<unsigned>(names.size()))];
      // A repeated attribute name would make the document ill-formed. The draw is skipped, not
      // repeated, so an element may get fewer than n attributes.
      if (std::ranges::find(used, attribute) != used.end()) continue;
      used.push_back(attribute);
      const auto& value = values[pick(static_cast<unsigned>(values.size()))];
      // The quote must not occur in the value: say "hi" is put in single quotes, it's in double
      // quotes, and a value with neither gets one at random. No value in the table holds both
      // kinds.
      const char quote = value.find('"') != std::string::npos ? '\'' : value.find('\'') != std::string::npos ? '"' : "\"'"[pick(2)];
      out += pick(3) == 0 ? "\n  " : " ";
      out += attribute;
      out += pick(4) == 0 ? " = " : "=";
      out += quote + value + quote;
    }
    return out;
  }

  void content(std::string& out, unsigned depth) {
    for (unsigned i = 0, n = pick(5); i < n; ++i) {
      switch (pick(7)) {
        case 0: case 1: out += text(); break;
        case 2: out += "<![CDATA[" + std::string(pick(2) ? "<b>&amp;</b>" : "") + "]]>"; break;
        case 3: out += pick(2) ? "<!-- note -->" : "<?pi data?>"; break;
        case 4: out += "<" + name() + attributes() + (pick(2) ? "/>" : " />"); break;
        default: {
          // The root's content has depth 1, so elements with content reach level 12 and an empty
          // one level 13, far from the reader's limit of 128. Nesting also dies out by itself: on
          // average two pieces, each nesting with chance 2/7.
          if (depth >= 12) break;
          const auto tag = name();
          out += "<" + tag + attributes() + ">";
          content(out, depth + 1);
          out += "</" + tag + (pick(4) == 0 ? " >" : ">");
        }
      }
    }
  }

  std::mt19937 random_;
};

TEST(XmlTreeAgainstLibxml2, GeneratedDocumentsGiveTheSameTree) {
  for (unsigned seed = 0; seed < 400; ++seed) {
    const auto text = XmlDocumentMaker(seed).document();
    const auto expected = libxml_tree(text);
    // Without this check a document refused by libxml2 could pass unnoticed, since our_root may
    // also give nothing and two empty optionals are equal.
    ASSERT_TRUE(expected.has_value()) << "libxml2 refused a generated document:\n" << text;
    EXPECT_EQ(our_root(text), expected) << text;
  }
}

TEST(XmlTreeAgainstLibxml2, ModuleFixturesGiveTheSameTree) {
  // The macro has to be defined by the build as the path of the fixtures folder.
  const std::filesystem::path dir = CORVANEL_OPENSTAX_FIXTURES_DIR;
  for (const auto& name : {"kinematics.cnxml", "equilibrium.cnxml"}) {
    const auto text = corvanel::testing::read_file(dir / name);
    const auto expected = libxml_tree(text);
    ASSERT_TRUE(expected.has_value()) << name;
    EXPECT_EQ(our_root(text), expected) << name;
  }
}

}  // namespace
}  // namespace corvanel::tools::openstax
