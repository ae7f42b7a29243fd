/*
 * Converts a tree of CNXML nodes to Markdown blocks by recursive descent, with one ModuleWriter
 * carrying the state. Text collects in the writer's paragraph, while formulas, links and other
 * pieces that must stay whole are set aside in a list and represented there by numbered markers.
 * Block elements call finish_paragraph on both sides of their content; it collapses white space,
 * swaps the markers for the pieces and appends a block, followed by waiting footnote definitions.
 * The context is passed by value, so a change made for one element reaches its descendants and not
 * its siblings. Whoever starts a conversion must finish the last paragraph, or its text stays in
 * the writer.
 */
#include "tools/openstax/cnxml.h"

#include "base/unicode.h"
#include "tools/openstax/mathml/mathml.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace corvanel::tools::openstax {

namespace {

// Elements that do no more than separate their content from its surroundings. The array size must
// match the entries: with too few, the spare empty names would match an element whose name is
// empty.
constexpr std::array<std::string_view, 16> kPlainBlockElements{
    "para", "code", "rule", "statement", "proof", "block", "subfigure", "glossary", "problem",
    "solution", "caption", "meaning", "definition", "commentary", "preformat", "div"};

bool is_plain_block_element(std::string_view name) {
  return std::ranges::find(kPlainBlockElements, name) != kPlainBlockElements.end();
}

// Lets a script or footnote reference attach to what precedes it. A marker does not end in a
// space, so a piece is never damaged.
void trim_paragraph_spaces(ModuleWriter& writer) {
  while (writer.paragraph.ends_with(' ')) writer.paragraph.pop_back();
}

// The first call closes text that came before the element, the second keeps later text out of it.
// Finishing an empty paragraph adds no block for it, so nested block elements do not produce blank
// ones.
void convert_cnxml_block(ModuleWriter& writer, const XmlNode& element, ConvertContext context) {
  finish_paragraph(writer);
  cnxml_to_markdown(writer, element.children, context);
  finish_paragraph(writer);
}

void convert_cnxml_spaced(ModuleWriter& writer, const XmlNode& element, ConvertContext context) {
  writer.paragraph += ' ';
  cnxml_to_markdown(writer, element.children, context);
  writer.paragraph += ' ';
}

void write_cnxml_title(ModuleWriter& writer, const XmlNode& element, ConvertContext context) {
  finish_paragraph(writer);
  const auto title = cnxml_inline_text(element.children);
  if (title.empty()) return;
  std::string line;
  // Depth 1 gives "##" and depth 5 or more gives "######", the deepest Markdown heading. At depth
  // 0, which includes titles inside notes, examples, exercises and figures, the title is a bold
  // line instead.
  if (context.depth > 0) {
    line.assign(static_cast<std::size_t>(std::min<std::uint64_t>(context.depth + 1, 6)), '#');
    line += ' ' + title;
  } else {
    line = "**" + title + "**";
  }
  // The title goes straight to the blocks, which is why the open paragraph had to be finished
  // first: its text would otherwise come out after the title.
  writer.blocks.push_back({{{true, std::move(line)}}});
}

void write_cnxml_math(ModuleWriter& writer, const XmlNode& element, ConvertContext context) {
  const auto latex = mathml::collapse_spaces(mathml::mathml_children_to_latex(element, std::nullopt));
  if (latex.empty()) return;
  // A formula is displayed when it lies below an equation or says display="block" itself; a
  // missing attribute means inline.
  if (!context.display_math && find_view_by_local_name(element, "display") != "block") {
    writer.paragraph += ' ';
    push_atomic_piece(writer, "$" + latex + "$");
    writer.paragraph += ' ';
    return;
  }
  finish_paragraph(writer);
  push_atomic_piece(writer, "$$" + latex + "$$");
  finish_paragraph(writer);
}

void write_cnxml_script(ModuleWriter& writer, const XmlNode& element, ConvertContext context) {
  const auto latex = mathml::text_to_latex_math(xml_text_content(element));
  const bool holds_math = std::ranges::any_of(element.children, [](const XmlNode& child) {
    return child.is_element() && child.name == "math";
  });
  // A script that contains a formula, or has no text to convert, is written through the ordinary
  // conversion, so that the formula gets its own MathML treatment. Only direct children are
  // checked.
  if (latex.empty() || holds_math) {
    convert_cnxml_spaced(writer, element, context);
    return;
  }
  // Inline math leaves a space behind its marker. Removing it lets push_atomic_piece see the
  // marker and join the two, so "$x$" followed by a superscript 2 becomes "$x^{2}$".
  trim_paragraph_spaces(writer);
  push_atomic_piece(writer, std::string("$") + (element.name == "sub" ? "_" : "^") + "{" + latex + "}$");
}

// The trimmed attribute when it is an http(s) address.
std::optional<std::string> cnxml_http_url(const XmlNode& element) {
  const auto url = find_view_by_local_name(element, "url");
  if (!url) return std::nullopt;
  const auto trimmed = base::trim(*url);
  if (!is_http_url(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool is_module_id(std::string_view text) {
  return text.size() > 1 && text.front() == 'm' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void write_cnxml_link(ModuleWriter& writer, const XmlNode& element) {
  const auto label = cnxml_inline_text(element.children);
  // A web address takes precedence over a document reference. Otherwise the label is written as
  // text, and a module id follows it in parentheses: "Motion" with document "m42" reads "Motion
  // (module m42)".
  if (auto url = cnxml_http_url(element)) {
    push_markdown_link(writer, label, *url);
    return;
  }
  const auto document = base::trim(find_view_by_local_name(element, "document").value_or(""));
  writer.paragraph += ' ';
  append_cnxml_text(writer, label);
  if (is_module_id(document)) writer.paragraph += " (module " + std::string(document) + ") ";
  else writer.paragraph += ' ';
}

void write_cnxml_cite(ModuleWriter& writer, const XmlNode& element) {
  for (const auto& child : element.children) {
    // The first note directly inside the citation becomes a footnote and stands for the whole
    // element; its other content is not written.
    if (child.is_element() && child.name == "note") {
      add_footnote(writer, cnxml_inline_text(child.children));
      return;
    }
  }
  const auto label = cnxml_inline_text(element.children);
  if (auto url = cnxml_http_url(element)) push_markdown_link(writer, label, *url);
  else if (!label.empty()) push_atomic_piece(writer, "*" + label + "*");
}

void convert_cnxml_element(ModuleWriter& writer, const XmlNode& element, ConvertContext context) {
  const std::string_view name = element.name;
  if (is_plain_block_element(name)) return convert_cnxml_block(writer, element, context);
  if (name == "section") {
    ++context.depth;
    return convert_cnxml_block(writer, element, context);
  }
  if (name == "note" || name == "example" || name == "exercise" || name == "figure") {
    // Resetting the depth makes titles in these boxes bold lines, so they do not appear as
    // headings of the surrounding section.
    context.depth = 0;
    return convert_cnxml_block(writer, element, context);
  }
  if (name == "list") {
    const bool numbered = find_view_by_local_name(element, "list-type") == "enumerated";
    context.list_kind = numbered ? ListKind::numbered : ListKind::bullet;
    return convert_cnxml_block(writer, element, context);
  }
  if (name == "equation") {
    context.display_math = true;
    return convert_cnxml_block(writer, element, context);
  }
  if (name == "item") {
    finish_paragraph(writer);
    // The number is always 1 because Markdown renderers count ordered items themselves. Clearing
    // the list kind keeps it from reaching nested items; a nested list sets its own.
    writer.paragraph += context.list_kind == ListKind::numbered ? "1. " : "- ";
    context.list_kind = ListKind::none;
    cnxml_to_markdown(writer, element.children, context);
    return finish_paragraph(writer);
  }
  if (name == "title") return write_cnxml_title(writer, element, context);
  if (name == "math") return write_cnxml_math(writer, element, context);
  if (name == "sub" || name == "sup") return write_cnxml_script(writer, element, context);
  if (name == "link") return write_cnxml_link(writer, element);
  if (name == "cite") return write_cnxml_cite(writer, element);
  if (name == "footnote") return add_footnote(writer, cnxml_inline_text(element.children));
  if (name == "newline") {
    // A real newline would be collapsed with the other white space, so a quote carries a
    // private-use character that becomes a line break once the quote is assembled.
    if (writer.quote_mode) writer.paragraph += kQuoteLineBreak;
    else finish_paragraph(writer);
    return;
  }
  if (name == "space") {
    writer.paragraph += ' ';
    return;
  }
  if ((name == "image" || name == "media") && element.children.empty()) return;
  if (name == "table") return write_cnxml_table(writer, element);
  if (name == "quote") return write_cnxml_quote(writer, element, context);
  // Fallback for names not handled above: the content stays in the current paragraph, with spaces
  // that keep it apart from its neighbours.
  convert_cnxml_spaced(writer, element, context);
}

// The paragraph text cut at its markers into plain and atomic segments.
std::vector<MarkdownSegment> cut_paragraph(std::string_view text, const std::vector<std::string>& pieces) {
  std::vector<MarkdownSegment> segments;
  while (!text.empty()) {
    const auto start = text.find(kPieceStart);
    // When no marker is left, `start` is npos and substr takes the whole remainder. A marker at
    // position 0 adds no empty segment. With the piece "$x$", "a", marker 0 and "b" give plain
    // "a", atomic "$x$" and plain "b".
    if (start != 0) segments.push_back({false, std::string(text.substr(0, start))});
    if (start == std::string_view::npos) break;
    text.remove_prefix(start + kPieceStart.size());
    const auto end = text.find(kPieceEnd);
    if (end == std::string_view::npos) {
      if (!text.empty()) segments.push_back({false, std::string(text)});
      break;
    }
    const auto digits = text.substr(0, end);
    std::size_t index = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The index must be digits to the end and within the list; a marker that fails this is dropped
    // without a segment.
    if (error == std::errc() && stop == digits.data() + digits.size() && !digits.empty() && index < pieces.size()) {
      segments.push_back({true, pieces[index]});
    }
    text.remove_prefix(end + kPieceEnd.size());
  }
  return segments;
}

// Accepts inline formulas only. Display formulas start with "$$" and must not be joined to a
// neighbour.
bool is_dollar_formula(std::string_view piece) {
  return piece.size() > 1 && piece.starts_with('$') && piece.ends_with('$') && !piece.starts_with("$$");
}

void replace_all_in(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so replacing "[" by "\[" does not find its own
  // result again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::vector<MarkdownBlock> cnxml_to_markdown(std::span<const XmlNode> nodes) {
  ModuleWriter writer;
  cnxml_to_markdown(writer, nodes, ConvertContext{});
  finish_paragraph(writer);
  return std::move(writer.blocks);
}

void cnxml_to_markdown(ModuleWriter& writer, std::span<const XmlNode> nodes, ConvertContext context) {
  for (const auto& node : nodes) {
    if (node.is_element()) convert_cnxml_element(writer, node, context);
    else append_cnxml_text(writer, node.text);
  }
}

void finish_paragraph(ModuleWriter& writer) {
  // White space is collapsed while the pieces are still markers, so spacing inside formulas and
  // links is untouched. Taking the pieces out resets their numbering to 0 for the next paragraph.
  const auto text = normalize_whitespace(writer.paragraph);
  writer.paragraph.clear();
  const auto pieces = std::exchange(writer.pieces, {});
  if (!text.empty()) {
    auto segments = cut_paragraph(text, pieces);
    if (!segments.empty()) writer.blocks.push_back({std::move(segments)});
  }
  // Runs for an empty paragraph too, so that waiting definitions are not held back.
  emit_pending_notes(writer);
}

// Uses a writer of its own, so the caller's open paragraph and pieces are not disturbed.
std::string cnxml_inline_text(std::span<const XmlNode> nodes) {
  ModuleWriter writer;
  cnxml_to_markdown(writer, nodes, ConvertContext{});
  finish_paragraph(writer);
  std::string joined;
  for (std::size_t i = 0; i < writer.blocks.size(); ++i) {
    if (i > 0) joined += ' ';
    for (const auto& segment : writer.blocks[i].segments) {
      const auto& text = segment.text;
      // A display formula cannot stand within a line, so "$$x$$" becomes "$x$". The length test
      // ensures that the opening and closing pairs do not overlap.
      if (segment.atomic && text.size() > 3 && text.starts_with("$$") && text.ends_with("$$")) {
        joined += '$';
        joined += std::string_view(text).substr(2, text.size() - 4);
        joined += '$';
      } else {
        joined += text;
      }
    }
  }
  return normalize_whitespace(joined);
}

// Leading and trailing white space disappears as well, which is why the converter can add spaces
// around elements without checking for doubles.
std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto word : base::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool is_http_url(std::string_view text) {
  if (!text.starts_with("http://") && !text.starts_with("https://")) return false;
  // The loop has no step of its own; next_scalar moves the index past each character.
  for (std::size_t i = 0; i < text.size();) {
    if (base::is_white_space(base::next_scalar(text, i))) return false;
  }
  return true;
}

void append_cnxml_text(ModuleWriter& writer, std::string_view text) {
  auto& out = writer.paragraph;
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto rest = text.substr(i);
    // A dollar sign from the source would otherwise open a formula, and a marker character from
    // the source could be taken for a piece.
    if (text[i] == '$') {
      out += "\\$";
    } else if (rest.starts_with(kPieceStart) || rest.starts_with(kPieceEnd)) {
      out += ' ';
      // Both markers are three bytes long, so either is skipped by two here and one in the loop
      // step.
      i += kPieceStart.size() - 1;
    } else {
      out += text[i];
    }
  }
}

void push_atomic_piece(ModuleWriter& writer, std::string piece) {
  // Side by side, "$x$" and "$^{2}$" would form "$$" in the middle. Dropping the closing dollar of
  // the first and the opening one of the second gives "$x^{2}$" under the existing marker. A space
  // between them prevents the join.
  if (writer.paragraph.ends_with(kPieceEnd) && !writer.pieces.empty() && is_dollar_formula(writer.pieces.back()) &&
      is_dollar_formula(piece)) {
    auto& last = writer.pieces.back();
    last.pop_back();
    last.append(piece, 1);
    return;
  }
  writer.paragraph += kPieceStart;
  writer.paragraph += std::to_string(writer.pieces.size());
  writer.paragraph += kPieceEnd;
  writer.pieces.push_back(std::move(piece));
}

void push_markdown_link(ModuleWriter& writer, std::string_view label, std::string_view url) {
  // A URL standing in for an empty label is escaped too: its brackets would end the label.
  std::string text(label.empty() ? url : label);
  replace_all_in(text, "[", "\\[");
  replace_all_in(text, "]", "\\]");
  std::string destination(url);
  // Parentheses could end the destination early, so such an address is put in angle brackets. Its
  // own angle brackets are encoded before that: "x(1)<2" becomes "<x(1)%3C2>".
  if (destination.find_first_of("<>() ") != std::string::npos) {
    replace_all_in(destination, " ", "%20");
    replace_all_in(destination, "<", "%3C");
    replace_all_in(destination, ">", "%3E");
    destination = "<" + destination + ">";
  }
  push_atomic_piece(writer, "[" + text + "](" + destination + ")");
}

// An empty note uses up no number. The reference goes into the running paragraph, while the
// definition waits until that paragraph is finished and so does not split it.
void add_footnote(ModuleWriter& writer, std::string_view text) {
  if (text.empty()) return;
  const auto number = std::to_string(++writer.footnote_count);
  trim_paragraph_spaces(writer);
  push_atomic_piece(writer, "[^" + number + "]");
  writer.paragraph += ' ';
  writer.pending_notes.push_back("[^" + number + "]: " + std::string(text));
}

void emit_pending_notes(ModuleWriter& writer) {
  // Inside a quote the definitions are kept, and write_block_quote hands them to the outer writer.
  if (writer.quote_mode) return;
  for (auto& note : writer.pending_notes) writer.blocks.push_back({{{false, std::move(note)}}});
  writer.pending_notes.clear();
}

}  // namespace corvanel::tools::openstax
