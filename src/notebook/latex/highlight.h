#pragma once
// One learner or agent text of the LaTeX export with the learner's highlights in colour: the
// converter renders the text with noncharacter marks around the highlighted pieces (U+FDD1 to
// U+FDD3 open a key, exam or confusing piece, U+FDD0 closes one; a learner's own are replaced by
// U+FFFD first), and each pair that stands in text, in one group, around a piece that closes
// every group, formula and environment it opens becomes {\sethlcolor{<colour>}\hl{...}}; any
// other piece is written without its highlight, so the document always compiles. What soul
// would take apart stands beside \hl instead: a display as written, a short formula, call or
// group holding a control sequence of its own, and a chemistry or unit call, in a box of the
// highlight's colour (a box soul never opens), a longer one as written (it breaks at the line's end), a link's text in \hl
// inside \href, and a word too long for soul as written. Pure; none fails.
#include "notebook/export_items.h"

#include <string>
#include <string_view>

namespace corvanel::notebook::latex {

class LatexBudget;

// Its formulas, and soul's work on each highlighted piece, are drawn from `budget` when one is
// given (the document's); a piece past the budget is written without its highlight.
std::string render_highlighted_latex(const std::unordered_map<std::string, std::vector<HighlightSpan>>& spans,
                                     const ExportItem& item, std::string_view markdown, LatexBudget* budget = nullptr);

// LaTeX that is to stand inside \hl: math, most commands, the braces \{ and \} (math in the
// text fonts) and every character outside ASCII boxed, so that soul can split the rest into
// letters.
std::string protect_for_highlight(std::string_view latex);

// "cvhlkey", "cvhlexam" or "cvhlconfusing".
std::string_view highlight_colour_name(HighlightColor color);

}  // namespace corvanel::notebook::latex
