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
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvanel::notebook::latex {

// Where the fragment will stand. Inline math (between "$" or "\(" "\)", a unit or chemistry
// call) refuses what only a display takes (\tag); so does a table cell's, whose vertical lengths
// (a rule's height, a raise, a row's extra space) may add up to `kGuardCellHeightPoints` at
// most: a row is as tall as its tallest cell, and an 800pt rule put the row's other words past
// the page's foot.
enum class GuardPlace { inline_math, display_math, table_cell };
inline constexpr double kGuardCellHeightPoints = 120;

// The work one document may still spend on the formulas it sets as TeX, in the guard's units:
// each token counted with the weight of the arguments it stands in, mhchem's and siunitx's
// calls by what they cost (mhchem reads some 6 ms a character), and each length by the page or
// the lines it fills (a 1000pt rule some 11,000), about ten microseconds of pdfLaTeX a unit. The export draws every formula it admits from one budget, so that any chat
// compiles in seconds; past it, formulas are written as source like refused ones.
class LatexBudget {
 public:
  static constexpr std::uint64_t kDocumentWork = 600'000;
  // soul typesets what a highlight holds about six times over (a highlighted \ce costs six).
  static constexpr std::uint32_t kHighlightTimes = 6;

  explicit LatexBudget(std::uint64_t work = kDocumentWork) : left_(work) {}
  // Takes `work` as many times as the formulas are set when that much is left.
  bool draw(std::uint64_t work) {
    work *= times_;
    if (work > left_) return false;
    left_ -= work;
    return true;
  }
  std::uint64_t left() const { return left_; }

  // The highlights written without their colour because soul's work on them was past the
  // budget: the document says so where the first is.
  void leave_out_highlight() { ++highlights_left_out_; }
  std::uint64_t highlights_left_out() const { return highlights_left_out_; }

  // While it lives, the budget's formulas are set `times` times over (none: no budget).
  class Times {
   public:
    Times(LatexBudget* budget, std::uint32_t times) : budget_(budget), saved_(budget ? budget->times_ : 1) {
      if (budget_ != nullptr) budget_->times_ = saved_ * times;
    }
    ~Times() {
      if (budget_ != nullptr) budget_->times_ = saved_;
    }
    Times(const Times&) = delete;
    Times& operator=(const Times&) = delete;

   private:
    LatexBudget* budget_;
    std::uint32_t saved_;
  };

 private:
  std::uint64_t left_;
  std::uint32_t times_ = 1;
  std::uint64_t highlights_left_out_ = 0;
};

// With a budget, an admitted fragment's work is drawn from it, and a fragment that needs more
// than is left is refused.
bool latex_guard(std::string_view fragment, bool dollars_allowed, GuardPlace place = GuardPlace::inline_math,
                 LatexBudget* budget = nullptr);

// The formula with each character typed as a symbol that the text writer's table names (α, ≤,
// ×, →) written as that command ("\alpha", "\le"), so that the guard reads it and TeX sets it as
// the formula's own. Other characters stay as they are, and the guard refuses them.
std::string math_symbol_commands(std::string_view formula);

// The formula with the degree and micro signs typed in a unit of siunitx (\SI{25}{°C},
// \qty{3}{µm}) written as its unit and prefix ("\degreeCelsius", "\micro m"): siunitx sets a
// unit as math, where the text's ° and µ vanish.
std::string unit_symbol_commands(std::string_view formula);

// The formula with mhchem's triple bond ("\ce{HC#CH}") written "{\equiv}" in math and
// "$\equiv$" in running text (`text`): mhchem reads both as the bond, and a highlight's or a
// link's macro, reading the "#" into a definition, stopped the run ("Illegal parameter number").
std::string chemistry_bond_commands(std::string_view formula, bool text);

// The amsmath display environments ("align", "gather*", ...) that stand only on their own, never
// inside "$...$" or "\[...\]"; the export refuses a formula that still holds one after
// `math_env_to_latex`. `split` stands only in display math.
bool holds_display_environment(std::string_view latex, GuardPlace place);

// The control words admitted anywhere, and those admitted only inside a unit macro.
std::span<const std::string_view> latex_guard_macros();
std::span<const std::string_view> latex_guard_unit_names();

}  // namespace corvanel::notebook::latex
