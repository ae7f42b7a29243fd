/*
 * Turns an HTML page into the title, plain text and Markdown of its main article. `read_article`
 * runs up to four passes: each parses the page with gumbo, copies the tree into nodes owned by an
 * `RDoc`, prunes and scores that tree, and gathers the best part under a new div. A pass changes
 * its tree in place, so the next one must start from a new parse. The nodes link to each other by
 * raw pointers into the `RDoc` arena, so an article is usable only while its `RDoc` lives. The
 * `md_` functions then walk the chosen article without changing its content and build the Markdown
 * from a list of blocks.
 */
#include "tools/web/readable.h"

#include "net/web_url.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <deque>
#include <memory>
#include <regex>
#include <vector>

namespace corvanel::tools::web {

namespace {

// ---- A small mutable DOM over gumbo's tree --------------------------------------------------

bool rd_in(std::string_view tag, std::initializer_list<std::string_view> tags) {
  // An exact, case-sensitive comparison; it works for tags because they are lower case from the
  // moment the tree is built.
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// An element or a text node. The pointers own nothing: the arena of the `RDoc` does, and a node
// taken out of the tree stays allocated there.
struct RNode {
  bool is_text = false;
  std::string tag;  // lower case; empty for text
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  RNode* parent = nullptr;
  // Children in order. A detached child stays in the vector until the next rd_kids (its parent
  // pointer no longer names this node), so removing many siblings costs no shifting each time;
  // `pos` is a live child's index in this vector.
  mutable std::vector<RNode*> kids_;
  // Set when a child has left and `kids_` may still list it. Read the children through `rd_kids`,
  // which settles this first; code that reads `kids_` directly must test each child's parent
  // itself.
  mutable bool dirty = false;
  std::size_t pos = 0;
  // Says whether `score` means anything. It keeps `rd_initialize` from wiping points already
  // gathered, and lets later steps tell a score of 0 from no score.
  bool scored = false;
  double score = 0;

  // Null means the attribute is absent, which differs from present but empty: `hidden` without a
  // value still hides an element. The pointer goes into `attrs`, so it doesn't outlive a change of
  // that vector.
  const std::string* attr(std::string_view name) const {
    for (const auto& [key, value] : attrs) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  std::string attr_or(std::string_view name) const {
    const std::string* value = attr(name);
    return value ? *value : std::string();
  }
  void set_attr(std::string_view name, std::string value) {
    for (auto& [key, current] : attrs) {
      if (key == name) {
        current = std::move(value);
        return;
      }
    }
    attrs.emplace_back(std::string(name), std::move(value));
  }
};

// The arena is a deque because adding at its end leaves earlier nodes where they are, and moving
// the whole `RDoc` does too. A copy would be wrong to use: its pointers would still name the nodes
// of the source.
struct RDoc {
  std::deque<RNode> arena;
  RNode* root = nullptr;  // the <html> element
  RNode* body = nullptr;
  std::string title;

  RNode* make(bool text, std::string tag = {}) {
    arena.emplace_back();
    RNode* node = &arena.back();
    node->is_text = text;
    node->tag = std::move(tag);
    return node;
  }
};

// The live children of `node`, dropping the detached ones first.
const std::vector<RNode*>& rd_kids(const RNode* node) {
  // The indexes are renumbered with the compaction, as `rd_next` and `rd_replace` rely on `pos`.
  // The returned reference is to the node's own vector, so a caller that moves children about
  // should walk a copy.
  if (node->dirty) {
    auto& kids = node->kids_;
    kids.erase(std::remove_if(kids.begin(), kids.end(), [node](const RNode* c) { return c->parent != node; }),
               kids.end());
    for (std::size_t i = 0; i < kids.size(); ++i) kids[i]->pos = i;
    node->dirty = false;
  }
  return node->kids_;
}

// Constant time: the parent's vector is only marked, not changed, so a loop running over it is not
// disturbed. A node without a parent is left as it is.
void rd_detach(RNode* node) {
  if (node->parent == nullptr) return;
  node->parent->dirty = true;
  node->parent = nullptr;
}

void rd_append(RNode* parent, RNode* child) {
  rd_detach(child);
  child->parent = parent;
  // The index counts stale entries too, since `pos` is a place in the vector as it stands and not
  // a rank among live children.
  child->pos = parent->kids_.size();
  parent->kids_.push_back(child);
}

// Replaces the children of `node` by `kids` (nodes not yet attached elsewhere).
void rd_set_kids(RNode* node, std::vector<RNode*> kids) {
  for (std::size_t i = 0; i < kids.size(); ++i) {
    kids[i]->parent = node;
    kids[i]->pos = i;
  }
  // The old vector goes as a whole, stale entries included, so the node is no longer dirty
  // whatever was moved out of it before.
  node->kids_ = std::move(kids);
  node->dirty = false;
}

void rd_replace(RNode* old_node, RNode* new_node) {
  RNode* parent = old_node->parent;
  if (parent == nullptr) return;
  // `new_node` leaves its old place before the compaction, so if it was under the same parent its
  // stale entry goes and `old_node->pos` is right when the slot is overwritten. The slot is
  // reused, so the parent need not be marked dirty.
  rd_detach(new_node);
  rd_kids(parent);
  parent->kids_[old_node->pos] = new_node;
  new_node->parent = parent;
  new_node->pos = old_node->pos;
  old_node->parent = nullptr;
}

std::string rd_tag_name(const GumboElement& element) {
  // Elements gumbo has no tag for, such as custom elements, have no normalized name. Theirs is cut
  // out of the source text, which keeps the page's own case and so must be lowered.
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece original = element.original_tag;
  gumbo_tag_from_original_text(&original);
  std::string name(original.data, original.length);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Copies gumbo's tree without recursion; elements deeper than the limit hang on the deepest
// kept element, so every later walk is bounded by the limit.
void rd_copy(RDoc& doc, const GumboNode* html) {
  struct Pending {
    const GumboNode* node;
    RNode* parent;
    std::size_t depth;
  };
  // An explicit stack in place of recursion, because the depth of gumbo's tree is not yet bounded
  // here. An entry without a parent is the root.
  std::vector<Pending> stack{{html, nullptr, 0}};
  while (!stack.empty()) {
    Pending at = stack.back();
    stack.pop_back();
    const GumboNode* g = at.node;
    RNode* made = nullptr;
    if (g->type == GUMBO_NODE_ELEMENT || g->type == GUMBO_NODE_TEMPLATE) {
      made = doc.make(false, rd_tag_name(g->v.element));
      const GumboVector& attributes = g->v.element.attributes;
      for (unsigned i = 0; i < attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
        made->attrs.emplace_back(attribute->name, attribute->value);
      }
    } else if (g->type == GUMBO_NODE_TEXT || g->type == GUMBO_NODE_WHITESPACE || g->type == GUMBO_NODE_CDATA) {
      made = doc.make(true);
      made->text = g->v.text.text;
    } else {
      continue;  // comments and the document node
    }
    if (at.parent == nullptr) {
      doc.root = made;
    } else {
      rd_append(at.parent, made);
    }
    if (made->is_text) continue;
    if (made->tag == "body" && doc.body == nullptr) doc.body = made;
    // The first title that starts with real text wins; a later one, for example inside an inline
    // drawing, can't replace it. The string is copied because gumbo's tree is destroyed after
    // this.
    if (made->tag == "title" && doc.title.empty() && g->v.element.children.length > 0) {
      const auto* first = static_cast<const GumboNode*>(g->v.element.children.data[0]);
      if (first->type == GUMBO_NODE_TEXT) doc.title = first->v.text.text;
    }
    // With a limit of 3, html is at depth 0, body at 1 and a div at 2. The div's children would be
    // at 3, so they are hung on body beside the div and keep depth 2. They are popped right after
    // the div, so the text stays in document order.
    RNode* holder = at.depth + 1 >= kReadableMaxDepth ? at.parent : made;
    if (holder == nullptr) holder = made;
    std::size_t depth = holder == made ? at.depth + 1 : at.depth;
    const GumboVector& children = g->v.element.children;
    // Pushed last to first, so that the stack gives them back first to last and `rd_append` keeps
    // the order of the page.
    for (unsigned i = children.length; i > 0; --i) {
      stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), holder, depth});
    }
  }
}

// gumbo's scope checks walk the stack of open elements for every tag, so a page of deeply
// nested elements costs it quadratic time (40,000 nested divs: seconds; a 5 MB page of them:
// many minutes). A cheap scan estimates the nesting (start tags minus end tags, leaving out
// void elements, those whose end tag is usually omitted, and the insides of raw text elements
// and comments) and the page is read up to the tag that would pass kReadableMaxOpen.
constexpr std::size_t kReadableMaxOpen = 1024;

// Returns a view into the same buffer, either the whole page or its start, so the input must
// outlive the result. It only looks for tags and does not build anything; `depth` is an estimate.
std::string_view rd_bounded_prefix(std::string_view html) {
  auto lower_name = [&](std::size_t at, std::size_t& end) {
    std::string name;
    end = at;
    while (end < html.size() && (std::isalnum(static_cast<unsigned char>(html[end])) || html[end] == '-')) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[end])));
      ++end;
    }
    return name;
  };
  std::size_t depth = 0;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.substr(at, 4) == "<!--") {
      std::size_t close = html.find("-->", at + 4);
      // An unclosed comment takes in the rest of the page, so no more nesting can follow and the
      // page is kept whole.
      if (close == std::string_view::npos) break;
      at = close + 3;
      continue;
    }
    std::size_t name_end = 0;
    if (at + 1 < html.size() && html[at + 1] == '/') {
      // A stray end tag must not take the unsigned depth below 0, where it would wrap to a huge
      // number.
      if (!lower_name(at + 2, name_end).empty() && depth > 0) --depth;
      at = name_end;
      continue;
    }
    std::string name = lower_name(at + 1, name_end);
    // A "<" that starts no tag, as in "a < b" or "<!doctype", is stepped over by one character so
    // the search can't find it again.
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) {
      ++at;
      continue;
    }
    std::size_t tag_end = html.find('>', name_end);
    if (tag_end == std::string_view::npos) break;
    at = tag_end + 1;
    // Markup quoted in these elements is text, not nesting: a script holding the string "<div>"
    // opens nothing. The scan jumps to the end tag of the same name, and ends if there is none.
    if (rd_in(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"})) {
      std::size_t close = html.find("</", at);
      while (close != std::string_view::npos) {
        std::size_t close_end = 0;
        if (lower_name(close + 2, close_end) == name) break;
        close = html.find("</", close + 2);
      }
      if (close == std::string_view::npos) break;
      at = close;
      continue;
    }
    if (html[tag_end - 1] == '/' ||
        rd_in(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                     "track", "wbr", "p", "li", "dt", "dd", "td", "th", "tr", "option", "optgroup", "rb", "rt", "rp",
                     "tbody", "thead", "tfoot", "colgroup", "caption", "html", "head", "body"})) {
      continue;
    }
    // The 1024th counted element still passes; the 1025th makes the depth 1025 and the page is cut
    // there. Elements open at the cut are closed by the parser when its input ends.
    if (++depth > kReadableMaxOpen) return html.substr(0, html.rfind('<', tag_end));
  }
  return html;
}

