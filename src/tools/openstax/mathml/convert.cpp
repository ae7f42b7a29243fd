/*
 * Turns a MathML element tree into LaTeX by recursion. mathml_to_latex picks a converter from the
 * element's name; containers go on to mathml_children_to_latex, which sends its children through
 * row_item_to_latex and so back to mathml_to_latex. A mathvariant is handed down as an argument,
 * and an element's own attribute takes its place where the converter reads it. Pieces are mostly
 * joined with push_latex, so that a command and a following letter stay separate, and extra spaces
 * are squeezed out later by collapse_spaces. Nothing is kept between calls.
 */
#include "tools/openstax/mathml/latex_symbols.h"
#include "tools/openstax/mathml/mathml.h"

#include "base/unicode.h"

#include <charconv>

namespace corvanel::tools::openstax::mathml {

namespace {

std::string trimmed_text_under(const XmlNode& element) {
  return std::string(base::trim(xml_text_content(element)));
}

bool mathml_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool mathml_ascii_alnum(char c) { return mathml_ascii_letter(c) || (c >= '0' && c <= '9'); }

// Counts decoded characters rather than bytes: one scalar is read and must use up the whole text,
// so a two-byte letter passes while a letter with a combining mark does not.
bool is_single_character(std::string_view text) {
  std::size_t i = 0;
  if (text.empty()) return false;
  base::next_scalar(text, i);
  return i == text.size();
}

bool is_mo(const XmlNode* element) { return element->name == "mo"; }

// The strings are UTF-8 bytes. Each of them also has an entry in latex_fence, which would
// otherwise turn it into a plain "(", so a new fence has to be added in both places.
bool is_opening_depth_fence(std::string_view t) {
  return t == "(" || t == "[" || t == "{" || t == "\xE2\x9F\xA8" || t == "\xE2\x8C\xA9" ||
         t == "\xE3\x80\x88" || t == "\xE2\x8C\x8A" || t == "\xE2\x8C\x88";
}

bool is_closing_depth_fence(std::string_view t) {
  return t == ")" || t == "]" || t == "}" || t == "\xE2\x9F\xA9" || t == "\xE2\x8C\xAA" ||
         t == "\xE3\x80\x89" || t == "\xE2\x8C\x8B" || t == "\xE2\x8C\x89";
}

bool is_bar_fence(std::string_view t) { return t == "|" || t == "\xE2\x80\x96" || t == "\xE2\x88\xA5"; }

// Whether the first and last members of a row are a matching pair of fences.
bool fences_pair_up(const std::vector<const XmlNode*>& members, std::string_view open) {
  // A bar looks the same on both sides, so depth can't be tracked and the bars are counted
  // instead. "|a|" has two and pairs up; "|a|+|b|" has four and is left as a plain row.
  if (is_bar_fence(open)) {
    int count = 0;
    for (const auto* member : members) {
      if (is_mo(member) && trimmed_text_under(*member) == open) ++count;
    }
    return count == 2;
  }
  // Kinds of bracket are not compared, so a half-open interval such as "[0,1)" pairs up: the depth
  // goes to 1 at "[" and back to 0 at ")".
  int depth = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!is_mo(members[i])) continue;
    const auto t = trimmed_text_under(*members[i]);
    if (is_opening_depth_fence(t)) ++depth;
    else if (is_closing_depth_fence(t)) --depth;
    // Reaching zero before the last member means the first fence was closed early. In "(a)+(b)"
    // that happens at the first ")", so the outer two fences don't belong together.
    if (depth == 0 && i + 1 < members.size()) return false;
  }
  return depth == 0;
}

// A single middle member that is (through mrows of one element each) a table is a matrix.
std::string fence_middle_to_latex(const XmlNode& member, MathVariant variant, bool only_member) {
  if (only_member) {
    const XmlNode* inner = &member;
    while (inner->name == "mrow") {
      const auto children = collect_child_elements(*inner);
      // An mrow with no child or with several ends the walk; the member is then converted as an
      // ordinary row item.
      if (children.size() != 1) break;
      inner = children.front();
    }
    // The last argument is true because the caller writes the fences around this table;
    // mathml_to_latex passes false for a table that stands alone.
    if (inner->name == "mtable") return mtable_to_latex(*inner, variant, true);
  }
  return row_item_to_latex(member, variant);
}

// Guards the \left...\right branch of mathml_children_to_latex, which visits elements and would
// drop any text lying directly between them.
bool has_blank_direct_text_only(const XmlNode& element) {
  for (const auto& child : element.children) {
    if (!child.is_element() && !base::trim(child.text).empty()) return false;
  }
  return true;
}

