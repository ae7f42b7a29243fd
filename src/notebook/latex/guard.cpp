#include "notebook/latex/guard.h"

#include "base/unicode.h"
#include "notebook/closing_search.h"
#include "notebook/latex/guard_table.h"
#include "notebook/latex/inline.h"
#include "tools/openstax/mathml/latex_symbols.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

// The guard reads a fragment as TeX will: tokens and groups, the mode of each list (math, text,
// an alignment cell), the arguments of each command as its table row gives them, the scripts of
// each atom, and the cost of commands that typeset an argument more than once. Whatever it
// cannot show to be sound it refuses.
namespace corvanel::notebook::latex {
namespace guard_detail {
namespace {

// How deep groups, environments and \left lists may nest: TeX allows 255 groups in all, and a
// command's expansion opens some of its own around each level.
constexpr int kGuardMaxDepth = 40;
// The product of the weights of the arguments a token stands in (four for a command set once
// per math style): nested, the work multiplies, and a few levels more keep pdfLaTeX busy for
// minutes.
constexpr std::uint32_t kGuardMaxWeight = 64;
// The tokens of one fragment, each counted with that product.
constexpr std::uint64_t kGuardMaxWork = 40'000;

constexpr std::string_view kMathCharacters = "+-*/=<>()[]|.,;:!?@\"`";
// Characters TeX takes alone as a script or a command's lone argument.
constexpr std::string_view kLoneMathCharacters = "!\"()*+,-./:;<=>?@[]`|";
// Control symbols that are one math symbol; those that are space in math; in text.
constexpr std::string_view kSymbolControlSymbols = "{}|#$%&_";
constexpr std::string_view kSpaceControlSymbols = ",;:! >/-";
constexpr std::string_view kTextControlSymbols = ",;:! {}#$%&_/-";
constexpr std::string_view kTextAccents = "'`^\"~=.";
constexpr std::string_view kTextCharacters = " \t\r\n!\"'()*+,-./:;<=>?@[]`|~";

bool guard_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool guard_digit(char c) { return c >= '0' && c <= '9'; }
bool guard_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool guard_in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }
// What the blackboard and calligraphic fonts hold (their other slots are other symbols: \mathbb{1}
// is a struck-out turnstile, \mathcal{1} an infinity), and what the Fraktur font holds.
bool guard_capital(char c) { return c >= 'A' && c <= 'Z'; }
bool guard_letter_or_digit(char c) { return guard_letter(c) || guard_digit(c); }

// The environments the guard reads, with what their cells allow.
enum class EnvArgument : std::uint8_t { none, position, column_spec, column_pairs, one_column_spec };
enum class EnvPlace : std::uint8_t {
  anywhere,  // inside any math list
  whole_in_display,  // only as the whole of a display fragment's math (split)
  whole,             // only as the whole of a display fragment, standing alone (amsmath's displays)
};
enum class TagScope : std::uint8_t { none, row, environment };
struct Environment {
  std::string_view name;
  int columns;  // 0: given by the argument
  bool rows;    // \\ separates rows
  bool hline;
  TagScope tags;
  EnvArgument argument;
  EnvPlace place;
};
constexpr Environment kGuardEnvironmentTable[] = {
    {"Bmatrix", 10, true, true, TagScope::none, EnvArgument::none, EnvPlace::anywhere},
    {"Vmatrix", 10, true, true, TagScope::none, EnvArgument::none, EnvPlace::anywhere},
    {"align", 64, true, false, TagScope::row, EnvArgument::none, EnvPlace::whole},
    {"align*", 64, true, false, TagScope::row, EnvArgument::none, EnvPlace::whole},
    {"alignat", 0, true, false, TagScope::row, EnvArgument::column_pairs, EnvPlace::whole},
    {"alignat*", 0, true, false, TagScope::row, EnvArgument::column_pairs, EnvPlace::whole},
    {"aligned", 64, true, false, TagScope::none, EnvArgument::position, EnvPlace::anywhere},
    {"alignedat", 0, true, false, TagScope::none, EnvArgument::column_pairs, EnvPlace::anywhere},
    {"array", 0, true, true, TagScope::none, EnvArgument::column_spec, EnvPlace::anywhere},
    {"bmatrix", 10, true, true, TagScope::none, EnvArgument::none, EnvPlace::anywhere},
    {"cases", 2, true, false, TagScope::none, EnvArgument::none, EnvPlace::anywhere},
    {"eqnarray", 3, true, false, TagScope::none, EnvArgument::none, EnvPlace::whole},
    {"eqnarray*", 3, true, false, TagScope::none, EnvArgument::none, EnvPlace::whole},
    {"equation", 1, false, false, TagScope::environment, EnvArgument::none, EnvPlace::whole},
    {"equation*", 1, false, false, TagScope::environment, EnvArgument::none, EnvPlace::whole},
    {"flalign", 64, true, false, TagScope::row, EnvArgument::none, EnvPlace::whole},
    {"flalign*", 64, true, false, TagScope::row, EnvArgument::none, EnvPlace::whole},
    {"gather", 1, true, false, TagScope::row, EnvArgument::none, EnvPlace::whole},
    {"gather*", 1, true, false, TagScope::row, EnvArgument::none, EnvPlace::whole},
    {"gathered", 1, true, false, TagScope::none, EnvArgument::position, EnvPlace::anywhere},
    {"matrix", 10, true, true, TagScope::none, EnvArgument::none, EnvPlace::anywhere},
    {"multline", 1, true, false, TagScope::environment, EnvArgument::none, EnvPlace::whole},
    {"multline*", 1, true, false, TagScope::environment, EnvArgument::none, EnvPlace::whole},
    {"pmatrix", 10, true, true, TagScope::none, EnvArgument::none, EnvPlace::anywhere},
    {"smallmatrix", 10, true, false, TagScope::none, EnvArgument::none, EnvPlace::anywhere},
    {"split", 2, true, false, TagScope::none, EnvArgument::none, EnvPlace::whole_in_display},
    {"subarray", 0, true, false, TagScope::none, EnvArgument::one_column_spec, EnvPlace::anywhere},
    {"vmatrix", 10, true, true, TagScope::none, EnvArgument::none, EnvPlace::anywhere},
};
// \substack's argument: the rows of a one-column subarray.
constexpr Environment kGuardSubstack = {"", 1, true, false, TagScope::none, EnvArgument::none, EnvPlace::anywhere};

const Environment* find_guard_environment(std::string_view name) {
  for (const Environment& env : kGuardEnvironmentTable) {
    if (env.name == name) return &env;
  }
  return nullptr;
}

// Where a math list stands, which decides what ends it and what it may hold.
enum class ListRole : std::uint8_t {
  fragment,   // the whole fragment (inline or display math): \\ and a display's \tag allowed
  group,      // a braced group or an argument
  fraction_part,  // an argument of \frac and its kin, beside their own generalised fraction
  left_body,  // between \left and \right: \middle allowed, \right ends it
  cell,       // an alignment cell: & and \\ end it, \end closes the environment
  dollars,    // math between dollars inside text: "$" ends it
};
enum class ListEnd : std::uint8_t { limit, right, end, tab, row, dollar, failed };

// The open alignment around a cell.
struct OpenAlignment {
  const Environment* env;
  int row_tags = 0;
  int env_tags = 0;
};

// The script state of the atom a math list ends with.
struct AtomState {
  bool atom = false;    // an atom stands last (scripts attach to it)
  bool op = false;      // it is an operator (\limits may follow)
  bool sup = false;
  bool sub = false;
  bool primes = false;  // its superscript is a run of primes still open for "^"
  bool fraction = false;  // the list holds a generalised fraction (\over, \atop, ...)

