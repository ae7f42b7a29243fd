/*
 * Turns the two-dimensional MathML elements (fractions, radicals, scripts, accents, enclosures)
 * into LaTeX strings. layout_to_latex picks a helper by element name; the helper converts the
 * children by calling back into the general converter with the same variant, then wraps the
 * results in commands and braces. Children count by position among the element nodes: the base
 * comes first, scripts or limits follow. Nothing is kept between calls.
 */
#include "tools/openstax/mathml/latex_symbols.h"
#include "tools/openstax/mathml/mathml.h"

#include "base/unicode.h"

namespace corvanel::tools::openstax::mathml {

namespace {

using LayoutMembers = std::vector<const XmlNode*>;

std::string collapsed_latex(const XmlNode& element, MathVariant variant) {
  return collapse_spaces(mathml_to_latex(element, variant));
}

// The collapsed conversion of member `index`, empty when there is none.
std::string collapsed_member(const LayoutMembers& members, std::size_t index, MathVariant variant) {
  return index < members.size() ? collapsed_latex(*members[index], variant) : std::string();
}

bool is_accent_holder(const XmlNode& element) {
  return element.name == "mo" || element.name == "mi" || element.name == "mtext";
}

std::string layout_trimmed_text(const XmlNode& element) {
  return std::string(base::trim(xml_text_content(element)));
}

// MathML puts the radicand first and the index second, LaTeX the other way round: children x and 3
// give \sqrt[3]{x}.
std::string mroot_to_latex(const LayoutMembers& members, MathVariant variant) {
  if (members.empty()) return {};
  if (members.size() == 1) return "\\sqrt{" + collapsed_member(members, 0, variant) + "}";
  return "\\sqrt[" + collapsed_member(members, 1, variant) + "]{" + collapsed_member(members, 0, variant) + "}";
}

std::string scripts_to_latex(const XmlNode& element, const LayoutMembers& members, MathVariant variant) {
  if (members.empty()) return {};
  const auto base = script_base(*members[0], variant);
  if (element.name == "msub") return base + "_{" + collapsed_member(members, 1, variant) + "}";
  if (element.name == "msup") {
    const auto sup = collapsed_member(members, 1, variant);
    // A superscript of apostrophes alone is already a prime in LaTeX and goes on bare: f with ''
    // gives f''. The empty text would pass the search too, hence the separate test; it ends as
    // ^{}.
    if (!sup.empty() && sup.find_first_not_of('\'') == std::string::npos) return base + sup;
    return base + "^{" + sup + "}";
  }
  return base + "_{" + collapsed_member(members, 1, variant) + "}^{" + collapsed_member(members, 2, variant) + "}";
}

// Scripts alternate sub, super, sub, super; mprescripts sends the rest to the front of the base. A
// `none` child must still fill its slot, or later scripts would change sides. Base X with a, none,
// mprescripts, none, b fills post with (a, empty) and pre with (empty, b), giving {}^{b}X_{a}.
std::string mmultiscripts_to_latex(const LayoutMembers& members, MathVariant variant) {
  if (members.empty()) return {};
  const auto base = script_base(*members[0], variant);
  std::vector<std::string> post;
  std::vector<std::string> pre;
  auto* scripts = &post;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (members[i]->name == "mprescripts") scripts = &pre;
    else if (members[i]->name == "none") scripts->emplace_back();
    else scripts->push_back(collapsed_latex(*members[i], variant));
  }
  const auto pre_text = script_pairs_to_latex(pre);
  const auto post_text = script_pairs_to_latex(post);
  // The empty group gives the leading scripts something to hang on; without it they would attach
  // to whatever precedes the element in its row.
  if (!pre_text.empty()) return "{}" + pre_text + base + post_text;
  return base + post_text;
}

std::string under_over_to_latex(const XmlNode& element, const LayoutMembers& members, MathVariant variant) {
  if (members.empty()) return {};
  const auto b = collapsed_latex(*members[0], variant);
  const XmlNode* under = nullptr;
  const XmlNode* over = nullptr;
  const XmlNode* second = members.size() > 1 ? members[1] : nullptr;
  if (element.name == "munder") under = second;
  else if (element.name == "mover") over = second;
  else {
    under = second;
    over = members.size() > 2 ? members[2] : nullptr;
  }
  // Large operators take their limits as ordinary scripts: \sum with i and n gives \sum_{i}^{n}.
  // The base must be the bare command.
  if (is_big_operator(b)) {
    auto r = b;
    if (under) r += "_{" + collapsed_latex(*under, variant) + "}";
    if (over) r += "^{" + collapsed_latex(*over, variant) + "}";
    return r;
  }
  // Measured on the base before anything is wrapped round it: one Unicode character, even of
  // several bytes, or an atom gets the narrow accent, a longer base the wide one.
  std::size_t first_end = 0;
  if (!b.empty()) base::next_scalar(b, first_end);
  const bool single_atom = (!b.empty() && first_end == b.size()) || is_latex_atom(b);
  auto r = b;
  if (under) {
    const auto command = is_accent_holder(*under) ? under_accent_command(layout_trimmed_text(*under)) : std::nullopt;
    if (command) {
      r = std::string(*command) + "{" + r + "}";
    } else {
      const auto u = collapsed_latex(*under, variant);
      if (r.starts_with("\\underbrace")) r += "_{" + u + "}";
      else r = "\\underset{" + u + "}{" + r + "}";
    }
  }
  // Runs after the lower part, so the over command encloses base and underscript together.
  if (over) {
    const auto pair = is_accent_holder(*over) ? over_accent_commands(layout_trimmed_text(*over)) : std::nullopt;
    if (pair) r = std::string(single_atom ? pair->first : pair->second) + "{" + r + "}";
    else r = "\\overset{" + collapsed_latex(*over, variant) + "}{" + r + "}";
  }
  return r;
}

std::string menclose_to_latex(const XmlNode& element, MathVariant variant) {
  const auto c = collapse_spaces(mathml_children_to_latex(element, variant));
  // The default matches none of the words tested below, so an element without a notation gives its
  // content unchanged.
  const auto notation = find_view_by_local_name(element, "notation").value_or("longdiv");
  const auto words = base::split_white_space(notation);
  const auto has = [&](std::string_view word) { return std::ranges::find(words, word) != words.end(); };
  // The order of the tests is a ranking, since one notation wins when several are given: `box
  // left` gives \boxed. Both diagonals together make \xcancel; any other mix of strikes makes
  // \cancel.
  if (has("verticalstrike") || has("downdiagonalstrike") || has("updiagonalstrike") || has("horizontalstrike")) {
    return (has("updiagonalstrike") && has("downdiagonalstrike") ? "\\xcancel{" : "\\cancel{") + c + "}";
  }
  if (has("box") || has("roundedbox") || has("circle")) return "\\boxed{" + c + "}";
  if (has("left")) return "\\mid " + c;
  if (has("right")) return c + " \\mid";
  if (has("top")) return "\\overline{" + c + "}";
  if (has("bottom")) return "\\underline{" + c + "}";
  return c;
}

}  // namespace

