#include "tools/openstax/xml.h"

#include "base/unicode.h"

#include <iterator>
#include <utility>

namespace corvanel::tools::openstax {

namespace {

bool xml_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The White_Space character that starts at byte `i`, as its byte length (0 when there is none).
// ASCII is answered without ICU: markup is nearly all ASCII.
std::size_t xml_space_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return xml_ascii_space(c) ? 1 : 0;
  std::size_t next = i;
  return base::is_white_space(base::next_scalar(text, next)) ? next - i : 0;
}

std::size_t xml_find_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 ? xml_ascii_space(c) : xml_space_length(text, i) > 0) return i;
  }
  return std::string_view::npos;
}

std::string_view xml_skip_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto length = xml_space_length(text, i);
    if (length == 0) break;
    i += length;
  }
  return text.substr(i);
}

std::string_view xml_trim(std::string_view text) {
  text = xml_skip_space(text);
  while (!text.empty() && xml_ascii_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0x80) text = base::trim_end(text);
  return text;
}

// A plain loop: names are short, and rfind's call costs more than the scan.
std::string_view xml_local_part(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ':') return name.substr(i + 1);
  }
  return name;
}

// Whether a tag name may start at byte `i`: an ASCII letter, "_", ":", or an alphabetic
// character from U+00AA up.
bool xml_name_starts_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  const char32_t scalar = base::next_scalar(text, i);
  return scalar >= 0xAA && base::is_alphabetic(scalar);
}

// The first ">" from `from` that is not inside a quoted stretch ("..." or '...').
// A plain scan: find_first_of calls memchr over the three-character set for every character.
std::size_t xml_find_tag_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '>') return i;
    if (c != '"' && c != '\'') continue;
    i = text.find(c, i + 1);
    if (i == std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

// The attribute pairs of a start tag's attribute text, into `attributes` from its start (its
// entries reused, so that a document's tags share their strings' storage); gives how many were
// read. Reading stops at the first pair it cannot read (no "=", an unquoted or unterminated
// value); a pair whose name is empty or holds white space is skipped.
std::size_t read_xml_attributes(std::string_view text, std::vector<XmlAttribute>& attributes) {
  std::size_t count = 0;
  while (true) {
    text = xml_skip_space(text);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) break;
    const auto name = xml_trim(text.substr(0, equals));
    text = xml_skip_space(text.substr(equals + 1));
    if (text.empty() || (text.front() != '"' && text.front() != '\'')) break;
    const auto close = text.find(text.front(), 1);
    if (close == std::string_view::npos) break;
    if (!name.empty() && xml_find_space(name) == std::string_view::npos) {
      if (count == attributes.size()) attributes.emplace_back();
      XmlAttribute& attribute = attributes[count++];
      attribute.name.assign(name);
      attribute.value.clear();
      append_decoded_entities(text.substr(1, close - 1), attribute.value);
    }
    text.remove_prefix(close + 1);
  }
  return count;
}

// The one pass over the text: tells markup from character data and keeps the names of the open
// elements, so that a closing tag closes the innermost element of its name and all inside it.
class XmlScanner {
 public:
  explicit XmlScanner(XmlEvents& events) : events_(events) {}

  void run(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto lt = text.find('<', pos);
      if (lt == std::string_view::npos) {
        events_.text(text.substr(pos), true);
        break;
      }
      if (lt > pos) events_.text(text.substr(pos, lt - pos), true);
      const auto rest = text.substr(lt);
      // Comments, CDATA, declarations and processing instructions all start "<!" or "<?": one
      // byte tells most tags apart from them.
      const char marker = rest.size() > 1 ? rest[1] : '\0';
      if (marker == '!' && rest.starts_with("<!--")) {
        const auto end = text.find("-->", lt + 4);
        if (end == std::string_view::npos) break;
        pos = end + 3;
        continue;
      }
      if (marker == '!' && rest.starts_with("<![CDATA[")) {
        const auto start = lt + 9;
        const auto end = text.find("]]>", start);
        events_.text(text.substr(start, end == std::string_view::npos ? end : end - start), false);
        if (end == std::string_view::npos) break;
        pos = end + 3;
        continue;
      }
      if (marker == '!' || marker == '?') {
        const auto end = text.find('>', lt + 2);
        if (end == std::string_view::npos) break;
        pos = end + 1;
        continue;
      }
      const bool closing = marker == '/';
      const auto name_start = lt + (closing ? 2 : 1);
      if (!xml_name_starts_at(text, name_start)) {
        events_.text("<", false);
        pos = lt + 1;
        continue;
      }
      const auto end = xml_find_tag_end(text, lt);
      if (end == std::string_view::npos) {
        events_.text(rest, true);
        break;
      }
      const auto body = text.substr(name_start, end - name_start);
      if (closing) close(body);
      else open(body);
      pos = end + 1;
    }
    close_down_to(0);
  }

 private:
  void open(std::string_view body) {
    const bool self_closing = body.ends_with('/');
    while (body.ends_with('/')) body.remove_suffix(1);
    if (open_.size() >= kXmlMaxDepth) {
      if (!self_closing) ++dropped_;
      return;
    }
    const auto space = xml_find_space(body);
    const auto name = xml_local_part(body.substr(0, space));
    const std::size_t count = space == std::string_view::npos ? 0 : read_xml_attributes(body.substr(space), attributes_);
    events_.open(name, std::span<const XmlAttribute>(attributes_.data(), count));
    if (self_closing) events_.close();
    else open_.push_back(name);
  }

  void close(std::string_view name) {
    if (dropped_ > 0) {
      --dropped_;
      return;
    }
    name = xml_local_part(xml_trim(name));
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i] == name) {
        close_down_to(i);
        return;
      }
    }
  }

  // Closes every open element from the innermost out to index `level`.
  void close_down_to(std::size_t level) {
    while (open_.size() > level) {
      open_.pop_back();
      events_.close();
    }
  }

  XmlEvents& events_;
  std::vector<std::string_view> open_;     // the local names of the open elements, outermost first
  std::vector<XmlAttribute> attributes_;  // the current start tag's, reused from tag to tag
  std::size_t dropped_ = 0;               // start tags dropped below the depth limit, still open
};