  void new_atom(bool is_op) {
    atom = true;
    op = is_op;
    sup = sub = primes = false;
  }
};

class GuardReader {
 public:
  GuardReader(std::string_view text, bool dollars, GuardPlace place) : s_(text), dollars_(dollars), place_(place) {}

  std::uint64_t work() const { return work_; }

  bool run() {
    if (s_.find("^^") != std::string_view::npos || has_blank_line()) return false;
    const bool read = dollars_ ? text_list(s_.size())
                               : math_list(s_.size(), ListRole::fragment, nullptr) == ListEnd::limit && i_ == s_.size();
    return read && (place_ != GuardPlace::table_cell || vertical_points_ <= kGuardCellHeightPoints);
  }

 private:
  // A blank line is a paragraph end, which math and command arguments do not take.
  bool has_blank_line() const {
    for (std::size_t at = s_.find('\n'); at != std::string_view::npos; at = s_.find('\n', at + 1)) {
      std::size_t k = at + 1;
      while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t' || s_[k] == '\r')) ++k;
      if (k < s_.size() && s_[k] == '\n') return true;
    }
    return false;
  }

  bool count_token() {
    work_ += weight_;
    return work_ <= kGuardMaxWork;
  }

  void skip_blanks(std::size_t limit) {
    while (i_ < limit && guard_blank(s_[i_])) ++i_;
  }

  // Just past the "}" closing the group that opens at `open`, before `limit`; npos when none.
  std::size_t group_end(std::size_t open, std::size_t limit) const {
    int level = 0;
    for (std::size_t k = open; k < limit; ++k) {
      if (s_[k] == '\\') {
        ++k;
      } else if (s_[k] == '{') {
        ++level;
      } else if (s_[k] == '}' && --level == 0) {
        return k + 1;
      }
    }
    return std::string_view::npos;
  }

  // The "]" closing an optional argument that opens at `open`, outside braces; npos when none
  // (LaTeX would read on to the end of the paragraph).
  std::size_t optional_end(std::size_t open, std::size_t limit) const {
    int level = 0;
    for (std::size_t k = open + 1; k < limit; ++k) {
      if (s_[k] == '\\') {
        ++k;
      } else if (s_[k] == '{') {
        ++level;
      } else if (s_[k] == '}') {
        if (--level < 0) return std::string_view::npos;
      } else if (s_[k] == ']' && level == 0) {
        return k;
      }
    }
    return std::string_view::npos;
  }

  std::string_view word_at(std::size_t at) const {
    std::size_t end = at;
    while (end < s_.size() && guard_letter(s_[end])) ++end;
    return s_.substr(at, end - at);
  }

  bool enter() { return ++depth_ <= kGuardMaxDepth; }
  void leave() { --depth_; }

  // A braced group at the scan position read as a math or text list; false when it is not
  // there, not closed or not sound.
  bool braced_list(std::size_t limit, bool math, ListRole role = ListRole::group) {
    if (i_ >= limit || s_[i_] != '{') return false;
    const std::size_t end = group_end(i_, limit);
    if (end == std::string_view::npos || !enter()) return false;
    ++i_;
    const bool ok = math ? math_list(end - 1, role, nullptr) == ListEnd::limit : text_list(end - 1);
    leave();
    if (!ok || i_ != end - 1) return false;
    i_ = end;
    return true;
  }

  // The content of a braced group at the scan position, moved past it; npos when none.
  bool braced_content(std::size_t limit, std::string_view& content) {
    if (i_ >= limit || s_[i_] != '{') return false;
    const std::size_t end = group_end(i_, limit);
    if (end == std::string_view::npos) return false;
    content = s_.substr(i_ + 1, end - i_ - 2);
    i_ = end;
    return true;
  }