std::string script_base(const XmlNode& element, MathVariant variant) {
  auto b = collapsed_latex(element, variant);
  if (b.empty()) return "{}";
  if (is_latex_atom(b)) return b;
  return "{" + b + "}";
}

std::string mfrac_to_latex(const XmlNode& element, MathVariant variant) {
  const auto members = collect_child_elements(element);
  if (members.empty()) return {};
  const auto num = collapsed_member(members, 0, variant);
  const auto den = collapsed_member(members, 1, variant);
  if (find_view_by_local_name(element, "bevelled") == "true") return "{" + num + "}/{" + den + "}";
  const auto thickness = base::trim(find_view_by_local_name(element, "linethickness").value_or(""));
  // A bar of no thickness means stacked parts without a line, as in a binomial; \genfrac with 0pt
  // draws that and adds no delimiters.
  if (thickness == "0" || thickness == "0px" || thickness == "0em" || thickness == "0pt") {
    return "\\genfrac{}{}{0pt}{}{" + num + "}{" + den + "}";
  }
  return "\\frac{" + num + "}{" + den + "}";
}

std::string script_pairs_to_latex(std::span<const std::string> scripts) {
  std::string out;
  // Steps by pairs; an odd count leaves a last subscript without partner, hence the bound check
  // before i + 1 is read.
  for (std::size_t i = 0; i < scripts.size(); i += 2) {
    if (!scripts[i].empty()) out += "_{" + scripts[i] + "}";
    if (i + 1 < scripts.size() && !scripts[i + 1].empty()) out += "^{" + scripts[i + 1] + "}";
  }
  return out;
}

std::string layout_to_latex(const XmlNode& element, MathVariant variant) {
  const std::string_view name = element.name;
  if (name == "mfrac") return mfrac_to_latex(element, variant);
  if (name == "msqrt") return "\\sqrt{" + collapse_spaces(mathml_children_to_latex(element, variant)) + "}";
  if (name == "menclose") return menclose_to_latex(element, variant);
  const auto members = collect_child_elements(element);
  if (name == "mroot") return mroot_to_latex(members, variant);
  if (name == "msub" || name == "msup" || name == "msubsup") return scripts_to_latex(element, members, variant);
  if (name == "mmultiscripts") return mmultiscripts_to_latex(members, variant);
  if (name == "munder" || name == "mover" || name == "munderover") return under_over_to_latex(element, members, variant);
  return mathml_children_to_latex(element, variant);
}

}  // namespace corvanel::tools::openstax::mathml