RDoc rd_parse(std::string_view html) {
  html = rd_bounded_prefix(html);
  RDoc doc;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the errors are not read: no memory for them
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  // Copy first, destroy second: the copy takes its own strings, so nothing in `doc` refers to
  // gumbo's memory afterwards.
  rd_copy(doc, output->root);
  gumbo_destroy_output(&options, output);
  if (doc.root == nullptr) doc.root = doc.make(false, "html");
  // A frameset page has no body. An empty one is added so that later steps can use `doc.body`
  // without a null check.
  if (doc.body == nullptr) {
    doc.body = doc.make(false, "body");
    rd_append(doc.root, doc.body);
  }
  return doc;
}

// ---- Text helpers ---------------------------------------------------------------------------

bool rd_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Appends to one buffer through the whole subtree. The recursion is bounded by the depth limit of
// the copy. Text inside scripts and styles counts like any other, so those elements have to be
// removed before text is measured.
void rd_text_content(const RNode* node, std::string& out) {
  if (node->is_text) {
    out += node->text;
    return;
  }
  for (const RNode* child : rd_kids(node)) rd_text_content(child, out);
}

std::string rd_text_content(const RNode* node) {
  std::string out;
  rd_text_content(node, out);
  return out;
}

// Readability's inner text: trimmed, runs of two or more spaces made one.
std::string rd_inner_text(const RNode* node) {
  // After trimming, "a", three blanks, "b", tab, "c" becomes "a b", tab, "c": the run of three is
  // made one space, while a lone tab or newline stays as it is. `md_collapse` differs in both
  // points.
  std::string raw = rd_text_content(node);
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size() && rd_space(raw[i])) ++i;
  std::size_t end = raw.size();
  while (end > i && rd_space(raw[end - 1])) --end;
  for (; i < end; ++i) {
    if (rd_space(raw[i])) {
      std::size_t j = i;
      while (j < end && rd_space(raw[j])) ++j;
      out += j - i >= 2 ? ' ' : raw[i];
      i = j - 1;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Length in UTF-16 units, as the browser counts text (scores and thresholds depend on it).
std::size_t rd_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes are skipped, so each character counts at its first byte; four-byte
    // characters count 2, as they take a surrogate pair. One ASCII letter, one two-byte letter and
    // one four-byte character give 1 + 1 + 2 = 4.
    if ((c & 0xc0) != 0x80) n += c >= 0xf0 ? 2 : 1;
  }
  return n;
}