  // One token that stands alone as a math symbol: a character, a symbol control symbol, or a
  // control word that is one math character.
  bool lone_math_token(std::size_t limit) {
    if (i_ >= limit) return false;
    const char c = s_[i_];
    if (guard_letter(c) || guard_digit(c) || guard_in(kLoneMathCharacters, c)) {
      ++i_;
      return count_token();
    }
    if (c != '\\' || i_ + 1 >= limit) return false;
    if (guard_in(kSymbolControlSymbols, s_[i_ + 1])) {
      i_ += 2;
      return count_token();
    }
    const std::string_view word = word_at(i_ + 1);
    const Command* command = find_guard_command(word);
    if (word.empty() || command == nullptr || command->kind != Kind::symbol || command->arity() != 0) return false;
    i_ += 1 + word.size();
    return count_token();
  }

  bool math_argument(std::size_t limit, bool braced_only, ListRole role = ListRole::group) {
    skip_blanks(limit);
    if (i_ < limit && s_[i_] == '{') return braced_list(limit, true, role);
    return !braced_only && lone_math_token(limit);
  }

  // The argument of a font command whose font holds only some characters: one of them, or a
  // group of them and blanks.
  bool font_argument(std::size_t limit, bool (*held)(char)) {
    skip_blanks(limit);
    if (i_ >= limit) return false;
    if (s_[i_] != '{') {
      if (!held(s_[i_])) return false;
      ++i_;
      return count_token();
    }
    std::string_view content;
    return braced_content(limit, content) &&
           std::ranges::all_of(content, [&](char c) { return held(c) || guard_blank(c); }) && count_token();
  }

  bool text_argument(std::size_t limit, bool braced_only) {
    skip_blanks(limit);
    if (i_ < limit && s_[i_] == '{') return braced_list(limit, false);
    if (braced_only || i_ >= limit) return false;
    const char c = s_[i_];
    if (!(guard_letter(c) || guard_digit(c) || (guard_in(kTextCharacters, c) && !guard_blank(c) && c != '~'))) return false;
    ++i_;
    return count_token();
  }

  // An optional "[...]" at the scan position: its content, or none. False when a "[" opens
  // one that never closes.
  bool optional(std::size_t limit, bool& present, std::string_view& content) {
    skip_blanks(limit);
    present = i_ < limit && s_[i_] == '[';
    if (!present) return true;
    const std::size_t close = optional_end(i_, limit);
    if (close == std::string_view::npos) return false;
    content = s_.substr(i_ + 1, close - i_ - 1);
    i_ = close + 1;
    return true;
  }

  // A sub-range of the fragment read as a math list (an optional argument, math in chemistry).
  bool math_range(std::size_t from, std::size_t to) {
    const std::size_t saved = i_;
    i_ = from;
    if (!enter()) return false;
    const bool ok = math_list(to, ListRole::group, nullptr) == ListEnd::limit && i_ == to;
    leave();
    i_ = saved;
    return ok;
  }

  bool delimiter(std::size_t limit) {
    skip_blanks(limit);
    const std::size_t length = guard_delimiter_length(s_.substr(i_, limit - i_));
    if (length == 0) return false;
    i_ += length;
    return count_token();
  }

  bool chemistry(std::string_view content) {
    // "$...$" pieces are math (only where the fragment stands in text: in math a "$" ends it),
    // standing alone between blanks or as the whole text over an arrow ("->[$h\nu$]"). Each is
    // read as math and the rest as chemistry, with the piece a sign there, or a word over the
    // arrow.
    const std::size_t base = static_cast<std::size_t>(content.data() - s_.data());
    std::string rest(content);
    for (std::size_t start = 0;;) {
      const std::size_t open = content.find('$', start);
      if (open == std::string_view::npos) break;
      if (!dollars_) return false;
      const std::size_t close = content.find('$', open + 1);
      if (close == std::string_view::npos || close == open + 1) return false;
      const bool alone = (open == 0 || guard_blank(content[open - 1])) && (close + 1 == content.size() || guard_blank(content[close + 1]));
      const bool over_arrow = open > 0 && content[open - 1] == '[' && close + 1 < content.size() && content[close + 1] == ']';
      // The triple bond as the export writes it in running text ("HC$\\equiv$CH"), read as the
      // bond it is in math ("HC{\\equiv}CH", as long).
      const bool bond = content.substr(open, close + 1 - open) == "$\\equiv$";
      if (!(alone || over_arrow || bond) || !math_range(base + open + 1, base + close)) return false;
      if (bond) {
        rest.replace(open, 8, "{\\equiv}");
        start = close + 1;
        continue;
      }
      for (std::size_t k = open; k <= close; ++k) rest[k] = over_arrow ? ((k - open) % 20 == 19 ? ' ' : 'm') : ' ';
      if (alone) rest[open] = '+';
      start = close + 1;
    }
    return is_chemistry_piece(rest);
  }

  // The arguments of `command`, standing in math or text.
  bool arguments(const Command& command, std::size_t limit, bool math) {
    const std::uint32_t saved_weight = weight_;
    const std::uint32_t saved_call_weight = call_weight_;
    call_weight_ = weight_;
    if (math) weight_ *= command.weight;
    const bool ok = weight_ <= kGuardMaxWeight && each_argument(command, limit, math);
    weight_ = saved_weight;
    call_weight_ = saved_call_weight;
    return ok;
  }

  // What a package spends on an argument beyond its tokens, in the same units (about ten
  // microseconds of pdfLaTeX): mhchem's parser by the characters it reads, siunitx's calls by
  // what they set up.
  static std::uint64_t argument_work(Arg arg, std::string_view content) {
    switch (arg) {
      case Arg::chemistry: return chemistry_work(content);
      case Arg::si_angle: return 300;
      case Arg::si_unit: return 100;
      case Arg::si_number: return 10;
      case Arg::physical_unit: return content.size();
      case Arg::dimension: return guard_length_work(guard_length_points(content).value_or(0), false);
      case Arg::skip: return guard_length_work(guard_skip_points(content).value_or(0), false);
      case Arg::height:
      case Arg::genfrac_rule: return guard_length_work(guard_length_points(content).value_or(0), true);
      default: return 0;
    }
  }

