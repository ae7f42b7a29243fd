#include "notebook/latex/guard.h"

#include <algorithm>
#include <array>
#include <vector>

namespace corvanel::notebook::latex {
namespace {

// Environments that compile under the preamble (amsmath; mathtools' starred matrices, CD and
// the cases variants are not loaded).
constexpr std::array<std::string_view, 21> kGuardEnvironments = {
    "Bmatrix", "Vmatrix", "align", "align*", "alignat", "alignat*", "aligned", "array", "bmatrix", "cases",
    "equation", "equation*", "gather", "gather*", "gathered", "matrix", "pmatrix", "smallmatrix", "split",
    "subarray", "vmatrix",
};

// Control words the preamble defines, in byte order. Left out on purpose: names it does not
// define, \show (stops the run at a prompt), registers and primitives that read a number or a
// dimension from whatever follows (\day, \above, \kern, \hskip, \mskip, \mkern), the group
// primitives that unbalance braces (\bgroup, \egroup, \begingroup, \endgroup), and the text
// accents, logos and boxes that stop the run in math (\H, \c, \r, \u, \v, \aa, \th, \TeX, \LaTeX,
// \raisebox).
constexpr std::string_view kGuardMacros[] = {
    "AA", "And", "Bbb", "Bbbk", "Big", "Bigg", "Biggl", "Biggm", "Biggr", "Bigl", "Bigm", "Bigr",
    "Box", "Bumpeq", "Cap", "Cup", "Delta", "Diamond", "Doteq", "Downarrow", "Finv", "Game", "Gamma",
    "Huge", "Im", "Join", "LARGE", "Lambda", "Large", "Leftarrow", "Leftrightarrow", "Lleftarrow",
    "Longleftarrow", "Longleftrightarrow", "Longrightarrow", "Lsh", "Omega", "P", "Phi", "Pi", "Pr",
    "Psi", "Re", "Rightarrow", "Rrightarrow", "Rsh", "S", "SI", "SIrange", "Sigma", "Subset", "Supset",
    "Theta", "Uparrow", "Updownarrow", "Upsilon", "Vdash", "Vert", "Vvdash", "Xi", "acute", "aleph",
    "allowbreak", "alpha", "amalg", "ang", "angle", "approx", "approxeq", "arccos", "arcsin", "arctan",
    "arg", "ast", "asymp", "atop", "backepsilon", "backprime", "backsim", "backsimeq", "backslash",
    "bar", "barwedge", "bcancel", "because", "beta", "beth", "between", "bf", "big", "bigcap",
    "bigcirc", "bigcup", "bigg", "biggl", "biggm", "biggr", "bigl", "bigm", "bigodot", "bigoplus",
    "bigotimes", "bigr", "bigsqcup", "bigstar", "bigtriangledown", "bigtriangleup", "biguplus",
    "bigvee", "bigwedge", "binom", "blacklozenge", "blacksquare", "blacktriangle", "blacktriangledown",
    "blacktriangleleft", "blacktriangleright", "bmod", "bold", "boldsymbol", "bot", "bowtie", "boxdot",
    "boxed", "boxminus", "boxplus", "boxtimes", "brace", "brack", "breve", "bullet", "bumpeq", "cal",
    "cancel", "cap", "cdot", "cdotp", "cdots", "ce", "centerdot", "cfrac", "check", "checkmark", "chi",
    "choose", "circ", "circeq", "circlearrowleft", "circlearrowright", "circledR", "circledS",
    "circledast", "circledcirc", "circleddash", "clap", "clubsuit", "colon", "color", "colorbox",
    "complement", "cong", "coprod", "copyright", "cos", "cosh", "cot", "coth", "csc", "cup",
    "curlyeqprec", "curlyeqsucc", "curlyvee", "curlywedge", "curvearrowleft", "curvearrowright", "dag",
    "dagger", "daleth", "dashleftarrow", "dashrightarrow", "dashv", "dbinom", "ddag", "ddagger",
    "ddddot", "dddot", "ddot", "ddots", "deg", "delta", "det", "dfrac", "diagdown", "diagup",
    "diamond", "diamondsuit", "digamma", "dim", "displaystyle", "div", "divideontimes", "dot", "doteq",
    "doteqdot", "dotplus", "dots", "dotsb", "dotsc", "dotsi", "dotsm", "dotso", "doublebarwedge",
    "doublecap", "doublecup", "downarrow", "downdownarrows", "downharpoonleft", "downharpoonright",
    "ell", "emph", "empty", "emptyset", "enskip", "enspace", "epsilon", "eqcirc", "eqsim",
    "eqslantgtr", "eqslantless", "equiv", "eta", "eth", "exists", "exp", "fallingdotseq", "fbox",
    "fcolorbox", "flat", "footnotesize", "forall", "frac", "frak", "frown", "gamma", "gcd", "ge",
    "genfrac", "geq", "geqq", "geqslant", "gets", "gg", "ggg", "gggtr", "gimel", "gnapprox", "gneq",
    "gneqq", "gnsim", "grave", "gtrapprox", "gtrdot", "gtreqless", "gtreqqless", "gtrless", "gtrsim",
    "gvertneqq", "hat", "hbar", "hbox", "heartsuit", "hline", "hom", "hookleftarrow", "hookrightarrow",
    "hphantom", "hslash", "hspace", "huge", "iff", "iiint", "iint", "imath", "impliedby", "implies",
    "in", "inf", "infty", "injlim", "int", "intercal", "intop", "iota", "it", "jmath", "kappa", "ker",
    "lVert", "lambda", "land", "langle", "large", "lbrace", "lbrack", "lceil", "ldotp", "ldots", "le",
    "leadsto", "left", "leftarrow", "leftarrowtail", "leftharpoondown", "leftharpoonup",
    "leftleftarrows", "leftrightarrow", "leftrightarrows", "leftrightharpoons", "leftrightsquigarrow",
    "leftthreetimes", "leq", "leqq", "leqslant", "lessapprox", "lessdot", "lesseqgtr", "lesseqqgtr",
    "lessgtr", "lesssim", "lfloor", "lg", "lgroup", "lhd", "lim", "liminf", "limits", "limsup", "ll",
    "llap", "llcorner", "lll", "llless", "lmoustache", "ln", "lnapprox", "lneq", "lneqq", "lnot",
    "lnsim", "log", "longleftarrow", "longleftrightarrow", "longmapsto", "longrightarrow",
    "looparrowleft", "looparrowright", "lor", "lozenge", "lq", "lrcorner", "ltimes", "lvert",
    "lvertneqq", "maltese", "mapsto", "mathbb", "mathbf", "mathbin", "mathcal", "mathchoice",
    "mathclose", "mathellipsis", "mathfrak", "mathinner", "mathit", "mathnormal", "mathop", "mathopen",
    "mathord", "mathpunct", "mathrel", "mathring", "mathrm", "mathsf", "mathsterling", "mathstrut",
    "mathtt", "max", "measuredangle", "medspace", "mho", "mid", "middle", "min", "mod", "models", "mp",
    "mu", "multimap", "nLeftarrow", "nLeftrightarrow", "nRightarrow", "nVDash", "nVdash", "nabla",
    "natural", "ncong", "ne", "nearrow", "neg", "negmedspace", "negthickspace", "negthinspace", "neq",
    "newline", "nexists", "ngeq", "ngeqq", "ngeqslant", "ngtr", "ni", "nleftarrow", "nleftrightarrow",
    "nleq", "nleqq", "nleqslant", "nless", "nmid", "nobreak", "nobreakspace", "nolimits", "nonumber",
    "normalsize", "not", "notag", "notin", "nparallel", "nprec", "npreceq", "nrightarrow", "nshortmid",
    "nshortparallel", "nsim", "nsubseteq", "nsubseteqq", "nsucc", "nsucceq", "nsupseteq", "nsupseteqq",
    "ntriangleleft", "ntrianglelefteq", "ntriangleright", "ntrianglerighteq", "nu", "num", "numrange",
    "nvDash", "nvdash", "nwarrow", "odot", "oint", "omega", "ominus", "operatorname",
    "operatornamewithlimits", "oplus", "oslash", "otimes", "over", "overbrace", "overleftarrow",
    "overleftrightarrow", "overline", "overrightarrow", "overset", "owns", "parallel", "partial",
    "perp", "phantom", "phi", "pi", "pitchfork", "pm", "pmb", "pmod", "pod", "pounds", "prec",
    "precapprox", "preccurlyeq", "preceq", "precnapprox", "precneqq", "precnsim", "precsim", "prime",
    "prod", "projlim", "propto", "psi", "pu", "qquad", "qty", "qtyrange", "quad", "rVert",
    "rangle", "rbrace", "rbrack", "rceil", "restriction", "rfloor", "rgroup", "rhd", "rho", "right",
    "rightarrow", "rightarrowtail", "rightharpoondown", "rightharpoonup", "rightleftarrows",
    "rightleftharpoons", "rightrightarrows", "rightsquigarrow", "rightthreetimes", "risingdotseq",
    "rlap", "rm", "rmoustache", "rq", "rtimes", "rule", "rvert", "scriptscriptstyle", "scriptsize",
    "scriptstyle", "searrow", "sec", "setminus", "sf", "sharp", "shortmid", "shortparallel", "si",
    "sigma", "sim", "simeq", "sin", "sinh", "small", "smallfrown", "smallint", "smallsetminus",
    "smallsmile", "smash", "smile", "space", "spadesuit", "sphericalangle", "sqcap", "sqcup", "sqrt",
    "sqsubset", "sqsubseteq", "sqsupset", "sqsupseteq", "square", "stackrel", "star", "subset",
    "subseteq", "subseteqq", "subsetneq", "subsetneqq", "substack", "succ", "succapprox",
    "succcurlyeq", "succeq", "succnapprox", "succneqq", "succnsim", "succsim", "sum", "sup", "supset",
    "supseteq", "supseteqq", "supsetneq", "supsetneqq", "surd", "swarrow", "tag", "tan", "tanh", "tau",
    "tbinom", "text", "textbf", "textcircled", "textcolor", "textcopyright", "textit", "textmd",
    "textnormal", "textregistered", "textrm", "textsf", "textstyle", "texttt", "textup", "tfrac",
    "therefore", "theta", "thickapprox", "thicksim", "thickspace", "thinspace", "tilde", "times",
    "tiny", "tmspace", "to", "top", "triangle", "triangledown", "triangleleft", "trianglelefteq",
    "triangleq", "triangleright", "trianglerighteq", "tt", "twoheadleftarrow", "twoheadrightarrow",
    "ulcorner", "underbar", "underbrace", "underleftarrow", "underleftrightarrow", "underline",
    "underrightarrow", "underset", "unit", "unlhd", "unrhd", "uparrow", "updownarrow", "upharpoonleft",
    "upharpoonright", "uplus", "upsilon", "upuparrows", "urcorner", "vDash", "varDelta", "varGamma",
    "varLambda", "varOmega", "varPhi", "varPi", "varPsi", "varSigma", "varTheta", "varUpsilon",
    "varXi", "varepsilon", "varinjlim", "varkappa", "varliminf", "varlimsup", "varnothing", "varphi",
    "varpi", "varprojlim", "varpropto", "varrho", "varsigma", "varsubsetneq", "varsubsetneqq",
    "varsupsetneq", "varsupsetneqq", "vartheta", "vartriangle", "vartriangleleft", "vartriangleright",
    "vcenter", "vdash", "vdots", "vec", "vee", "veebar", "vert", "vphantom", "wedge", "widehat",
    "widetilde", "wp", "wr", "xcancel", "xi", "xleftarrow", "xrightarrow", "yen", "zeta",
};

// Unit and prefix names: siunitx defines them to fail outside its unit macros.
constexpr std::string_view kGuardUnitNames[] = {
    "N", "ampere", "amu", "angstrom", "arcminute", "arcsecond", "astronomicalunit", "atm",
    "atmosphere", "atomicmassunit", "atto", "barn", "becquerel", "bel", "bit", "byte", "calorie",
    "candela", "celsius", "centi", "coulomb", "cubed", "cubic", "dalton", "deca", "deci", "decibel",
    "degree", "degreeCelsius", "deka", "electronvolt", "exa", "farad", "femto", "gauss", "giga",
    "gram", "gray", "hectare", "hecto", "henry", "hertz", "hour", "joule", "katal", "kelvin", "kilo",
    "kilogram", "liter", "litre", "lumen", "lux", "mega", "meter", "metre", "micro", "milli", "minute",
    "mmHg", "molar", "mole", "nano", "neper", "newton", "ohm", "pascal", "per", "percent", "peta",
    "pico", "quecto", "quetta", "radian", "raiseto", "ronna", "ronto", "second", "siemens", "sievert",
    "squared", "steradian", "tera", "tesla", "tonne", "torr", "tothe", "volt", "watt", "weber",
    "yocto", "yotta", "zepto", "zetta",
};

constexpr std::string_view kGuardUnitMacros[] = {"SI", "SIrange", "qty", "qtyrange", "si", "unit"};
constexpr std::string_view kGuardColourMacros[] = {"color", "colorbox", "fcolorbox", "textcolor"};
// xcolor's base colours, the only colour names the preamble knows.
constexpr std::string_view kGuardColourNames[] = {
    "black", "blue", "brown", "cyan", "darkgray", "gray", "green", "lightgray", "lime", "magenta",
    "olive", "orange", "pink", "purple", "red", "teal", "violet", "white", "yellow",
};
constexpr std::string_view kGuardControlSymbols = ",;:! {}|\\#$%&_<>'\"^~=.`-/";
constexpr std::string_view kGuardArrayEnvironments[] = {
    "Bmatrix", "Vmatrix", "array", "bmatrix", "matrix", "pmatrix", "smallmatrix", "subarray", "vmatrix",
};
constexpr std::string_view kGuardTagEnvironments[] = {"align", "alignat", "equation", "gather"};

// A length TeX reads without complaint: a decimal number, signed or not, and a unit, with
// blanks around them ("1em", " -2.5 pt ").
bool is_plain_length(std::string_view text) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  blanks();
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  const std::size_t number = i;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  if (i == number || text.substr(number, i - number) == ".") return false;
  blanks();
  static constexpr std::string_view kUnits[] = {"pt", "em", "ex", "mm", "cm", "in", "bp", "pc", "dd", "cc", "sp"};
  if (i + 2 > text.size() || std::find(std::begin(kUnits), std::end(kUnits), text.substr(i, 2)) == std::end(kUnits)) return false;
  i += 2;
  blanks();
  return i == text.size();
}

template <typename Table>
bool sorted_holds(const Table& table, std::string_view name) {
  return std::binary_search(std::begin(table), std::end(table), name);
}
template <typename Table>
bool holds(const Table& table, std::string_view name) {
  return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view without_star(std::string_view name) {
  return name.ends_with('*') ? name.substr(0, name.size() - 1) : name;
}

struct GuardScan {
  std::string_view text;
  bool dollars_allowed;
  GuardPlace place;
  std::size_t i = 0;
  int depth = 0;
  bool odd_dollars = false;
  int open_lefts = 0;
  std::vector<std::string_view> environments;
  // One entry per open brace: whether unit names may stand inside it.
  std::vector<bool> unit_groups;
  // Set by a unit macro to the depth it stands at: its argument groups, directly after it,
  // take unit names. -1: none pending.
  int unit_arguments_depth = -1;
  bool after_control_word = false;

  bool unit_arguments_next() const { return unit_arguments_depth == depth; }

  bool in_unit_group() const { return !unit_groups.empty() && unit_groups.back(); }

  // "{name}" of a colour right at the scan position.
  bool colour_argument() {
    if (i >= text.size() || text[i] != '{') return false;
    const auto close = text.find('}', i);
    if (close == std::string_view::npos || !holds(kGuardColourNames, text.substr(i + 1, close - i - 1))) return false;
    i = close + 1;
    return true;
  }

  bool environment(bool begin) {
    if (i >= text.size() || text[i] != '{') return false;
    const auto close = text.find('}', i + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view name = text.substr(i + 1, close - i - 1);
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return is_ascii_letter(c) || c == '*'; })) return false;
    if (!holds(kGuardEnvironments, name)) return false;
    if (begin) {
      environments.push_back(name);
    } else {
      if (environments.empty() || environments.back() != name) return false;
      environments.pop_back();
    }
    i = close + 1;
    return true;
  }