// Counts the plain comma and eight multi-byte ones, with one search of the text for each. Commas
// are taken as a sign of prose: they add to a paragraph's points and protect a block from the
// conditional clean.
std::size_t rd_commas(std::string_view text) {
  static constexpr std::array<std::string_view, 9> commas = {
      ",", "\xD8\x8C", "\xEF\xB9\x90", "\xEF\xB8\x90", "\xEF\xB8\x91", "\xE2\xB9\x81", "\xE2\xB8\xB4", "\xE2\xB8\xB2",
      "\xEF\xBC\x8C"};
  std::size_t n = 0;
  for (auto comma : commas) {
    for (std::size_t at = text.find(comma); at != std::string_view::npos; at = text.find(comma, at + comma.size())) ++n;
  }
  return n;
}

// Descendants in document order, parents before what they contain; `node` itself is not included.
// Nested matches are all listed.
void rd_collect(RNode* node, std::string_view tag, std::vector<RNode*>& out) {
  for (RNode* child : rd_kids(node)) {
    if (child->is_text) continue;
    if (child->tag == tag) out.push_back(child);
    rd_collect(child, tag, out);
  }
}

std::vector<RNode*> rd_all(RNode* node, std::initializer_list<std::string_view> tags) {
  std::vector<RNode*> out;
  // One walk for each tag, so the result is grouped by tag and not in document order across tags.
  // It is a snapshot, which lets callers detach or rename nodes while looping over it.
  for (auto tag : tags) rd_collect(node, tag, out);
  return out;
}

// Depth starts at 0 for the parent and is compared with ">", so the default of 3 looks at the
// parent and three levels above it. A `max_depth` of 0 looks all the way up.
bool rd_has_ancestor(const RNode* node, std::string_view tag, int max_depth = 3) {
  int depth = 0;
  for (const RNode* at = node->parent; at != nullptr; at = at->parent) {
    if (max_depth > 0 && depth > max_depth) return false;
    if (at->tag == tag) return true;
    ++depth;
  }
  return false;
}

std::vector<RNode*> rd_element_children(const RNode* node) {
  std::vector<RNode*> out;
  for (RNode* child : rd_kids(node)) {
    if (!child->is_text) out.push_back(child);
  }
  return out;
}

// The share of the text that is inside links. In-page links such as "#note" count 0.3 of their
// length, a bare "#" counts in full. With 100 characters of text, 40 in an ordinary link and 20 in
// a "#note" link, the result is (40 + 6) / 100 = 0.46. Without text it is 0, which also avoids the
// division by zero.
double rd_link_density(const RNode* node) {
  std::size_t length = rd_length(rd_inner_text(node));
  if (length == 0) return 0;
  double link_length = 0;
  std::vector<RNode*> links;
  rd_collect(const_cast<RNode*>(node), "a", links);
  for (const RNode* link : links) {
    const std::string* href = link->attr("href");
    double coefficient = href != nullptr && href->size() > 1 && (*href)[0] == '#' ? 0.3 : 1;
    link_length += static_cast<double>(rd_length(rd_inner_text(link))) * coefficient;
  }
  return link_length / static_cast<double>(length);
}

// ---- Readability's patterns -----------------------------------------------------------------

const std::regex& rd_unlikely() {
  // Built once, on first use. The search finds a word anywhere in the class or id and ignores
  // case, so "Comments-List" matches through "comment".
  static const std::regex re(
      "-ad-|ai2html|banner|breadcrumbs|combx|comment|community|cover-wrap|disqus|extra|footer|gdpr|header|legends|"
      "menu|related|remark|replies|rss|shoutbox|sidebar|skyscraper|social|sponsor|supplemental|ad-break|agegate|"
      "pagination|pager|popup|yom-remote",
      std::regex::icase | std::regex::optimize);
  return re;
}
// Words that save an element from the unlikely list: "sidebar" alone is dropped, "sidebar main" is
// kept.
const std::regex& rd_maybe() {
  static const std::regex re("and|article|body|column|content|main|shadow", std::regex::icase | std::regex::optimize);
  return re;
}
const std::regex& rd_positive() {
  static const std::regex re("article|body|content|entry|hentry|h-entry|main|page|pagination|post|text|blog|story",
                             std::regex::icase | std::regex::optimize);
  return re;
}
const std::regex& rd_negative() {
  static const std::regex re(
      "-ad-|hidden|^hid$| hid$| hid |^hid |banner|combx|comment|com-|contact|footer|gdpr|masthead|media|meta|"
      "outbrain|promo|related|scroll|share|shoutbox|sidebar|skyscraper|sponsor|shopping|tags|widget",
      std::regex::icase | std::regex::optimize);
  return re;
}

// Class and id longer than this are not matched (a bound on the patterns' work).
constexpr std::size_t kRdMatchCap = 512;

bool rd_matches(const std::string& text, const std::regex& re) {
  if (text.empty()) return false;
  // Only the first 512 bytes are looked at. Where class and id are passed joined, with the class
  // first, a very long class therefore hides the id.
  return std::regex_search(text.size() > kRdMatchCap ? text.substr(0, kRdMatchCap) : text, re);
}


bool rd_phrasing(const RNode* node) {
  if (node->is_text) return true;
  if (rd_in(node->tag, {"abbr", "audio", "b", "bdo", "br", "button", "cite", "code", "data", "datalist", "dfn", "em",
                        "embed", "i", "img", "input", "kbd", "label", "mark", "math", "meter", "noscript", "object",
                        "output", "progress", "q", "ruby", "samp", "script", "select", "small", "span", "strong",
                        "sub", "sup", "textarea", "time", "var", "wbr"})) {
    return true;
  }
  // Links and edit marks are transparent: a link around words is phrasing, a link around a div is
  // not. One without children counts as phrasing.
  if (rd_in(node->tag, {"a", "del", "ins"})) {
    const auto& kids = rd_kids(node);
    return std::all_of(kids.begin(), kids.end(), [](const RNode* c) { return rd_phrasing(c); });
  }
  return false;
}

// A line break counts as blank, so it neither opens a paragraph nor stays at the end of one when a
// div is regrouped.
bool rd_whitespace(const RNode* node) {
  if (node->is_text) return std::all_of(node->text.begin(), node->text.end(), [](char c) { return rd_space(c); });
  return node->tag == "br";
}

