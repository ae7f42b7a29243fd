#pragma once
// Whether a fragment of TeX from a message may enter an exported LaTeX document as TeX: only
// control words and environments that the export's preamble defines and that compile where the
// fragment stands, no parameter or comment characters, no character-code escapes, balanced
// braces, environments, \left/\right pairs and (where allowed at all) dollar signs. Callers show
// a refused fragment as its escaped source.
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