  // Work counted once for the command that stands at the weight `call_weight_`.
  bool add_work(std::uint64_t work) {
    work_ += work * call_weight_;
    return work_ <= kGuardMaxWork;
  }

  bool each_argument(const Command& command, std::size_t limit, bool math) {
    for (std::uint8_t k = 0; k < command.arity(); ++k) {
      const Arg arg = command.args[k];
      bool present = false;
      std::string_view content;
      switch (arg) {
        case Arg::none:
          break;
        case Arg::math:
        case Arg::math_group:
          if (!math_argument(limit, arg == Arg::math_group)) return false;
          break;
        case Arg::fraction_part:
          if (!math_argument(limit, false, ListRole::fraction_part)) return false;
          break;
        case Arg::capitals:
          if (!font_argument(limit, guard_capital)) return false;
          break;
        case Arg::font_letters:
          if (!font_argument(limit, guard_letter_or_digit)) return false;
          break;
        case Arg::kern_length:
        case Arg::mu_length: {
          double points = 0;
          const std::size_t length = guard_length_prefix(s_.substr(i_, limit - i_), arg == Arg::mu_length, &points);
          if (length == 0) return false;
          i_ += length;
          if (!count_token() || !add_work(guard_length_work(points, false))) return false;
          break;
        }
        case Arg::glue:
        case Arg::mu_glue:
          if (!glue(limit, arg == Arg::mu_glue)) return false;
          break;
        case Arg::opt_colour_model:
          if (!optional(limit, present, content) || (present && !is_guard_colour_model(content))) return false;
          colour_model_ = present ? content : std::string_view{};
          break;
        case Arg::genfrac_delimiters: {
          // Both empty (no blank either), or a delimiter in each.
          std::string_view left;
          std::string_view right;
          skip_blanks(limit);
          if (!braced_content(limit, left)) return false;
          skip_blanks(limit);
          if (!braced_content(limit, right)) return false;
          if (!(left.empty() && right.empty()) && !(is_one_delimiter(left) && is_one_delimiter(right))) return false;
          if (!count_token()) return false;
          break;
        }
        case Arg::same:
          if (!(math ? math_argument(limit, false) : text_argument(limit, false))) return false;
          break;
        case Arg::text:
        case Arg::text_group:
          if (!text_argument(limit, arg == Arg::text_group)) return false;
          break;
        case Arg::opt_math:
        case Arg::opt_root: {
          skip_blanks(limit);
          const std::size_t open = i_;
          if (!optional(limit, present, content)) return false;
          if (!present) break;
          if (arg == Arg::opt_root && (weight_ *= 4) > kGuardMaxWeight) return false;
          if (!math_range(open + 1, open + 1 + content.size())) return false;
          break;
        }
        case Arg::opt_smash:
          if (!optional(limit, present, content) || (present && content != "t" && content != "b")) return false;
          break;
        case Arg::opt_cfrac:
          if (!optional(limit, present, content) || (present && content != "l" && content != "c" && content != "r")) return false;
          break;
        case Arg::opt_dimension:
          if (!optional(limit, present, content)) return false;
          if (present) {
            const auto points = guard_length_points(content);
            if (!points || !add_work(guard_length_work(*points, true))) return false;
            add_vertical(*points);
          }
          break;
        case Arg::si_options:
          if (!optional(limit, present, content) || (present && !is_si_options(content))) return false;
          break;
        case Arg::delimiter:
          if (!delimiter(limit)) return false;
          break;
        case Arg::substack:
          skip_blanks(limit);
          if (!braced_content(limit, content)) return false;
          if (!alignment_range(content)) return false;
          break;
        default:
          skip_blanks(limit);
          if (!braced_content(limit, content) || !braced_argument_holds(arg, content)) return false;
          if (!count_token() || !add_work(argument_work(arg, content))) return false;
          if (arg == Arg::height || arg == Arg::genfrac_rule) add_vertical(guard_length_points(content).value_or(0));
          break;
      }
    }
    return true;
  }

  // A skip's glue after \hskip or \mskip: a length, "plus" and a length, "minus" and a length.
  // TeX goes on looking for those keywords past the glue, expanding what follows: a word that
  // begins with one ("Plus x": "Missing number"), a control sequence or a cell's end (whose
  // template TeX would read on into) may not follow.
  bool glue(std::size_t limit, bool mu) {
    double total = 0;
    double points = 0;
    std::size_t length = guard_length_prefix(s_.substr(i_, limit - i_), mu, &points);
    if (length == 0) return false;
    i_ += length;
    total += std::abs(points);
    auto keyword_at = [&](std::size_t at, std::string_view keyword) {
      if (limit - at < keyword.size()) return false;
      for (std::size_t k = 0; k < keyword.size(); ++k) {
        if ((s_[at + k] | 0x20) != keyword[k]) return false;
      }
      return true;
    };
    for (std::string_view keyword : {std::string_view("plus"), std::string_view("minus")}) {
      std::size_t at = i_;
      while (at < limit && guard_blank(s_[at])) ++at;
      if (!keyword_at(at, keyword)) continue;
      at += keyword.size();
      length = guard_length_prefix(s_.substr(at, limit - at), mu, &points);
      if (length == 0) return false;
      i_ = at + length;
      total += std::abs(points);
    }
    std::size_t next = i_;
    while (next < limit && guard_blank(s_[next])) ++next;
    if (next < limit && (s_[next] == '\\' || s_[next] == '&' || keyword_at(next, "plus") || keyword_at(next, "minus"))) {
      return false;
    }
    return count_token() && add_work(guard_length_work(total, false));
  }

  static bool is_one_delimiter(std::string_view content) {
    const std::size_t start = content.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    const std::size_t length = guard_delimiter_length(content.substr(start));
    return length > 0 && content.find_first_not_of(" \t\r\n", start + length) == std::string_view::npos;
  }