// Looks through all descendants, not just the children. An image counts as a block here, so a div
// that holds only an image is not turned into a paragraph.
bool rd_has_block_child(const RNode* node) {
  for (const RNode* child : rd_kids(node)) {
    if (child->is_text) continue;
    if (rd_in(child->tag, {"blockquote", "dl", "div", "img", "ol", "p", "pre", "table", "ul"}) ||
        rd_has_block_child(child)) {
      return true;
    }
  }
  return false;
}

bool rd_single_tag_inside(const RNode* node, std::string_view tag) {
  auto elements = rd_element_children(node);
  if (elements.size() != 1 || elements[0]->tag != tag) return false;
  for (const RNode* child : rd_kids(node)) {
    if (child->is_text && !rd_whitespace(child)) return false;
  }
  return true;
}

bool rd_without_content(const RNode* node) {
  std::string text = rd_inner_text(node);
  if (!text.empty()) return false;
  auto elements = rd_element_children(node);
  // Text is tested first, then the direct children: anything but a line break or rule, an image
  // for instance, makes the element worth keeping even without text.
  if (elements.empty()) return true;
  return std::all_of(elements.begin(), elements.end(), [](const RNode* e) { return e->tag == "br" || e->tag == "hr"; });
}

bool rd_probably_visible(const RNode* node) {
  std::string style = node->attr_or("style");
  std::string compact;
  // Blanks are removed and letters lowered, so "Display : None" is found as "display:none". Only
  // the element's own style attribute is read, not style sheets.
  for (char c : style) {
    if (!rd_space(c)) compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (compact.find("display:none") != std::string::npos || compact.find("visibility:hidden") != std::string::npos) {
    return false;
  }
  if (node->attr("hidden") != nullptr) return false;
  const std::string* aria = node->attr("aria-hidden");
  // Images marked as a fallback are hidden from screen readers but still shown, so this class
  // overrides `aria-hidden`.
  if (aria != nullptr && *aria == "true" && node->attr_or("class").find("fallback-image") == std::string::npos) {
    return false;
  }
  return true;
}

// ---- Scoring --------------------------------------------------------------------------------

struct RdFlags {
  bool strip_unlikely = true;
  bool weight_classes = true;
  bool clean_conditionally = true;
};

// Class and id are judged apart, each giving -25, 0 or 25, so the range is -50 to 50. Class "post
// sidebar" matches both lists and gives 0; with id "content" the total is 25. With
// `weight_classes` off the weight is 0, and steps that drop negative weights drop nothing for it.
int rd_class_weight(const RNode* node, const RdFlags& flags) {
  if (!flags.weight_classes) return 0;
  int weight = 0;
  std::string cls = node->attr_or("class");
  if (rd_matches(cls, rd_negative())) weight -= 25;
  if (rd_matches(cls, rd_positive())) weight += 25;
  std::string id = node->attr_or("id");
  if (rd_matches(id, rd_negative())) weight -= 25;
  if (rd_matches(id, rd_positive())) weight += 25;
  return weight;
}

// Sets the score anew from tag and class weight, so callers test `scored` first. A td with class
// "entry" starts at 3 + 25 = 28.
void rd_initialize(RNode* node, const RdFlags& flags) {
  node->scored = true;
  double score = 0;
  const std::string& t = node->tag;
  if (t == "div") {
    score += 5;
  } else if (rd_in(t, {"pre", "td", "blockquote"})) {
    score += 3;
  } else if (rd_in(t, {"address", "ol", "ul", "dl", "dd", "dt", "li", "form"})) {
    score -= 3;
  } else if (rd_in(t, {"h1", "h2", "h3", "h4", "h5", "h6", "th"})) {
    score -= 5;
  }
  node->score = score + rd_class_weight(node, flags);
}

// Nearest first, which makes the index in the result the distance used for sharing out points. A
// `max_depth` of 0 goes up to the root.
std::vector<RNode*> rd_ancestors(RNode* node, int max_depth) {
  std::vector<RNode*> out;
  int i = 0;
  for (RNode* at = node->parent; at != nullptr; at = at->parent) {
    out.push_back(at);
    if (max_depth > 0 && ++i == max_depth) break;
  }
  return out;
}

// The next node in document order, skipping `node`'s children when asked.
RNode* rd_next(RNode* node, bool ignore_children = false) {
  // Steps through elements only, a parent before its children; text nodes are passed over. Null
  // means the walk is done.
  if (!ignore_children) {
    for (RNode* child : rd_kids(node)) {
      if (!child->is_text) return child;
    }
  }
  // Siblings by position, skipping detached ones without compacting (the walk removes many).
  for (RNode* at = node; at != nullptr; at = at->parent) {
    RNode* parent = at->parent;
    if (parent == nullptr) return nullptr;
    const auto& siblings = parent->kids_;
    for (std::size_t i = at->pos + 1; i < siblings.size(); ++i) {
      if (siblings[i]->parent == parent && !siblings[i]->is_text) return siblings[i];
    }
  }
  return nullptr;
}

RNode* rd_remove_and_next(RNode* node) {
  // The next node must be found before the detach: that clears the parent pointer, and the walk
  // climbs by it.
  RNode* next = rd_next(node, true);
  rd_detach(node);
  return next;
}

// Readability's conditional clean of tables, lists and divs that look like boilerplate.
void rd_clean_conditionally(RDoc& doc, RNode* root, std::string_view tag, const RdFlags& flags) {
  if (!flags.clean_conditionally) return;
  std::vector<RNode*> nodes;
  rd_collect(root, tag, nodes);
  // Inner ones first, so an outer one is judged on what stays.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    RNode* node = *it;
    if (node->parent == nullptr) continue;
    // A table with header cells, a caption or the grid role holds data and is kept without looking
    // at its text.
    if (tag == "table" && (!rd_all(node, {"th", "caption"}).empty() || node->attr_or("role") == "grid")) continue;
    if (rd_has_ancestor(node, "code", 0)) continue;
    bool is_list = tag == "ul" || tag == "ol";
    if (!is_list) {
      std::size_t list_length = 0;
      for (RNode* list : rd_all(node, {"ul", "ol"})) list_length += rd_length(rd_inner_text(list));
      std::size_t all = rd_length(rd_inner_text(node));
      // A div that is nearly all list is judged by the milder list rules: 95 of 100 characters in
      // lists make it one, 90 do not. Nested lists are counted again inside their outer list, so
      // the share can pass 1.
      is_list = all > 0 && static_cast<double>(list_length) / static_cast<double>(all) > 0.9;
    }
    int weight = rd_class_weight(node, flags);
    double score = node->scored ? node->score : 0;
    // A negative sum is enough to drop the block before its content is counted. An unscored div of
    // class "related" has -25 + 0 and goes.
    if (weight + score < 0) {
      rd_detach(node);
      continue;
    }
    std::string text = rd_inner_text(node);
    // Ten commas are taken as running prose, which none of the ratios below may remove.
    if (rd_commas(text) >= 10) continue;
    double p = static_cast<double>(rd_all(node, {"p"}).size());
    double img = static_cast<double>(rd_all(node, {"img"}).size());
    // The first 100 items are free. With 2 paragraphs, 102 items give 2 > 2 and the block stays;
    // 103 give 3 > 2 and it goes, unless it is a list.
    double li = static_cast<double>(rd_all(node, {"li"}).size()) - 100;
    double input = static_cast<double>(rd_all(node, {"input"}).size());
    std::size_t heading_length = 0;
    for (RNode* h : rd_all(node, {"h1", "h2", "h3", "h4", "h5", "h6"})) heading_length += rd_length(rd_inner_text(h));
    std::size_t content_length = rd_length(text);
    double heading_density = content_length == 0 ? 0 : static_cast<double>(heading_length) / content_length;
    double embeds = static_cast<double>(rd_all(node, {"object", "embed", "iframe"}).size());
    double link_density = rd_link_density(node);
    bool figure = rd_has_ancestor(node, "figure", 3);
    // Testing `img > 1` first keeps the division away from 0. One paragraph with three images
    // gives 0.33 and goes unless it is near a figure. For links the weight decides: at density 0.3
    // a div of weight 0 goes, while one of weight 25 stays because its limit is 0.5. A short div
    // that is almost only a heading escapes the rule on short text.
    bool remove = (img > 1 && p / img < 0.5 && !figure) || (!is_list && li > p) || (input > std::floor(p / 3)) ||
                  (!is_list && heading_density < 0.9 && content_length < 25 && (img == 0 || img > 2) && !figure) ||
                  (!is_list && weight < 25 && link_density > 0.2) || (weight >= 25 && link_density > 0.5) ||
                  ((embeds == 1 && content_length < 75) || embeds > 1);
    if (is_list && remove) {
      // A list of images alone is kept.
      bool images_only = true;
      for (RNode* child : rd_element_children(node)) {
        if (rd_element_children(child).size() > 1) images_only = false;
      }
      // Six items with six images would fail the image rule above, as 0 / 6 is below 0.5; one
      // image for each item brings the list back.
      if (images_only && static_cast<double>(rd_all(node, {"li"}).size()) == img) remove = false;
    }
    if (remove) rd_detach(node);
  }
  (void)doc;
}