// Without a variant, "sin" gives \sin, "x" stays x, "abc" gives \operatorname{abc} and "x1" gives
// \mathrm{x1}. With a variant, its own or inherited, the function-name and operator forms are
// skipped and the converted text goes to apply_mathvariant, so a bold "sin" becomes \mathbf{sin}.
std::string identifier_to_latex(const XmlNode& element, MathVariant inherited) {
  const auto t = trimmed_text_under(element);
  if (t.empty()) return {};
  const auto own = find_view_by_local_name(element, "mathvariant");
  const bool plain = !own && !inherited;
  if (plain && is_function_name(t)) return "\\" + t;
  std::string x;
  if (is_single_character(t)) {
    x = char_text_to_latex(t);
  } else if (plain && std::ranges::all_of(t, mathml_ascii_letter)) {
    return "\\operatorname{" + t + "}";
  } else {
    x = math_text_to_latex(t);
  }
  if (!plain) return apply_mathvariant(own ? *own : *inherited, x);
  if (!is_single_character(t) && std::ranges::all_of(t, mathml_ascii_alnum)) return "\\mathrm{" + x + "}";
  return x;
}

// Characters kept in a text run (escaped), symbols between runs, anything else in the run as
// it is. `wrapper` is "\text" or "\textbf".
std::string text_runs_to_latex(std::string_view text, std::string_view wrapper) {
  std::string out;
  std::string run;
  // Closes the current run. The early return keeps an empty wrapper from being written when two
  // symbols follow each other or the text begins with one.
  const auto flush = [&] {
    if (run.empty()) return;
    out += wrapper;
    out += '{';
    out += run;
    out += '}';
    run.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = base::next_scalar(text, i);
    // This test comes before the symbol lookup, so a character found in both, such as the degree
    // sign, stays in the run.
    if (is_text_kept(c)) {
      run += escape_text_char(c);
    } else if (auto symbol = unicode_to_latex_symbol(c)) {
      // The pending run must be written first to keep the reading order: "a ≤ b" becomes \text{a
      // }\le\text{ b}.
      flush();
      push_latex(out, *symbol);
    } else {
      run += text.substr(start, i - start);
    }
  }
  flush();
  return out;
}

// An element's own or inherited variant matters here in two ways: its presence turns off the
// function-name form, and the two bold values choose \textbf. Other variants give plain \text.
std::string mtext_to_latex(const XmlNode& element, MathVariant inherited) {
  auto raw = xml_text_content(element);
  if (raw.empty()) return {};
  const auto own = find_view_by_local_name(element, "mathvariant");
  const auto word = base::trim(raw);
  if (!own && !inherited && is_function_name(word)) return "\\" + std::string(word);
  // The text is not empty but holds nothing except white space, so one explicit space is kept.
  if (word.empty()) return "\\ ";
  const auto variant = own ? own : inherited;
  const bool bold = variant && (*variant == "bold" || *variant == "bold-italic");
  std::string spaced;
  spaced.reserve(raw.size());
  // Works on the untrimmed text, because blanks at the ends separate words from the math around
  // them, as in \text{ if }. Tabs, newlines and the two-byte no-break space each become one space;
  // left alone, the no-break space would split the run and come out as "\,".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\t' || raw[i] == '\n') spaced += ' ';
    else if (raw.compare(i, 2, "\xC2\xA0") == 0) spaced += ' ', ++i;
    else spaced += raw[i];
  }
  return text_runs_to_latex(spaced, bold ? "\\textbf" : "\\text");
}