  bool braced_argument_holds(Arg arg, std::string_view content) {
    switch (arg) {
      case Arg::dimension:
      case Arg::height: return is_guard_length(content);
      case Arg::skip: return guard_skip_points(content).has_value();
      case Arg::colour: {
        const std::string_view model = colour_model_;
        colour_model_ = {};
        return is_guard_colour(content, model);
      }
      // A blank is no empty field: TeX then reads it as the length.
      case Arg::genfrac_rule: return content.empty() || is_guard_length(content);
      case Arg::genfrac_style: return content.empty() || (content.size() == 1 && content[0] >= '0' && content[0] <= '3');
      case Arg::si_number: return is_si_number(content);
      case Arg::si_unit: return is_si_unit(content);
      case Arg::si_angle: return is_si_angle(content);
      case Arg::chemistry: return chemistry(content);
      case Arg::physical_unit: return is_physical_unit(content);
      default: return false;
    }
  }

  // "\\" at the scan position (both backslashes), with its star and its "[length]".
  bool line_break(std::size_t limit) {
    i_ += 2;
    skip_blanks(limit);
    if (i_ < limit && s_[i_] == '*') ++i_;
    bool present = false;
    std::string_view content;
    if (!optional(limit, present, content) || !count_token()) return false;
    if (!present) return true;
    // The row's extra space stretches the page.
    const auto points = guard_length_points(content);
    if (!points) return false;
    add_vertical(*points);
    work_ += guard_length_work(*points, true) * weight_;
    return work_ <= kGuardMaxWork;
  }

  // A vertical length the fragment makes: what a table cell's add up to is bounded.
  void add_vertical(double points) { vertical_points_ += std::fabs(points); }

  // "{name}" after \begin or \end at the scan position.
  bool environment_name(std::size_t limit, std::string_view& name) {
    skip_blanks(limit);
    if (i_ >= limit || s_[i_] != '{') return false;
    const std::size_t close = s_.find('}', i_);
    if (close == std::string_view::npos || close >= limit) return false;
    name = s_.substr(i_ + 1, close - i_ - 1);
    i_ = close + 1;
    return !name.empty() && std::ranges::all_of(name, [](char c) { return guard_letter(c) || c == '*'; });
  }

  bool only_blanks(std::size_t from, std::size_t to) const {
    for (std::size_t k = from; k < to; ++k) {
      if (!guard_blank(s_[k])) return false;
    }
    return true;
  }

  // An environment whose "\begin" starts at `begin`, the scan position just past "\begin".
  bool environment(std::size_t begin, std::size_t limit, ListRole role) {
    std::string_view name;
    if (!environment_name(limit, name)) return false;
    const Environment* env = find_guard_environment(name);
    if (env == nullptr) return false;
    const bool fragment_display = role == ListRole::fragment && place_ == GuardPlace::display_math;
    const bool whole = env->place == EnvPlace::whole || env->place == EnvPlace::whole_in_display;
    if (whole && !(fragment_display && only_blanks(0, begin))) return false;
    int columns = env->columns;
    std::uint64_t text_columns = 0;  // the p columns of an array, whose cells are text
    bool present = false;
    std::string_view content;
    switch (env->argument) {
      case EnvArgument::none: break;
      case EnvArgument::position:
        if (!optional(limit, present, content) || (present && content != "t" && content != "b" && content != "c")) return false;
        break;
      case EnvArgument::column_spec: {
        if (!optional(limit, present, content) || (present && content != "t" && content != "b" && content != "c")) return false;
        skip_blanks(limit);
        if (!braced_content(limit, content)) return false;
        // "@{...}" is math set between two columns in every row.
        double widths = 0;
        columns = guard_column_count(content, [&](std::string_view inserted) {
          const std::size_t from = static_cast<std::size_t>(inserted.data() - s_.data());
          return math_range(from, from + inserted.size());
        }, text_columns, &widths);
        if (columns == 0) return false;
        work_ += guard_length_work(widths, false) * weight_;
        if (work_ > kGuardMaxWork) return false;
        break;
      }
      case EnvArgument::one_column_spec:
        skip_blanks(limit);
        if (!braced_content(limit, content) || (content != "l" && content != "c" && content != "r")) return false;
        columns = 1;
        break;
      case EnvArgument::column_pairs: {
        skip_blanks(limit);
        if (!braced_content(limit, content)) return false;
        const std::string_view n = content;
        if (n.empty() || n.size() > 2 || !std::ranges::all_of(n, guard_digit) || n == "0" || n == "00") return false;
        columns = 2 * std::stoi(std::string(n));
        break;
      }
    }
    if (!enter()) return false;
    const bool ok = alignment(*env, columns, limit, name, text_columns);
    leave();
    if (!ok) return false;
    return !whole || only_blanks(i_, s_.size());
  }

  // \substack's rows.
  bool alignment_range(std::string_view content) {
    const std::size_t base = static_cast<std::size_t>(content.data() - s_.data());
    const std::size_t saved = i_;
    i_ = base;
    if (!enter()) return false;
    const bool ok = alignment(kGuardSubstack, 1, base + content.size(), {}) && i_ == base + content.size();
    leave();
    i_ = saved;
    return ok;
  }

  // \hline at a row's start, as many as stand there.
  bool row_start(const Environment& env, std::size_t limit) {
    for (;;) {
      skip_blanks(limit);
      if (!s_.substr(i_).starts_with("\\hline") || (i_ + 6 < s_.size() && guard_letter(s_[i_ + 6]))) return true;
      if (!env.hline) return false;
      i_ += 6;
      if (!count_token()) return false;
    }
  }

