#pragma once
// A small forgiving XML reader for the markup the OpenStax tools and the scholarly search read
// (collection files, CNXML modules with MathML, PubMed articles). It never fails and validates
// nothing: it keeps elements (local names, attributes in document order), character data with
// entities decoded (entity.h) and CDATA verbatim; comments, processing instructions and
// declarations disappear; malformed markup becomes text or is skipped.
//
//   for (const XmlNode& node : parse_xml_tree(text)) ...   // the top-level nodes
//   read_xml_events(text, reader);                          // the same reading, no tree kept
//
// Elements nest at most 128 deep: deeper start tags are dropped (their text goes to the deepest
// element kept). Neighbouring text never lands in two text nodes.
#include "tools/openstax/entity.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::openstax {

struct XmlAttribute {
  std::string name;   // as written, a namespace prefix kept ("xlink:href")
  std::string value;  // entity-decoded

  bool operator==(const XmlAttribute&) const = default;
};

struct XmlNode {
  enum class Kind : std::uint8_t { element, text };
  Kind kind = Kind::text;
  std::string name;                      // element: local name (after the last ":")
  std::vector<XmlAttribute> attributes;  // element
  std::vector<XmlNode> children;         // element
  std::string text;                      // text node
  bool is_element() const { return kind == Kind::element; }

  bool operator==(const XmlNode&) const = default;
};

// The most elements open at once below the document (deeper ones are dropped).
inline constexpr std::size_t kXmlMaxDepth = 128;

// The top-level nodes of a document or fragment (text around the root element included).
std::vector<XmlNode> parse_xml_tree(std::string_view text);  // never fails

// The same reading as events, for a caller that takes what it needs without keeping a tree:
// every element kept opens once and closes once (nested properly, the ones left open closed at
// the end), and its character data arrives in pieces between them. Events for one document are
// exactly the tree parse_xml_tree builds from it, walked depth first.
class XmlEvents {
 public:
  // An element starts: its local name and its attributes, both valid during the call only.
  virtual void open(std::string_view name, std::span<const XmlAttribute> attributes) = 0;
  // The innermost open element ends.
  virtual void close() = 0;
  // Character data for the innermost open element (or the top level), still to decode when `decode`.
  virtual void text(std::string_view text, bool decode) = 0;

 protected:
  ~XmlEvents() = default;
};

void read_xml_events(std::string_view text, XmlEvents& events);  // never fails
// An element already parsed, as the events that built it.
void replay_xml_events(const XmlNode& element, XmlEvents& events);

// The value of the first attribute, in document order, named `key` or whose local part is
// `key` (so "href" finds "xlink:href"); case-sensitive.
std::optional<std::string> find_by_local_name(const XmlNode& element, std::string_view key);

// The same lookup without a copy: a view into the element's attribute, valid while it lives.
std::optional<std::string_view> find_view_by_local_name(const XmlNode& element, std::string_view key);
std::optional<std::string_view> find_view_by_local_name(std::span<const XmlAttribute> attributes, std::string_view key);

// Every text below the element, in document order, with nothing between the pieces.
std::string xml_text_content(const XmlNode& element);

// Appends the text of every node (elements descended into, depth first) to `out`.
void append_xml_text(std::span<const XmlNode> nodes, std::string& out);

}  // namespace corvanel::tools::openstax