// The order matters: widgets go first so that they don't count in the densities, then tables,
// lists and divs are judged. Empty paragraphs come last because the earlier removals can be what
// emptied them.
void rd_prep_article(RDoc& doc, RNode* article, const RdFlags& flags) {
  for (RNode* node : rd_all(article, {"form", "fieldset", "object", "embed", "footer", "link", "aside", "iframe",
                                      "input", "textarea", "select", "button", "script", "style", "noscript"})) {
    rd_detach(node);
  }
  // From here on the article has no h1, so its Markdown headings start at "##".
  for (RNode* node : rd_all(article, {"h1"})) node->tag = "h2";
  rd_clean_conditionally(doc, article, "table", flags);
  rd_clean_conditionally(doc, article, "ul", flags);
  rd_clean_conditionally(doc, article, "div", flags);
  for (RNode* node : rd_all(article, {"h1", "h2"})) {
    if (rd_class_weight(node, flags) < 0) rd_detach(node);
  }
  for (RNode* node : rd_all(article, {"p"})) {
    // A paragraph without words is kept when it holds an image.
    if (rd_all(node, {"img", "embed", "object", "iframe"}).empty() && rd_inner_text(node).empty()) rd_detach(node);
  }
}

bool rd_byline(const RNode* node, const std::string& match) {
  static const std::regex byline("byline|author|dateline|writtenby|p-author", std::regex::icase | std::regex::optimize);
  bool named = node->attr_or("rel") == "author" || node->attr_or("itemprop").find("author") != std::string::npos ||
               rd_matches(match, byline);
  if (!named) return false;
  // The limit of 99 characters keeps a whole article whose class mentions "author" from being
  // taken for a byline.
  std::size_t length = rd_length(rd_inner_text(node));
  return length > 0 && length < 100;
}