  // The cells of an alignment up to "\end{end_name}" (or, with no name, to `limit`).
  bool alignment(const Environment& env, int columns, std::size_t limit, std::string_view end_name,
                 std::uint64_t text_columns = 0) {
    OpenAlignment open{&env};
    int column = 0;
    if (!row_start(env, limit)) return false;
    for (;;) {
      ListEnd end = ListEnd::failed;
      if (column < 64 && (text_columns >> column & 1) != 0) {
        if (!text_list(limit, &end)) end = ListEnd::failed;
      } else {
        end = math_list(limit, ListRole::cell, &open);
      }
      if (++column > columns) return false;
      switch (end) {
        case ListEnd::tab:
          break;
        case ListEnd::row:
          if (!env.rows) return false;
          column = 0;
          open.row_tags = 0;
          if (!row_start(env, limit)) return false;
          break;
        case ListEnd::end: {
          if (end_name.empty()) return false;
          i_ += 4;  // "\end"
          std::string_view name;
          return environment_name(limit, name) && name == end_name;
        }
        case ListEnd::limit:
          return end_name.empty();
        default:
          return false;
      }
    }
  }

  bool tag(std::size_t limit, ListRole role, OpenAlignment* around) {
    if (place_ != GuardPlace::display_math) return false;
    if (role == ListRole::fragment) {
      if (fragment_tags_++ > 0) return false;
    } else if (role == ListRole::cell && around != nullptr && around->env->tags != TagScope::none) {
      int& tags = around->env->tags == TagScope::row ? around->row_tags : around->env_tags;
      if (tags++ > 0) return false;
    } else {
      return false;
    }
    if (i_ < limit && s_[i_] == '*') ++i_;
    return text_argument(limit, true);
  }

  // A control word in math at the scan position (on its backslash).
  ListEnd math_word(std::size_t limit, ListRole role, OpenAlignment* around, AtomState& state) {
    const std::string_view word = word_at(i_ + 1);
    const std::size_t begin = i_;
    i_ += 1 + word.size();
    const Command* command = find_guard_command(word);
    if (command == nullptr || !(command->modes & kMathMode)) return ListEnd::failed;
    if (command->kind == Kind::special) {
      if (word == "end") {
        i_ = begin;
        return role == ListRole::cell ? ListEnd::end : ListEnd::failed;
      }
      if (word == "right") {
        if (role != ListRole::left_body) return ListEnd::failed;
        return delimiter(limit) ? ListEnd::right : ListEnd::failed;
      }
      bool ok = false;
      if (word == "begin") {
        ok = environment(begin, limit, role);
        state.new_atom(false);
      } else if (word == "left") {
        if (delimiter(limit) && enter()) ok = math_list(limit, ListRole::left_body, nullptr) == ListEnd::right;
        leave();
        state.new_atom(false);
      } else if (word == "middle") {
        ok = role == ListRole::left_body && delimiter(limit);
        state = AtomState{.fraction = state.fraction};
      } else if (word == "limits" || word == "nolimits") {
        ok = state.atom && state.op;
      } else if (word == "tag") {
        ok = tag(limit, role, around);
      } else if (word == "hline") {
        ok = false;  // only at a row's start
      } else if (word == "cal") {
        // The calligraphic font from here to the list's end: capitals only (as \mathcal).
        ok = std::all_of(s_.begin() + static_cast<std::ptrdiff_t>(i_), s_.begin() + static_cast<std::ptrdiff_t>(limit),
                         [](char c) { return guard_capital(c) || guard_blank(c); });
      } else {
        // \over, \atop, \choose, \brace, \brack: one to a list, and none beside the generalised
        // fraction of \frac and its kin ("Ambiguous; you need another { and }").
        ok = !state.fraction && role != ListRole::fraction_part;
        state = AtomState{.fraction = true};
      }
      return ok ? ListEnd::limit : ListEnd::failed;
    }
    const bool starred = word == "operatorname" || word == "hspace";
    if (starred && i_ < limit && s_[i_] == '*') ++i_;
    if (!count_token() || !arguments(*command, limit, true)) return ListEnd::failed;
    if (command->kind == Kind::glue) {
      state.primes = false;
    } else {
      state.new_atom(command->kind == Kind::op);
    }
    return ListEnd::limit;
  }

  // A "^" or "_" at the scan position and its operand.
  bool script(std::size_t limit, AtomState& state) {
    const bool sup = s_[i_] == '^';
    ++i_;
    if (sup) {
      if (state.sup && !state.primes) return false;
      state.sup = true;
    } else {
      if (state.sub) return false;
      state.sub = true;
    }
    state.primes = false;
    state.atom = true;
    skip_blanks(limit);
    if (i_ < limit && s_[i_] == '{') return braced_list(limit, true);
    return lone_math_token(limit);
  }

  // A math list from the scan position to `limit` or to what ends a list of its role.
  ListEnd math_list(std::size_t limit, ListRole role, OpenAlignment* around) {
    AtomState state;
    while (i_ < limit) {
      const char c = s_[i_];
      if (guard_blank(c)) {
        state.primes = false;
        ++i_;
        continue;
      }
      if (!count_token()) return ListEnd::failed;
      if (guard_letter(c) || guard_digit(c) || guard_in(kMathCharacters, c)) {
        state.new_atom(false);
        ++i_;
      } else if (c == '~') {
        state.primes = false;
        ++i_;
      } else if (c == '\'') {
        if (state.sup && !state.primes) return ListEnd::failed;
        state.atom = state.sup = state.primes = true;
        ++i_;
      } else if (c == '^' || c == '_') {
        if (!script(limit, state)) return ListEnd::failed;
      } else if (c == '{') {
        if (!braced_list(limit, true)) return ListEnd::failed;
        state.new_atom(false);
      } else if (c == '&') {
        ++i_;
        return role == ListRole::cell ? ListEnd::tab : ListEnd::failed;
      } else if (c == '$') {
        ++i_;
        return role == ListRole::dollars ? ListEnd::dollar : ListEnd::failed;
      } else if (c == '\\' && i_ + 1 < limit) {
        const char next = s_[i_ + 1];
        if (next == '\\') {
          if (role != ListRole::cell && role != ListRole::fragment) return ListEnd::failed;
          if (!line_break(limit)) return ListEnd::failed;
          if (role == ListRole::cell) return ListEnd::row;
          state.primes = false;
        } else if (guard_letter(next)) {
          const ListEnd end = math_word(limit, role, around, state);
          if (end != ListEnd::limit) return end;
        } else if (guard_in(kSymbolControlSymbols, next)) {
          state.new_atom(false);
          i_ += 2;
        } else if (guard_in(kSpaceControlSymbols, next)) {
          state.primes = false;
          i_ += 2;
        } else {
          return ListEnd::failed;
        }
      } else {
        return ListEnd::failed;  // "}", "#", "%", a lone "\", controls, bytes outside ASCII
      }
    }
    return role == ListRole::fragment || role == ListRole::group || role == ListRole::fraction_part || role == ListRole::cell
               ? ListEnd::limit
               : ListEnd::failed;
  }

