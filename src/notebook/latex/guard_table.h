#pragma once
// The vocabulary of the LaTeX guard (guard.cpp reads with it): every admitted control word
// with the arguments it takes, the modes it stands in, the kind of item it leaves and how many
// times it typesets its arguments; and the small grammars of the argument kinds that are not
// TeX lists (lengths, colours, column specs, siunitx numbers and units, chemistry).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace corvanel::notebook::latex::guard_detail {

// What one argument of a command may hold.
enum class Arg : std::uint8_t {
  none,               // no further argument
  math,               // a math list: a group, or one token that stands as one math symbol
  math_group,         // a math list, braced only
  fraction_part,      // a math list that TeX sets beside the command's own generalised fraction
                      // (\frac's numerator): no \over, \atop, \choose, ... at its top level
  capitals,           // capital letters A to Z, a group or one: all that \mathbb and \mathcal hold
  font_letters,       // letters and digits, a group or one: all that \mathfrak holds
  same,               // a list in the mode the command stands in, group or one token
  text,               // a text list: a group, or one plain character
  text_group,         // a text list, braced only
  opt_math,           // [math], optional
  opt_root,           // [math], optional; when given, the root typesets both four times
  opt_smash,          // [t] or [b], optional
  opt_cfrac,          // [l], [c] or [r], optional
  dimension,          // {length} within the guard's bound: a width
  skip,               // {length} with its "plus" and "minus" lengths, each within the bound
  height,             // {length} within the guard's bound: a height
  opt_dimension,      // [length], optional: how far a rule is raised
  kern_length,        // a length written directly after the command, in TeX's units but mu
  mu_length,          // the same in mu
  glue,               // a length with its "plus" and "minus" lengths, written after the command
  mu_glue,            // the same in mu
  opt_colour_model,   // [rgb], [RGB], [HTML], [gray] or [cmyk], optional: the next colour's model
  colour,             // {name} of one of xcolor's base colours, or {values} in the model given
  delimiter,          // one delimiter token
  genfrac_delimiters, // {}{} or {delimiter}{delimiter}: one alone stops the run
  genfrac_rule,       // {} or {length}
  genfrac_style,      // {} or {0} to {3}
  substack,           // {rows separated by \\}
  si_options,         // [key=value,...] of the few siunitx keys known, optional
  si_number,          // {a number siunitx parses}
  si_unit,            // {a unit siunitx parses}
  si_angle,           // {number} or {d;m;s}
  chemistry,          // {an mhchem formula}
  physical_unit,      // {an mhchem unit}
};

// What a command leaves in a math list, for the script and \limits rules.
enum class Kind : std::uint8_t {
  symbol,   // one math character: stands alone as a script or a lone argument
  atom,     // an atom that is not one token (a macro, a box, a construction)
  op,       // an operator atom: \limits may follow
  glue,     // no atom (space, penalty, style or font switch): the atom before stays current
  special,  // read by the guard's own rules (\begin, \left, \tag, \over, ...)
};

inline constexpr std::uint8_t kMathMode = 1;
inline constexpr std::uint8_t kTextMode = 2;
inline constexpr std::uint8_t kMath = kMathMode;
inline constexpr std::uint8_t kBoth = kMathMode | kTextMode;

struct Command {
  std::string_view name;
  Kind kind;
  std::uint8_t modes;
  // How many times the command typesets its arguments (four for those set once per math style).
  std::uint8_t weight;
  std::array<Arg, 6> args;
  std::uint8_t arity() const {
    std::uint8_t n = 0;
    while (n < args.size() && args[n] != Arg::none) ++n;
    return n;
  }
};

// nullptr for a name the guard does not admit.
const Command* find_guard_command(std::string_view name);
std::span<const Command> guard_commands();
std::span<const std::string_view> guard_command_names();
std::span<const std::string_view> guard_unit_names();

// The grammars, each on the whole text of one argument (without its brackets).
// A length of TeX's units, at most 1000pt in size whatever the font; its size in points (an em
// and an ex taken at the largest font size) when it is one.
bool is_guard_length(std::string_view text);
std::optional<double> guard_length_points(std::string_view text);
// The points of a skip, "length plus length minus length" (either part optional), all lengths
// taken whatever their sign; none when it is not one.
std::optional<double> guard_skip_points(std::string_view text);
// The bytes of the length a primitive reads at the start of `text` (\kern3pt, \mkern 6mu, the
// same bound), its size in `*points`; 0 when none.
std::size_t guard_length_prefix(std::string_view text, bool mu, double* points = nullptr);
// What a length makes costs work of its own: a rule or a space of a page's height, or a page's
// lines' worth of width, makes a page whatever its tokens cost.
inline constexpr std::uint64_t kGuardPageWork = 6'000;
// The work of a length of `points` that stretches the page (`vertical`: a rule's height and
// depth, a row's extra space, a fraction's rule) or a line.
std::uint64_t guard_length_work(double points, bool vertical);
// A base colour or an xcolor mix of them ("red!30", "blue!50!black"); with a model ("rgb",
// "RGB", "HTML", "gray", "cmyk"), the values it takes ("1,0,0", "255,0,0", "FF0000", "0.5").
bool is_guard_colour(std::string_view text);
bool is_guard_colour(std::string_view text, std::string_view model);
bool is_guard_colour_model(std::string_view model);
// The column count of an array spec made of l, c, r, |, "p{length}", "@{...}" (whose content
// `inserted` must admit: it is set in every row) and "*{n}{...}"; 0 when it is no such spec or
// has more than 64 columns. Bit k of `text_columns` tells that column k is a p column, whose
// cells are paragraphs of text; `*widths` adds up the widths of the p columns in points.
int guard_column_count(std::string_view spec, const std::function<bool(std::string_view)>& inserted,
                       std::uint64_t& text_columns, double* widths = nullptr);
bool is_si_number(std::string_view text);
bool is_si_unit(std::string_view text);
bool is_si_angle(std::string_view text);
bool is_si_options(std::string_view text);
// Chemistry without dollars (the reader handles "$...$" pieces itself and passes the rest).
bool is_chemistry_piece(std::string_view text);
// The work mhchem spends on such a piece, in the guard's units (about ten microseconds of
// pdfLaTeX each): its parser is slow, some 6 ms a character.
std::uint64_t chemistry_work(std::string_view text);
bool is_physical_unit(std::string_view text);
// A delimiter at the start of `text`: its length in bytes, 0 when none.
std::size_t guard_delimiter_length(std::string_view text);

}  // namespace corvanel::notebook::latex::guard_detail