// One pass of Readability's grabArticle over a fresh parse of the page.
RNode* rd_grab_article(RDoc& doc, const RdFlags& flags) {
  // The text in these elements would otherwise be counted as content by every measure that
  // follows.
  for (RNode* node : rd_all(doc.root, {"script", "style", "noscript", "template"})) rd_detach(node);
  // `rd_phrasing` knows span but not font; without the new name, a font element would split a
  // paragraph in two.
  for (RNode* node : rd_all(doc.root, {"font"})) node->tag = "span";
  std::vector<RNode*> to_score;
  RNode* node = doc.root;
  bool byline_seen = false;
  // Each turn must move on, either by `rd_next` or by removing the node and taking the one after
  // its whole subtree. Elements that survive and can hold text are noted in `to_score` on the way.
  while (node != nullptr) {
    std::string match = node->attr_or("class") + " " + node->attr_or("id");
    if (!rd_probably_visible(node) || (node->attr_or("aria-modal") == "true" && node->attr_or("role") == "dialog")) {
      node = rd_remove_and_next(node);
      continue;
    }
    // The first byline ("By A. Writer") is not article text.
    if (!byline_seen && rd_byline(node, match)) {
      byline_seen = true;
      node = rd_remove_and_next(node);
      continue;
    }
    if (flags.strip_unlikely) {
      // Having an unlikely name is not enough: the name must also lack a redeeming word, and the
      // element may not be inside a table or code at any height.
      if (rd_matches(match, rd_unlikely()) && !rd_matches(match, rd_maybe()) && !rd_has_ancestor(node, "table", 0) &&
          !rd_has_ancestor(node, "code", 0) && node->tag != "body" && node->tag != "a") {
        node = rd_remove_and_next(node);
        continue;
      }
      if (rd_in(node->attr_or("role"), {"menu", "menubar", "complementary", "navigation", "alert", "alertdialog",
                                        "dialog"})) {
        node = rd_remove_and_next(node);
        continue;
      }
    }
    if (rd_in(node->tag, {"div", "section", "header", "h1", "h2", "h3", "h4", "h5", "h6"}) && rd_without_content(node)) {
      node = rd_remove_and_next(node);
      continue;
    }
    if (rd_in(node->tag, {"section", "h2", "h3", "h4", "h5", "h6", "p", "td", "pre"})) to_score.push_back(node);
    if (node->tag == "div") {
      // Runs of phrasing content become paragraphs.
      std::vector<RNode*> kids = rd_kids(node);
      // The new list of children for the div. From the text "Hello", a bold word, a line break and
      // a table, it gets a paragraph with the text and the bold word, then the table. The break is
      // trimmed off when the table ends the run. Blanks before a run stay outside the paragraph.
      std::vector<RNode*> rebuilt;
      RNode* p = nullptr;
      for (RNode* child : kids) {
        if (rd_phrasing(child)) {
          if (p != nullptr) {
            rd_append(p, child);
          } else if (!rd_whitespace(child)) {
            p = doc.make(false, "p");
            rebuilt.push_back(p);
            rd_append(p, child);
          } else {
            rebuilt.push_back(child);
          }
        } else {
          if (p != nullptr) {
            while (!rd_kids(p).empty() && rd_whitespace(rd_kids(p).back())) rd_detach(rd_kids(p).back());
            p = nullptr;
          }
          rebuilt.push_back(child);
        }
      }
      if (p != nullptr) {
        while (!rd_kids(p).empty() && rd_whitespace(rd_kids(p).back())) rd_detach(rd_kids(p).back());
      }
      rd_set_kids(node, std::move(rebuilt));
      // A div that only wraps one paragraph is replaced by it, unless a quarter or more of the
      // text is links.
      if (rd_single_tag_inside(node, "p") && rd_link_density(node) < 0.25) {
        RNode* child = rd_element_children(node)[0];
        rd_replace(node, child);
        // The walk must go on from the paragraph: the div has no parent now, so `rd_next` would
        // end there. Its loop turn for the paragraph is thereby skipped, which is why the
        // paragraph is added to `to_score` here.
        node = child;
        to_score.push_back(node);
      } else if (!rd_has_block_child(node)) {
        // A div without any block inside is a paragraph in all but name, and gets scored as one.
        node->tag = "p";
        to_score.push_back(node);
      }
    }
    node = rd_next(node);
  }

  std::vector<RNode*> candidates;
  for (RNode* element : to_score) {
    // An element noted earlier may have been taken out of the tree since.
    if (element->parent == nullptr) continue;
    std::string text = rd_inner_text(element);
    std::size_t length = rd_length(text);
    if (length < 25) continue;
    auto ancestors = rd_ancestors(element, 5);
    if (ancestors.empty()) continue;
    // A paragraph of 250 characters with 4 commas is worth 1 + 5 + 2 = 8. Length adds at most 3,
    // so one very long block can't win by size alone.
    double content = 1 + static_cast<double>(rd_commas(text) + 1) + std::min<double>(std::floor(length / 100.0), 3);
    for (std::size_t level = 0; level < ancestors.size(); ++level) {
      RNode* ancestor = ancestors[level];
      if (ancestor->parent == nullptr) continue;  // the <html> element
      if (!ancestor->scored) {
        rd_initialize(ancestor, flags);
        // Added only at the first scoring, so a container is in the list once however many
        // paragraphs it holds.
        candidates.push_back(ancestor);
      }
      // The dividers are 1, 2, 6, 9 and 12. Of 8 points the parent gets 8, the grandparent 4 and
      // the next one about 1.33, which favours the closest container around many paragraphs.
      double divider = level == 0 ? 1 : level == 1 ? 2 : static_cast<double>(level) * 3;
      ancestor->score += content / divider;
    }
  }
  std::vector<RNode*> top;
  for (RNode* candidate : candidates) {
    // Scaled only after all points are in: 40 points at a link density of 0.25 become 30. The
    // steps below compare these scaled scores.
    candidate->score *= 1 - rd_link_density(candidate);
    for (std::size_t t = 0; t < 5; ++t) {
      // `top` stays sorted, best first, with at most five entries. On equal scores the earlier
      // candidate keeps its place.
      if (t >= top.size() || candidate->score > top[t]->score) {
        top.insert(top.begin() + static_cast<std::ptrdiff_t>(t), candidate);
        if (top.size() > 5) top.pop_back();
        break;
      }
    }
  }

  RNode* best = top.empty() ? nullptr : top[0];
  // With no candidate, or body itself on top, the whole body is the article. Its children move
  // into a new div, which becomes body's only child, so the sibling step further down finds
  // nothing else to add.
  if (best == nullptr || best->tag == "body") {
    best = doc.make(false, "div");
    std::vector<RNode*> kids = rd_kids(doc.body);
    for (RNode* child : kids) rd_append(best, child);
    rd_append(doc.body, best);
    rd_initialize(best, flags);
  } else {
    std::vector<std::vector<RNode*>> alternatives;
    for (std::size_t i = 1; i < top.size(); ++i) {
      // Runners-up with at least 75% of the best score. With 100, 80, 78, 76 and 30, three
      // qualify, and their ancestors are compared to find a container that holds them all.
      if (best->score != 0 && top[i]->score / best->score >= 0.75) alternatives.push_back(rd_ancestors(top[i], 0));
    }
    if (alternatives.size() >= 3) {
      // Climbs from the nearest ancestor, so the smallest container shared by three runners-up is
      // taken. Body is never chosen here.
      for (RNode* parent = best->parent; parent != nullptr && parent->tag != "body"; parent = parent->parent) {
        int lists = 0;
        for (const auto& list : alternatives) {
          if (std::find(list.begin(), list.end(), parent) != list.end()) ++lists;
        }
        if (lists >= 3) {
          best = parent;
          break;
        }
      }
    }
    if (!best->scored) rd_initialize(best, flags);
    double last = best->score;
    double threshold = last / 3;
    // Looks for a parent whose score rises again, a sign of more content beside the best node.
    // With a best of 30 the threshold is 10; a parent of 20 lowers `last` to 20, and a grandparent
    // of 25 is then taken. Unscored parents are passed over, and one below the threshold ends the
    // climb.
    for (RNode* parent = best->parent; parent != nullptr && parent->tag != "body";) {
      if (!parent->scored) {
        parent = parent->parent;
        continue;
      }
      if (parent->score < threshold) break;
      if (parent->score > last) {
        best = parent;
        break;
      }
      last = parent->score;
      parent = parent->parent;
    }
    // An only child has no siblings to join, so its parent takes its place until there are some or
    // body is reached.
    for (RNode* parent = best->parent;
         parent != nullptr && parent->tag != "body" && rd_element_children(parent).size() == 1;
         parent = best->parent) {
      best = parent;
    }
    if (!best->scored) rd_initialize(best, flags);
  }

  RNode* article = doc.make(false, "div");
  // A fifth of the best score but at least 10: a best of 80 asks 16 of a sibling, a best of 30
  // asks 10.
  double sibling_threshold = std::max(10.0, best->score * 0.2);
  RNode* parent = best->parent;
  // A copy of the list, since siblings are moved out of the parent in the loop. Going through it
  // in order keeps the article in page order.
  std::vector<RNode*> siblings = parent != nullptr ? rd_element_children(parent) : std::vector<RNode*>{best};
  std::string best_class = best->attr_or("class");
  for (RNode* sibling : siblings) {
    bool append = sibling == best;
    if (!append) {
      // A sibling of the same class is probably more of the same article. With a best of 80 the
      // bonus is 16, which alone meets the threshold, but the sibling must have been scored.
      double bonus = !best_class.empty() && sibling->attr_or("class") == best_class ? best->score * 0.2 : 0;
      if (sibling->scored && sibling->score + bonus >= sibling_threshold) {
        append = true;
      } else if (sibling->tag == "p") {
        double density = rd_link_density(sibling);
        std::string content = rd_inner_text(sibling);
        std::size_t length = rd_length(content);
        // Unscored paragraphs can still join: a long one with few links, or a short one without
        // links that reads like a sentence, judged by its full stop.
        if (length > 80 && density < 0.25) {
          append = true;
        } else if (length < 80 && length > 0 && density == 0 &&
                   (content.find(". ") != std::string::npos || content.ends_with('.'))) {
          append = true;
        }
      }
    }
    if (append) {
      // A td or main taken out of its place becomes a plain div, which also brings it under the
      // conditional clean of divs.
      if (!rd_in(sibling->tag, {"div", "article", "section", "p", "ol", "ul"})) sibling->tag = "div";
      rd_detach(sibling);
      rd_append(article, sibling);
    }
  }
  rd_prep_article(doc, article, flags);
  return article;
}