  // "{length}" right at the scan position.
  bool length_argument() {
    if (i >= text.size() || text[i] != '{') return false;
    const auto close = text.find('}', i);
    if (close == std::string_view::npos || !is_plain_length(text.substr(i + 1, close - i - 1))) return false;
    i = close + 1;
    return true;
  }

  bool control_word(bool previous_was_word) {
    const std::size_t start = i;
    while (i < text.size() && is_ascii_letter(text[i])) ++i;
    const std::string_view word = text.substr(start, i - start);
    if (i < text.size() && text[i] == '*') ++i;
    if (word == "begin" || word == "end") return environment(word == "begin");
    if (word == "hline") return !environments.empty() && holds(kGuardArrayEnvironments, environments.back());
    if (word == "tag") {
      return place == GuardPlace::display_math &&
             (environments.empty() || holds(kGuardTagEnvironments, without_star(environments.back())));
    }
    if (word == "limits" || word == "nolimits") return previous_was_word;
    if (word == "left") ++open_lefts;
    if (word == "right" && --open_lefts < 0) return false;
    if (word == "middle" && open_lefts == 0) return false;
    // Commands that read a length stop the run on anything else.
    if (word == "hspace") return length_argument();
    if (word == "rule") {
      if (i < text.size() && text[i] == '[') {
        const auto close = text.find(']', i);
        if (close == std::string_view::npos || !is_plain_length(text.substr(i + 1, close - i - 1))) return false;
        i = close + 1;
      }
      return length_argument() && length_argument();
    }
    if (holds(kGuardColourMacros, word)) {
      if (!colour_argument()) return false;
      if (word == "fcolorbox" && !colour_argument()) return false;
      return true;
    }
    if (sorted_holds(kGuardUnitNames, word)) return in_unit_group();
    if (!sorted_holds(kGuardMacros, word)) return false;
    if (holds(kGuardUnitMacros, word)) unit_arguments_depth = depth;
    return true;
  }