// The open elements, and one list of the finished children of all of them: the children of the
// innermost open element are the list's tail. A closed element takes its children over in one
// allocation of the exact size, rather than growing a vector of its own child by child.
class XmlTreeBuilder final : public XmlEvents {
 public:
  void open(std::string_view name, std::span<const XmlAttribute> attributes) override {
    // Built where it lands, so that it moves once more only when it closes.
    XmlNode& element = open_.emplace_back(XmlNode{}, pending_.size()).element;
    element.kind = XmlNode::Kind::element;
    element.name = name;
    // Grown one by one, not allocated at the exact size: with exact-size lists glibc trimmed and
    // regrew its heap on every parse of a large document (measured: several times slower).
    for (const XmlAttribute& attribute : attributes) element.attributes.push_back(attribute);
  }

  void close() override {
    OpenElement& top = open_.back();
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(top.first_child);
    top.element.children.reserve(static_cast<std::size_t>(pending_.end() - first));
    top.element.children.insert(top.element.children.end(), std::make_move_iterator(first),
                                std::make_move_iterator(pending_.end()));
    pending_.erase(first, pending_.end());
    pending_.push_back(std::move(top.element));
    open_.pop_back();
  }

  void text(std::string_view text, bool decode) override {
    std::string& target = text_target();
    if (decode) append_decoded_entities(text, target);
    else target += text;
  }

  std::vector<XmlNode> finish() { return std::move(pending_); }

 private:
  struct OpenElement {
    XmlNode element;
    std::size_t first_child = 0;  // where its children start in `pending_`
  };

  std::size_t first_open_child() const { return open_.empty() ? 0 : open_.back().first_child; }

  // The text node that text appended now extends (a new one when the last child is no text).
  std::string& text_target() {
    if (pending_.size() == first_open_child() || pending_.back().is_element()) pending_.emplace_back();
    return pending_.back().text;
  }

  std::vector<OpenElement> open_;
  std::vector<XmlNode> pending_;
};

}  // namespace

void read_xml_events(std::string_view text, XmlEvents& events) { XmlScanner(events).run(text); }

std::vector<XmlNode> parse_xml_tree(std::string_view text) {
  XmlTreeBuilder builder;
  read_xml_events(text, builder);
  return builder.finish();
}

void replay_xml_events(const XmlNode& element, XmlEvents& events) {
  events.open(element.name, element.attributes);
  for (const XmlNode& child : element.children) {
    if (child.is_element()) replay_xml_events(child, events);
    else events.text(child.text, false);
  }
  events.close();
}

std::optional<std::string_view> find_view_by_local_name(std::span<const XmlAttribute> attributes, std::string_view key) {
  for (const auto& attribute : attributes) {
    if (attribute.name == key || xml_local_part(attribute.name) == key) return attribute.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> find_view_by_local_name(const XmlNode& element, std::string_view key) {
  return find_view_by_local_name(std::span<const XmlAttribute>(element.attributes), key);
}

std::optional<std::string> find_by_local_name(const XmlNode& element, std::string_view key) {
  if (auto value = find_view_by_local_name(element, key)) return std::string(*value);
  return std::nullopt;
}

void append_xml_text(std::span<const XmlNode> nodes, std::string& out) {
  for (const auto& node : nodes) {
    if (node.is_element()) append_xml_text(node.children, out);
    else out += node.text;
  }
}

std::string xml_text_content(const XmlNode& element) {
  std::string out;
  append_xml_text(element.children, out);
  return out;
}

}  // namespace corvanel::tools::openstax