// A 32-bit float with an optional "+" and nothing after it.
std::optional<float> parse_space_width(std::string_view text) {
  // std::from_chars does not accept a leading "+", so it is removed beforehand.
  if (text.starts_with('+')) text.remove_prefix(1);
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string mspace_to_latex(const XmlNode& element) {
  if (find_view_by_local_name(element, "linebreak")) return " ";
  const auto width = base::trim(find_view_by_local_name(element, "width").value_or(""));
  if (width == "thinmathspace" || width == "mediummathspace" || width == "verythinmathspace" ||
      width == "veryverythinmathspace") {
    return "\\,";
  }
  if (width == "thickmathspace") return "\\:";
  if (width == "verythickmathspace" || width == "veryverythickmathspace") return "\\;";
  if (width.size() < 2) return "\\ ";
  const auto unit = width.substr(width.size() - 2);
  const auto value = parse_space_width(base::trim(width.substr(0, width.size() - 2)));
  if (!value) return "\\ ";
  // Brings the units to em before choosing a command. For example "5px" is 5 * 0.0625 = 0.3125,
  // which falls below 0.35 and gives "\:".
  float em = 0;
  if (unit == "em") em = *value;
  else if (unit == "ex") em = *value * 0.45f;
  else if (unit == "px") em = *value * 0.0625f;
  else if (unit == "pt") em = *value / 10.0f;
  else return "\\ ";
  // Zero and negative widths produce no output.
  if (em <= 0) return {};
  // The limits are exclusive, so exactly 0.25em already takes the next wider space.
  if (em < 0.25f) return "\\,";
  if (em < 0.35f) return "\\:";
  if (em < 0.75f) return "\\;";
  if (em < 1.5f) return "\\quad ";
  return "\\qquad ";
}

std::string mstyle_to_latex(const XmlNode& element, MathVariant inherited) {
  const auto own = find_view_by_local_name(element, "mathvariant");
  const auto content = collapse_spaces(mathml_children_to_latex(element, own ? own : inherited));
  // The braces end the effect of \displaystyle at the end of this element.
  if (find_view_by_local_name(element, "displaystyle") == "true") return "{\\displaystyle " + content + "}";
  return content;
}

// A non-empty TeX annotation is preferred and returned as written, without the variant. Failing
// that, the first child that is not an annotation is converted.
std::string semantics_to_latex(const XmlNode& element, MathVariant variant) {
  const auto children = collect_child_elements(element);
  for (const auto* child : children) {
    if (child->name != "annotation") continue;
    const auto encoding = base::to_lower(find_view_by_local_name(*child, "encoding").value_or(""));
    if (encoding.find("tex") == std::string::npos) continue;
    if (auto tex = trimmed_text_under(*child); !tex.empty()) return tex;
  }
  for (const auto* child : children) {
    if (child->name != "annotation" && child->name != "annotation-xml") return mathml_to_latex(*child, variant);
  }
  return {};
}

bool is_layout_element(std::string_view name) {
  return name == "mfrac" || name == "msqrt" || name == "mroot" || name == "msub" || name == "msup" ||
         name == "msubsup" || name == "munder" || name == "mover" || name == "munderover" ||
         name == "mmultiscripts" || name == "menclose";
}

// These names need a case of their own, since the fallback of mathml_to_latex would write out the
// text inside them.
bool is_silent_element(std::string_view name) {
  return name == "none" || name == "mprescripts" || name == "annotation" || name == "annotation-xml" ||
         name == "malignmark" || name == "maligngroup";
}

}  // namespace

// The pointers refer to nodes inside element.children, so they hold only while that container is
// left unchanged.
std::vector<const XmlNode*> collect_child_elements(const XmlNode& element) {
  std::vector<const XmlNode*> children;
  for (const auto& child : element.children) {
    if (child.is_element()) children.push_back(&child);
  }
  return children;
}

// A name not listed here, such as mrow, falls through to its children, so unknown wrappers vanish
// while their content stays.
std::string mathml_to_latex(const XmlNode& element, MathVariant variant) {
  const std::string_view name = element.name;
  if (name == "mi") return identifier_to_latex(element, variant);
  if (name == "mn") return apply_element_mathvariant(element, variant, convert_mn_text(xml_text_content(element)));
  if (name == "mo") return operator_text_to_latex(xml_text_content(element));
  if (name == "mtext" || name == "ms") return mtext_to_latex(element, variant);
  if (name == "mspace") return mspace_to_latex(element);
  if (name == "mglyph") return math_text_to_latex(find_view_by_local_name(element, "alt").value_or(""));
  if (name == "mstyle") return mstyle_to_latex(element, variant);
  if (name == "mphantom") return "\\phantom{" + collapse_spaces(mathml_children_to_latex(element, variant)) + "}";
  if (name == "semantics") return semantics_to_latex(element, variant);
  if (name == "maction") {
    const auto children = collect_child_elements(element);
    // Only the first child of an maction is shown; the others are alternatives to it.
    return children.empty() ? std::string() : mathml_to_latex(*children.front(), variant);
  }
  if (name == "mfenced") return convert_mfenced(element, variant);
  if (name == "mtable") return mtable_to_latex(element, variant, false);
  if (is_layout_element(name)) return layout_to_latex(element, variant);
  if (is_silent_element(name)) return {};
  return mathml_children_to_latex(element, variant);
}