  bool run() {
    if (text.find("^^") != std::string_view::npos) return false;
    while (i < text.size()) {
      const char c = text[i];
      const bool was_control_word = after_control_word;
      after_control_word = false;
      if (c == '#' || c == '%') return false;
      if (c == '$') {
        if (!dollars_allowed) return false;
        odd_dollars = !odd_dollars;
        ++i;
      } else if (c == '{') {
        unit_groups.push_back(unit_arguments_next() || in_unit_group());
        ++depth;
        ++i;
      } else if (c == '}') {
        if (--depth < 0) return false;
        unit_groups.pop_back();
        ++i;
        continue;  // a unit macro's next argument may follow
      } else if (c == '\\') {
        if (i + 1 >= text.size()) return false;
        const char next = text[i + 1];
        if (is_ascii_letter(next)) {
          ++i;
          if (unit_arguments_next()) unit_arguments_depth = -1;
          if (!control_word(was_control_word)) return false;
          after_control_word = true;
          continue;
        }
        if (kGuardControlSymbols.find(next) == std::string_view::npos) return false;
        i += 2;
      } else if (c == '[' && unit_arguments_next()) {
        // A unit macro's options: passed over whole, they keep its arguments next.
        const auto close = text.find(']', i);
        if (close == std::string_view::npos) return false;
        GuardScan options{text.substr(i + 1, close - i - 1), false, place};
        if (!options.run()) return false;
        i = close + 1;
        continue;
      } else {
        ++i;
      }
      if (unit_arguments_next()) unit_arguments_depth = -1;
    }
    return depth == 0 && environments.empty() && !odd_dollars && open_lefts == 0;
  }
};

}  // namespace

bool latex_guard(std::string_view fragment, bool dollars_allowed, GuardPlace place) {
  GuardScan scan{fragment, dollars_allowed, place};
  return scan.run();
}

std::span<const std::string_view> latex_guard_macros() { return kGuardMacros; }
std::span<const std::string_view> latex_guard_unit_names() { return kGuardUnitNames; }

bool holds_display_environment(std::string_view latex, GuardPlace place) {
  for (std::size_t at = latex.find("\\begin{"); at != std::string_view::npos; at = latex.find("\\begin{", at + 1)) {
    const std::size_t name_start = at + 7;
    const auto close = latex.find('}', name_start);
    if (close == std::string_view::npos) break;
    const std::string_view name = without_star(latex.substr(name_start, close - name_start));
    if (holds(kGuardTagEnvironments, name)) return true;
    if (name == "split" && place == GuardPlace::inline_math) return true;
  }
  return false;
}

}  // namespace corvanel::notebook::latex