// ---- Markdown -------------------------------------------------------------------------------

struct MdWriter {
  const net::WebUrl* base = nullptr;
  std::string out;

  // Makes links absolute against the page. Without a base, or when the href can't be parsed, the
  // text is returned as the page has it.
  std::string resolve(const std::string& href) const {
    if (base == nullptr) return href;
    auto url = net::WebUrl::parse(href, base);
    return url ? url->href() : href;
  }
};

// Any run of blanks becomes one space, also at the ends. The outer spaces must stay, as they may
// be all that separates this text from the element next to it.
std::string md_collapse(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (rd_space(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
  return out;
}

std::string md_inline(const RNode* node, const MdWriter& writer);

std::string md_inline_children(const RNode* node, const MdWriter& writer) {
  std::string out;
  for (const RNode* child : rd_kids(node)) {
    std::string piece = md_inline(child, writer);
    // Two neighbours may each bring a space to the seam, "foo " and " bar"; one of them is
    // dropped.
    if (!out.empty() && out.back() == ' ' && !piece.empty() && piece.front() == ' ') piece.erase(0, 1);
    out += piece;
  }
  return out;
}

// The marks go inside the outer spaces, " bold " becoming " **bold** ", because Markdown does not
// take a mark followed by a space as the start of emphasis. Blank text gets no marks.
std::string md_wrap(const std::string& inner, std::string_view mark) {
  std::size_t start = inner.find_first_not_of(' ');
  if (start == std::string::npos) return inner;
  std::size_t end = inner.find_last_not_of(' ');
  return inner.substr(0, start) + std::string(mark) + inner.substr(start, end - start + 1) + std::string(mark) +
         inner.substr(end + 1);
}

std::string md_inline(const RNode* node, const MdWriter& writer) {
  if (node->is_text) return md_collapse(node->text);
  const std::string& t = node->tag;
  // Two spaces before the newline are Markdown's hard line break.
  if (t == "br") return "  \n";
  if (t == "img") {
    std::string src = node->attr_or("src");
    if (src.empty()) return "";
    return "![" + md_collapse(node->attr_or("alt")) + "](" + writer.resolve(src) + ")";
  }
  std::string inner = md_inline_children(node, writer);
  if (t == "strong" || t == "b") return md_wrap(inner, "**");
  if (t == "em" || t == "i") return md_wrap(inner, "_");
  if (t == "code" || t == "kbd" || t == "samp") {
    // Taken from the raw text, as Markdown marks of child elements would show up literally in
    // code. Code with a backtick needs the longer delimiter, padded with spaces.
    std::string code = rd_text_content(node);
    return code.find('`') == std::string::npos ? "`" + code + "`" : "`` " + code + " ``";
  }
  if (t == "a") {
    std::string href = node->attr_or("href");
    // Collapsed once more so that a line break inside the link doesn't split its label over two
    // lines.
    std::string text = md_collapse(inner);
    if (href.empty() || href.starts_with("javascript:")) return inner;
    std::size_t start = text.find_first_not_of(' ');
    // A link without a visible label is dropped; one around an image is kept, since the image's
    // Markdown is the label.
    if (start == std::string::npos) return inner;
    return "[" + text.substr(start, text.find_last_not_of(' ') - start + 1) + "](" + writer.resolve(href) + ")";
  }
  return inner;
}

// Decides what ends a run of inline text in `md_blocks`. Tags not listed flow into the current
// paragraph. Table cells are absent because `md_table` handles them itself.
bool md_block_tag(std::string_view tag) {
  return rd_in(tag, {"p", "div", "section", "article", "main", "header", "h1", "h2", "h3", "h4", "h5", "h6", "ul",
                     "ol", "li", "pre", "blockquote", "table", "hr", "figure", "figcaption", "dl", "dt", "dd",
                     "address", "details", "summary", "nav", "tr", "thead", "tbody", "tfoot"});
}

void md_blocks(const RNode* node, MdWriter& writer, std::vector<std::string>& blocks);

std::string md_trim(std::string text) {
  std::size_t start = text.find_first_not_of(" \n");
  if (start == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \n");
  return text.substr(start, end - start + 1);
}

// Puts `first` before the first line and `rest` before the others, blank ones included. With "- "
// and two spaces, the lines "a" and "b" become "- a" and an indented "b". Empty text stays empty.
std::string md_prefix_lines(const std::string& text, std::string_view first, std::string_view rest) {
  std::string out;
  bool at_start = true;
  bool first_line = true;
  for (char c : text) {
    if (at_start) {
      out += first_line ? first : rest;
      first_line = false;
      at_start = false;
    }
    out += c;
    if (c == '\n') at_start = true;
  }
  return out;
}

void md_list(const RNode* list, MdWriter& writer, std::vector<std::string>& blocks) {
  std::string out;
  int index = 1;
  bool ordered = list->tag == "ol";
  for (const RNode* item : rd_kids(list)) {
    if (item->is_text || item->tag != "li") continue;
    std::vector<std::string> inner;
    // An item is rendered as a small document of its own, so nested lists and code come back as
    // finished blocks and only need indenting.
    md_blocks(item, writer, inner);
    std::string body;
    for (const auto& block : inner) body += (body.empty() ? "" : "\n\n") + block;
    std::string marker = ordered ? std::to_string(index++) + ". " : "- ";
    if (!out.empty()) out += '\n';
    // The indent is as wide as the marker, 3 for "9. " and 4 for "10. ", which is what keeps later
    // lines part of the item.
    out += md_prefix_lines(body, marker, std::string(marker.size(), ' '));
  }
  if (!out.empty()) blocks.push_back(out);
}

void md_table(const RNode* table, MdWriter& writer, std::vector<std::string>& blocks) {
  std::vector<RNode*> rows;
  rd_collect(const_cast<RNode*>(table), "tr", rows);
  std::string out;
  bool first = true;
  for (const RNode* row : rows) {
    std::string line = "|";
    std::size_t cells = 0;
    for (const RNode* cell : rd_kids(row)) {
      if (cell->is_text || (cell->tag != "td" && cell->tag != "th")) continue;
      // A Markdown table row must be one line, so line breaks in a cell become spaces.
      std::string text = md_trim(md_collapse(md_inline_children(cell, writer)));
      // A pipe in the text would end the cell. After the insert, `at` is the backslash and `at +
      // 1` the pipe, so the search resumes at `at + 2`; a smaller step would find the same pipe
      // forever.
      for (std::size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2)) text.insert(at, "\\");
      line += " " + text + " |";
      ++cells;
    }
    if (cells == 0) continue;
    out += line + "\n";
    // The first row with cells serves as the header, whether or not it has th cells, because a
    // Markdown table needs the separator line below it.
    if (first) {
      out += "|";
      for (std::size_t i = 0; i < cells; ++i) out += " --- |";
      out += "\n";
      first = false;
    }
  }
  if (!out.empty()) blocks.push_back(md_trim(out));
}

// Inline children pile up in `inline_run` until a block begins or the children end, and are then
// flushed as a paragraph. Flushing before each block keeps text and blocks in page order.
void md_blocks(const RNode* node, MdWriter& writer, std::vector<std::string>& blocks) {
  std::string inline_run;
  auto flush = [&] {
    std::string text = md_trim(inline_run);
    if (!text.empty()) blocks.push_back(text);
    inline_run.clear();
  };
  for (const RNode* child : rd_kids(node)) {
    if (child->is_text || !md_block_tag(child->tag)) {
      std::string piece = md_inline(child, writer);
      if (!inline_run.empty() && inline_run.back() == ' ' && !piece.empty() && piece.front() == ' ') piece.erase(0, 1);
      inline_run += piece;
      continue;
    }
    flush();
    const std::string& t = child->tag;
    // The length test keeps out "header" and the digit test "hr"; the digit is the number of "#"
    // signs, three for "h3".
    if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6') {
      std::string text = md_trim(md_collapse(md_inline_children(child, writer)));
      if (!text.empty()) blocks.push_back(std::string(static_cast<std::size_t>(t[1] - '0'), '#') + " " + text);
    } else if (t == "ul" || t == "ol") {
      md_list(child, writer, blocks);
    } else if (t == "pre") {
      // Preformatted text is taken raw, since collapsing would destroy its line breaks and
      // indents. A tilde fence is used when the code itself has a backtick fence, which would
      // close the block early.
      std::string code = rd_text_content(child);
      while (!code.empty() && code.back() == '\n') code.pop_back();
      std::string fence = code.find("```") == std::string::npos ? "```" : "~~~~";
      blocks.push_back(fence + "\n" + code + "\n" + fence);
    } else if (t == "blockquote") {
      std::vector<std::string> inner;
      md_blocks(child, writer, inner);
      std::string body;
      for (const auto& block : inner) body += (body.empty() ? "" : "\n\n") + block;
      if (!body.empty()) blocks.push_back(md_prefix_lines(body, "> ", "> "));
    } else if (t == "table") {
      md_table(child, writer, blocks);
    } else if (t == "hr") {
      blocks.push_back("---");
    } else {
      // Other containers leave no mark of their own: their blocks join the same list.
      md_blocks(child, writer, blocks);
    }
  }
  flush();
}

std::string md_render(const RNode* article, const net::WebUrl* base) {
  MdWriter writer{base, {}};
  std::vector<std::string> blocks;
  md_blocks(article, writer, blocks);
  std::string out;
  for (const auto& block : blocks) {
    // Lines of a paragraph lose the spaces a collapsed text left at their ends.
    out += (out.empty() ? "" : "\n\n") + block;
  }
  return md_trim(out);
}

std::string rd_trim_text(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && rd_space(text[start])) ++start;
  std::size_t end = text.size();
  while (end > start && rd_space(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

}  // namespace

// Returns nothing when no pass finds any text, even if the page has images. An address that can't
// be parsed is no failure: links are then left as written.
std::optional<ReadableArticle> read_article(std::string_view html, std::string_view page_url) {
  // Readability's retries: each pass on a fresh parse with one more rule relaxed, keeping the
  // longest result when none reaches 500 characters.
  const RdFlags passes[] = {{true, true, true}, {false, true, true}, {false, false, true}, {false, false, false}};
  std::optional<RDoc> best_doc;
  RNode* best_article = nullptr;
  std::size_t best_length = 0;
  for (const RdFlags& flags : passes) {
    RDoc doc = rd_parse(html);
    RNode* article = rd_grab_article(doc, flags);
    std::size_t length = rd_length(rd_inner_text(article));
    if (length >= 500) {
      // The move hands over the arena without relocating its nodes, so `article` still points to a
      // live one. Without it the nodes would die with `doc` at the end of the turn.
      best_doc = std::move(doc);
      best_article = article;
      best_length = length;
      break;
    }
    // Strictly longer, so on a tie the result of the stricter pass is kept.
    if (length > best_length) {
      best_doc = std::move(doc);
      best_article = article;
      best_length = length;
    }
  }
  if (best_article == nullptr || best_length == 0) return std::nullopt;
  auto base = net::WebUrl::parse(page_url);
  ReadableArticle article;
  article.title = rd_trim_text(best_doc->title);
  // All blanks are collapsed, newlines too, so the plain text is a single line; only the Markdown
  // keeps the paragraphs.
  article.text = md_trim(md_collapse(rd_text_content(best_article)));
  article.markdown = md_render(best_article, base ? &*base : nullptr);
  return article;
}

std::optional<std::string> page_markdown(std::string_view html, std::string_view page_url) {
  auto article = read_article(html, page_url);
  if (!article) return std::nullopt;
  return std::move(article->markdown);
}

}  // namespace corvanel::tools::web