// Tries a matched pair of fences first, then a lone opening brace, and otherwise writes the
// children in document order.
std::string mathml_children_to_latex(const XmlNode& element, MathVariant variant) {
  const auto members = collect_child_elements(element);
  const bool blank_text = has_blank_direct_text_only(element);
  if (members.size() >= 2 && is_fence_operator(*members.front(), true)) {
    const auto open = trimmed_text_under(*members.front());
    if (blank_text && is_fence_operator(*members.back(), false) && fences_pair_up(members, open)) {
      std::string out = "\\left" + std::string(latex_fence(open, true));
      // Three members means one fence on either side and a single item between them, the case
      // where a table counts as a matrix.
      const bool only_member = members.size() == 3;
      for (std::size_t i = 1; i + 1 < members.size(); ++i) {
        push_latex(out, fence_middle_to_latex(*members[i], variant, only_member));
      }
      out += "\\right";
      out += latex_fence(trimmed_text_under(*members.back()), false);
      return out;
    }
    // A "{" with no "}" after it is taken as the brace of a case distinction.
    const bool closed_later = std::any_of(members.begin() + 1, members.end(), [](const XmlNode* member) {
      return is_mo(member) && trimmed_text_under(*member) == "}";
    });
    if (open == "{" && !closed_later) {
      std::string out = "\\left\\{";
      for (std::size_t i = 1; i < members.size(); ++i) push_latex(out, row_item_to_latex(*members[i], variant));
      // \left must be matched by \right, and "." is the delimiter that draws nothing.
      out += "\\right.";
      return out;
    }
  }
  // Fences that did not pair up come through here as ordinary operators, without \left or \right.
  std::string out;
  for (const auto& child : element.children) {
    if (child.is_element()) push_latex(out, row_item_to_latex(child, variant));
    else push_latex(out, math_text_to_latex(base::trim(child.text)));
  }
  return out;
}

// Spacing is decided on the converted LaTeX, so "-" and the Unicode minus sign both give " - ".
// Separators get a space after them only.
std::string row_item_to_latex(const XmlNode& element, MathVariant variant) {
  auto r = mathml_to_latex(element, variant);
  if (element.name != "mo") return r;
  const auto t = base::trim(r);
  if (is_spaced_operator(t)) return " " + std::string(t) + " ";
  if (t == ";" || t == ",") return std::string(t) + " ";
  return r;
}

// An operator marked stretchy="false" is refused, which keeps it at its normal size. Bars qualify
// on either side.
bool is_fence_operator(const XmlNode& element, bool opening) {
  if (element.name != "mo" || find_view_by_local_name(element, "stretchy") == "false") return false;
  const auto t = trimmed_text_under(element);
  if (t == "|" || t == "\xE2\x80\x96" || t == "\xE2\x88\xA5") return true;
  return opening ? is_opening_depth_fence(t) : is_closing_depth_fence(t);
}

std::string apply_element_mathvariant(const XmlNode& element, MathVariant variant, std::string_view content) {
  // Returning here avoids wrapping nothing in a font command.
  if (content.empty()) return {};
  const auto own = find_view_by_local_name(element, "mathvariant");
  const auto chosen = own ? own : variant;
  if (!chosen) return std::string(content);
  return apply_mathvariant(*chosen, content);
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  const auto start = out.size() - base::trim_start(out).size();
  out.erase(0, start);
  while (out.ends_with(' ') && !out.ends_with("\\ ")) out.pop_back();
  return out;
}

std::string text_to_latex_math(std::string_view text) {
  std::string joined;
  for (const auto word : base::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (joined.empty()) return {};
  std::size_t count = 0;
  bool simple = true;
  // Stops at the first character outside the simple set. The count may then be short of the full
  // length, but it is not used once simple is false.
  for (std::size_t i = 0; i < joined.size() && simple; ++count) {
    const char32_t c = base::next_scalar(joined, i);
    simple = (c < 0x80 && (mathml_ascii_alnum(static_cast<char>(c)) || c == '*' || c == '+' || c == '-' || c == '.')) ||
             c == 0x2212 || c == 0x2013;
  }
  // "2.5" stays math, while "H2SO4" has five characters and becomes \text{H2SO4}. A space is not
  // in the simple set, so several words go to \text too.
  if (simple && count <= 4) {
    std::string out;
    normalise_dashes(joined, out);
    return out;
  }
  return text_runs_to_latex(joined, "\\text");
}

}  // namespace corvanel::tools::openstax::mathml
