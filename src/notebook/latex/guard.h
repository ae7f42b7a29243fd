#pragma once
// Whether a fragment of TeX from a message may enter an exported LaTeX document as TeX. The
// fragment is read as TeX will read it: tokens and groups, the mode of each list (math, text,
// an alignment cell), each admitted command with the arguments its table row gives and what
// each may hold, the scripts of each atom, alignment commands only where an alignment is open,
// and the nesting and the work of commands that typeset an argument more than once bounded.
// What the reader cannot show to be sound is refused; callers show a refused fragment as its
// escaped source. With dollars allowed the fragment stands in text (a unit or chemistry call in
// running text); otherwise it is math, and a display environment ("align", "equation", ...) is
// admitted only as the whole of a display-math fragment.
#include <span>
#include <string_view>

namespace corvanel::notebook::latex {

// Where the fragment will stand. Inline math (between "$" or "\(" "\)", a unit or chemistry
// call) refuses what only a display takes (\tag).
enum class GuardPlace { inline_math, display_math };

bool latex_guard(std::string_view fragment, bool dollars_allowed, GuardPlace place = GuardPlace::inline_math);

// The amsmath display environments ("align", "gather*", ...) that stand only on their own, never
// inside "$...$" or "\[...\]"; the export refuses a formula that still holds one after
// `math_env_to_latex`. `split` stands only in display math.
bool holds_display_environment(std::string_view latex, GuardPlace place);

// The control words admitted anywhere, and those admitted only inside a unit macro.
std::span<const std::string_view> latex_guard_macros();
std::span<const std::string_view> latex_guard_unit_names();

}  // namespace corvanel::notebook::latex