  // A text list from the scan position to `limit`; with `cell`, a cell of a p column, which "&",
  // "\\" and "\end" end (what ended it in `*cell`).
  bool text_list(std::size_t limit, ListEnd* cell = nullptr) {
    while (i_ < limit) {
      const char c = s_[i_];
      if (!count_token()) return false;
      const std::string_view rest = s_.substr(i_, limit - i_);
      if (cell != nullptr && (c == '&' || rest.starts_with("\\\\") ||
                              (rest.starts_with("\\end") && (rest.size() == 4 || !guard_letter(rest[4]))))) {
        if (c == '&') {
          ++i_;
          *cell = ListEnd::tab;
          return true;
        }
        if (s_[i_ + 1] == 'e') {
          *cell = ListEnd::end;
          return true;
        }
        *cell = ListEnd::row;
        return line_break(limit);
      }
      if (guard_letter(c) || guard_digit(c) || guard_in(kTextCharacters, c)) {
        ++i_;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        // A letter the text fonts set as typed ("café", "Größe"); none they cannot.
        std::size_t next = i_;
        if (!latex_sets_as_typed(base::next_scalar(s_.substr(0, limit), next))) return false;
        i_ = next;
      } else if (c == '{') {
        if (!braced_list(limit, false)) return false;
      } else if (c == '$') {
        // Math in text: in running text (a unit or chemistry call), and in the text of a
        // formula (\text{if $x > 0$}), where TeX opens math of its own.
        if (i_ + 1 >= limit || s_[i_ + 1] == '$' || !enter()) return false;
        ++i_;
        const bool ok = math_list(limit, ListRole::dollars, nullptr) == ListEnd::dollar;
        leave();
        if (!ok) return false;
      } else if (c == '\\' && i_ + 1 < limit) {
        const char next = s_[i_ + 1];
        if (guard_letter(next)) {
          const std::string_view word = word_at(i_ + 1);
          const Command* command = find_guard_command(word);
          if (command == nullptr || !(command->modes & kTextMode) || command->kind == Kind::special) return false;
          i_ += 1 + word.size();
          if (word == "hspace" && i_ < limit && s_[i_] == '*') ++i_;
          if (!arguments(*command, limit, false)) return false;
        } else if (guard_in(kTextControlSymbols, next)) {
          i_ += 2;
        } else if (guard_in(kTextAccents, next)) {
          i_ += 2;
          if (!accented(limit)) return false;
        } else {
          return false;
        }
      } else {
        return false;
      }
    }
    if (cell != nullptr) *cell = ListEnd::limit;
    return true;
  }

  // The letter a text accent puts its mark on: one letter, or a group of letters.
  bool accented(std::size_t limit) {
    skip_blanks(limit);
    if (i_ < limit && guard_letter(s_[i_])) {
      ++i_;
      return true;
    }
    std::string_view content;
    return braced_content(limit, content) && std::ranges::all_of(content, guard_letter);
  }

  std::string_view s_;
  bool dollars_;
  GuardPlace place_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::uint32_t weight_ = 1;
  std::uint32_t call_weight_ = 1;  // the weight the command whose arguments are read stands at
  std::uint64_t work_ = 0;
  int fragment_tags_ = 0;
  std::string_view colour_model_;  // the model an optional argument gave the colour after it
  double vertical_points_ = 0;     // the rules' heights, raises and rows' extra spaces
};

}  // namespace
}  // namespace guard_detail

bool latex_guard(std::string_view fragment, bool dollars_allowed, GuardPlace place, LatexBudget* budget) {
  guard_detail::GuardReader reader(fragment, dollars_allowed, place);
  return reader.run() && (budget == nullptr || budget->draw(reader.work()));
}

