#pragma once
// One learner or agent text of the LaTeX export with the learner's highlights in colour: the
// converter renders the text with private-use marks around the highlighted pieces (U+E001 to
// U+E003 open a key, exam or confusing piece, U+E000 closes one), and each pair of marks that
// survives in order becomes {\sethlcolor{<colour>}\hl{...}}. What soul would take apart stands
// beside \hl instead: a display as written, and a formula, call or group holding a control
// sequence of its own in a box of the highlight's colour (a box soul never opens), so that any
// formula the export writes can be highlighted. Pure; none fails.
#include "notebook/export_items.h"

#include <string>
#include <string_view>

namespace corvanel::notebook::latex {

class LatexBudget;

// Its formulas are drawn from `budget` when one is given (the document's).
std::string render_highlighted_latex(const std::unordered_map<std::string, std::vector<HighlightSpan>>& spans,
                                     const ExportItem& item, std::string_view markdown, LatexBudget* budget = nullptr);

// LaTeX that is to stand inside \hl: math, most commands and every character outside ASCII
// boxed, so that soul can split the rest into letters.
std::string protect_for_highlight(std::string_view latex);

// "cvhlkey", "cvhlexam" or "cvhlconfusing".
std::string_view highlight_colour_name(HighlightColor color);

}  // namespace corvanel::notebook::latex