std::string unit_symbol_commands(std::string_view formula) {
  struct UnitCall {
    std::string_view name;
    int unit;  // which braced argument is the unit
  };
  static constexpr UnitCall kCalls[] = {{"SI", 2}, {"SIrange", 3}, {"qty", 2}, {"qtyrange", 3}, {"si", 1}, {"unit", 1}};
  static constexpr std::string_view kDegree = "\xC2\xB0";
  static constexpr std::string_view kMicroSigns[] = {"\xC2\xB5", "\xCE\xBC"};
  if (formula.find(kDegree) == std::string_view::npos && formula.find(kMicroSigns[0]) == std::string_view::npos &&
      formula.find(kMicroSigns[1]) == std::string_view::npos) {
    return std::string(formula);
  }
  // The "}" closing the group that opens at `open`; npos when none.
  ClosingSearch<char> search(formula);
  auto group_close = [&](std::size_t open) { return search.matching(open); };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = formula.find('\\'); at != std::string_view::npos; at = formula.find('\\', at + 1)) {
    std::size_t j = at + 1;
    while (j < formula.size() && guard_detail::guard_letter(formula[j])) ++j;
    const std::string_view name = formula.substr(at + 1, j - at - 1);
    const auto call = std::ranges::find(kCalls, name, &UnitCall::name);
    if (call == std::end(kCalls)) {
      if (j == at + 1) ++at;  // a control symbol: "\\" is no start of a call
      continue;
    }
    if (j < formula.size() && formula[j] == '[') {
      const std::size_t close = formula.find(']', j);
      if (close == std::string_view::npos) break;
      j = close + 1;
    }
    std::size_t open = std::string_view::npos;
    std::size_t close = std::string_view::npos;
    for (int n = 0; n < call->unit; ++n) {
      while (j < formula.size() && guard_detail::guard_blank(formula[j])) ++j;
      if (j >= formula.size() || formula[j] != '{' || (close = group_close(j)) == std::string_view::npos) break;
      open = j;
      j = close + 1;
      if (n + 1 < call->unit) open = close = std::string_view::npos;
    }
    if (open == std::string_view::npos || close == std::string_view::npos) continue;
    out.append(formula.substr(copied, open + 1 - copied));
    for (std::size_t k = open + 1; k < close;) {
      std::string_view word;
      std::size_t taken = 0;
      if (formula.substr(k).starts_with(kDegree)) {
        const bool celsius = k + 2 < close && formula[k + 2] == 'C';
        word = celsius ? "\\degreeCelsius" : "\\degree";
        taken = celsius ? 3 : 2;
      } else if (formula.substr(k).starts_with(kMicroSigns[0]) || formula.substr(k).starts_with(kMicroSigns[1])) {
        word = "\\micro";
        taken = 2;
      }
      if (taken == 0) {
        out += formula[k++];
        continue;
      }
      out += word;
      k += taken;
      if (k < close && guard_detail::guard_letter(formula[k])) out += ' ';
    }
    copied = close;
    at = close;
  }
  out.append(formula.substr(copied));
  return out;
}

std::string chemistry_bond_commands(std::string_view formula, bool text) {
  if (formula.find('#') == std::string_view::npos) return std::string(formula);
  std::string out;
  out.reserve(formula.size());
  ClosingSearch<char> search(formula);
  for (std::size_t at = 0; at < formula.size();) {
    const std::size_t call = formula.find("\\ce{", at);
    if (call == std::string_view::npos || (call > 0 && formula[call - 1] == '\\')) {
      const std::size_t end = call == std::string_view::npos ? formula.size() : call + 1;
      out.append(formula.substr(at, end - at));
      at = end;
      continue;
    }
    // The argument, to its closing brace (an unclosed one to the end).
    std::size_t close = search.matching(call + 3);
    if (close == std::string_view::npos) close = formula.size();
    out.append(formula.substr(at, call + 4 - at));
    for (std::size_t k = call + 4; k < close && k < formula.size(); ++k) {
      const bool between = k > call + 4 && k + 1 < close && guard_detail::guard_letter_or_digit(formula[k - 1]) &&
                           guard_detail::guard_letter(formula[k + 1]);
      if (formula[k] == '#' && between && formula[k - 1] != '\\') {
        out += text ? "$\\equiv$" : "{\\equiv}";
      } else {
        out += formula[k];
      }
    }
    at = std::min(close, formula.size());
  }
  return out;
}

std::string math_symbol_commands(std::string_view raw) {
  // The degree and micro signs in a unit are siunitx's own units, not math symbols; a triple
  // bond is mhchem's "#" written so that no macro reads it as a parameter.
  const std::string formula = unit_symbol_commands(chemistry_bond_commands(raw, false));
  std::string out;
  out.reserve(formula.size());
  for (std::size_t i = 0; i < formula.size();) {
    const auto byte = static_cast<unsigned char>(formula[i]);
    if (byte == '\\') {
      // A backslash takes the next character with it, whatever it is: "\α" stays refused.
      std::size_t next = i + 1;
      if (next < formula.size()) base::next_scalar(formula, next);
      out.append(formula.substr(i, next - i));
      i = next;
      continue;
    }
    if (byte < 0x80) {
      out += formula[i++];
      continue;
    }
    const std::size_t start = i;
    const char32_t c = base::next_scalar(formula, i);
    const auto name = tools::openstax::mathml::unicode_to_latex_symbol(c);
    if (!name) {
      out.append(formula.substr(start, i - start));
      continue;
    }
    tools::openstax::mathml::push_latex(out, *name);
    // "αx" is "\alpha x", not the control word "\alphax".
    if (name->starts_with('\\') && !name->empty() && guard_detail::guard_letter(name->back()) && i < formula.size() &&
        guard_detail::guard_letter(formula[i])) {
      out += ' ';
    }
  }
  return out;
}

std::span<const std::string_view> latex_guard_macros() { return guard_detail::guard_command_names(); }
std::span<const std::string_view> latex_guard_unit_names() { return guard_detail::guard_unit_names(); }

bool holds_display_environment(std::string_view latex, GuardPlace place) {
  static constexpr std::string_view kStandAlone[] = {"align", "alignat", "equation", "gather", "flalign", "multline", "eqnarray"};
  for (std::size_t at = latex.find("\\begin{"); at != std::string_view::npos; at = latex.find("\\begin{", at + 1)) {
    const std::size_t name_start = at + 7;
    const auto close = latex.find('}', name_start);
    if (close == std::string_view::npos) break;
    std::string_view name = latex.substr(name_start, close - name_start);
    if (name.ends_with('*')) name.remove_suffix(1);
    if (std::ranges::find(kStandAlone, name) != std::end(kStandAlone)) return true;
    if (name == "split" && place != GuardPlace::display_math) return true;
  }
  return false;
}

}  // namespace corvanel::notebook::latex
