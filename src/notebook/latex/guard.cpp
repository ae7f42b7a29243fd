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
    "tiny", "to", "top", "triangle", "triangledown", "triangleleft", "trianglelefteq",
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

// The commands that take arguments: how many braced ones (after the colour names of a colour
// command), whether an optional "[...]" may come first, and what else may stand for one. A
// command cut short ("\frac", "\sqrt" for "\frac{x}") stops the run at "Missing {" or
// "Missing \endgroup"; so does a lone token that is not one math symbol ("\text\alpha").
enum class GuardArguments : std::uint8_t {
  braced,      // a braced group only: the content has a grammar or a mode of its own
  characters,  // or one ASCII letter or digit
  symbols,     // or one control word or symbol that stands as one math symbol
};
struct GuardArity {
  std::string_view name;
  std::uint8_t mandatory;
  bool optional;
  GuardArguments kind;
};
// In byte order of the names.
constexpr GuardArity kGuardArities[] = {
    {"Bbb", 1, false, GuardArguments::symbols},
    {"SI", 2, true, GuardArguments::braced},
    {"SIrange", 3, true, GuardArguments::braced},
    {"acute", 1, false, GuardArguments::symbols},
    {"ang", 1, true, GuardArguments::braced},
    {"bar", 1, false, GuardArguments::symbols},
    {"bcancel", 1, false, GuardArguments::symbols},
    {"binom", 2, false, GuardArguments::symbols},
    {"bold", 1, false, GuardArguments::symbols},
    {"boldsymbol", 1, false, GuardArguments::symbols},
    {"boxed", 1, false, GuardArguments::symbols},
    {"breve", 1, false, GuardArguments::symbols},
    {"cancel", 1, false, GuardArguments::symbols},
    {"ce", 1, false, GuardArguments::symbols},
    {"cfrac", 2, true, GuardArguments::symbols},
    {"check", 1, false, GuardArguments::symbols},
    {"clap", 1, false, GuardArguments::characters},
    {"color", 0, false, GuardArguments::braced},
    {"colorbox", 1, false, GuardArguments::braced},
    {"dbinom", 2, false, GuardArguments::symbols},
    {"ddddot", 1, false, GuardArguments::symbols},
    {"dddot", 1, false, GuardArguments::symbols},
    {"ddot", 1, false, GuardArguments::symbols},
    {"dfrac", 2, false, GuardArguments::symbols},
    {"dot", 1, false, GuardArguments::symbols},
    {"emph", 1, false, GuardArguments::characters},
    {"fbox", 1, false, GuardArguments::characters},
    {"fcolorbox", 1, false, GuardArguments::braced},
    {"frac", 2, false, GuardArguments::symbols},
    {"frak", 1, false, GuardArguments::symbols},
    {"genfrac", 6, false, GuardArguments::braced},
    {"grave", 1, false, GuardArguments::symbols},
    {"hat", 1, false, GuardArguments::symbols},
    {"hbox", 1, false, GuardArguments::braced},
    {"hphantom", 1, false, GuardArguments::symbols},
    {"llap", 1, false, GuardArguments::characters},
    {"mathbb", 1, false, GuardArguments::symbols},
    {"mathbf", 1, false, GuardArguments::symbols},
    {"mathbin", 1, false, GuardArguments::symbols},
    {"mathcal", 1, false, GuardArguments::symbols},
    {"mathchoice", 4, false, GuardArguments::braced},
    {"mathclose", 1, false, GuardArguments::symbols},
    {"mathfrak", 1, false, GuardArguments::symbols},
    {"mathinner", 1, false, GuardArguments::symbols},
    {"mathit", 1, false, GuardArguments::symbols},
    {"mathnormal", 1, false, GuardArguments::symbols},
    {"mathop", 1, false, GuardArguments::symbols},
    {"mathopen", 1, false, GuardArguments::symbols},
    {"mathord", 1, false, GuardArguments::symbols},
    {"mathpunct", 1, false, GuardArguments::symbols},
    {"mathrel", 1, false, GuardArguments::symbols},
    {"mathring", 1, false, GuardArguments::symbols},
    {"mathrm", 1, false, GuardArguments::symbols},
    {"mathsf", 1, false, GuardArguments::symbols},
    {"mathtt", 1, false, GuardArguments::symbols},
    {"mod", 1, false, GuardArguments::symbols},
    {"num", 1, true, GuardArguments::braced},
    {"numrange", 2, true, GuardArguments::braced},
    {"operatorname", 1, false, GuardArguments::symbols},
    {"operatornamewithlimits", 1, false, GuardArguments::symbols},
    {"overbrace", 1, false, GuardArguments::symbols},
    {"overleftarrow", 1, false, GuardArguments::symbols},
    {"overleftrightarrow", 1, false, GuardArguments::symbols},
    {"overline", 1, false, GuardArguments::symbols},
    {"overrightarrow", 1, false, GuardArguments::symbols},
    {"overset", 2, false, GuardArguments::symbols},
    {"phantom", 1, false, GuardArguments::symbols},
    {"pmb", 1, false, GuardArguments::symbols},
    {"pmod", 1, false, GuardArguments::symbols},
    {"pod", 1, false, GuardArguments::symbols},
    {"pu", 1, false, GuardArguments::characters},
    {"qty", 2, true, GuardArguments::braced},
    {"qtyrange", 3, true, GuardArguments::braced},
    {"rlap", 1, false, GuardArguments::characters},
    {"si", 1, true, GuardArguments::symbols},
    {"smash", 1, true, GuardArguments::symbols},
    {"sqrt", 1, true, GuardArguments::symbols},
    {"stackrel", 2, false, GuardArguments::symbols},
    {"substack", 1, false, GuardArguments::symbols},
    {"tag", 1, false, GuardArguments::braced},
    {"tbinom", 2, false, GuardArguments::symbols},
    {"text", 1, false, GuardArguments::characters},
    {"textbf", 1, false, GuardArguments::characters},
    {"textcircled", 1, false, GuardArguments::characters},
    {"textcolor", 1, false, GuardArguments::braced},
    {"textit", 1, false, GuardArguments::characters},
    {"textmd", 1, false, GuardArguments::characters},
    {"textnormal", 1, false, GuardArguments::characters},
    {"textrm", 1, false, GuardArguments::characters},
    {"textsf", 1, false, GuardArguments::characters},
    {"texttt", 1, false, GuardArguments::characters},
    {"textup", 1, false, GuardArguments::characters},
    {"tfrac", 2, false, GuardArguments::symbols},
    {"tilde", 1, false, GuardArguments::symbols},
    {"underbar", 1, false, GuardArguments::characters},
    {"underbrace", 1, false, GuardArguments::symbols},
    {"underleftarrow", 1, false, GuardArguments::symbols},
    {"underleftrightarrow", 1, false, GuardArguments::symbols},
    {"underline", 1, false, GuardArguments::symbols},
    {"underrightarrow", 1, false, GuardArguments::symbols},
    {"underset", 2, false, GuardArguments::symbols},
    {"unit", 1, true, GuardArguments::symbols},
    {"vcenter", 1, false, GuardArguments::braced},
    {"vec", 1, false, GuardArguments::symbols},
    {"vphantom", 1, false, GuardArguments::symbols},
    {"widehat", 1, false, GuardArguments::symbols},
    {"widetilde", 1, false, GuardArguments::symbols},
    {"xcancel", 1, false, GuardArguments::symbols},
    {"xleftarrow", 1, true, GuardArguments::symbols},
    {"xrightarrow", 1, true, GuardArguments::symbols},
};

// Admitted control words without arguments that still do not stand as one math symbol: after
// "^" or "_", or as the lone argument of a command, they stop the run ("x^\sum", "x^\quad":
// "Missing { inserted"). In byte order.
constexpr std::string_view kGuardNotSymbols[] = {
    "AA", "And", "Huge", "Join", "LARGE", "Large", "Longrightarrow", "Pr", "allowbreak", "arccos", "arcsin", "arctan",
    "arg", "atop", "bf", "bigcap", "bigcup", "bigodot", "bigoplus", "bigotimes", "bigsqcup", "biguplus", "bigvee",
    "bigwedge", "bmod", "bowtie", "brace", "brack", "cal", "cdots", "choose", "colon", "cong", "coprod", "cos",
    "cosh", "cot", "coth", "csc", "dashleftarrow", "dashrightarrow", "ddots", "deg", "det", "dim", "displaystyle",
    "doteq", "dots", "dotsb", "dotsc", "dotsi", "dotsm", "dotso", "empty", "enskip", "enspace", "exp", "footnotesize",
    "gcd", "hom", "huge", "iff", "iiint", "iint", "impliedby", "implies", "inf", "injlim", "int", "it", "ker",
    "large", "ldots", "lg", "lim", "liminf", "limsup", "ln", "log", "longrightarrow", "mathellipsis", "mathstrut",
    "max", "medspace", "min", "models", "negmedspace", "negthickspace", "negthinspace", "newline", "nobreak",
    "nobreakspace", "nonumber", "normalsize", "notag", "notin", "oint", "over", "prod", "projlim", "qquad", "quad",
    "rm", "rq", "scriptscriptstyle", "scriptsize", "scriptstyle", "sec", "sf", "sin", "sinh", "small", "space", "sum",
    "sup", "tan", "tanh", "textcopyright", "textregistered", "textstyle", "thickspace", "thinspace", "tiny", "tt",
    "varinjlim", "varliminf", "varlimsup", "varprojlim", "vdots",
};

// Commands that read a delimiter next, and the delimiters they take (besides the characters
// below and the control symbols "\{", "\}", "\|").
constexpr std::string_view kGuardDelimiterCommands[] = {
    "Big", "Bigg", "Biggl", "Biggm", "Biggr", "Bigl", "Bigm", "Bigr", "big", "bigg", "biggl", "biggm", "biggr",
    "bigl", "bigm", "bigr", "left", "middle", "right",
};
constexpr std::string_view kGuardDelimiterCharacters = "()./<>[]|";
constexpr std::string_view kGuardDelimiterWords[] = {
    "Downarrow", "Uparrow", "Updownarrow", "Vert", "backslash", "downarrow", "lVert", "langle", "lbrace", "lbrack",
    "lceil", "lfloor", "lgroup", "llcorner", "lmoustache", "lrcorner", "lvert", "rVert", "rangle", "rbrace",
    "rbrack", "rceil", "rfloor", "rgroup", "rmoustache", "rvert", "ulcorner", "uparrow", "updownarrow", "urcorner",
    "vert",
};
// What may follow "^" or "_" unbraced: these characters, the control symbols below, or a control
// word that stands as one math symbol.
constexpr std::string_view kGuardScriptCharacters =
    "!\"()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]`abcdefghijklmnopqrstuvwxyz|";
constexpr std::string_view kGuardSymbolControlSymbols = "{}|#$%&_";
// Words with a part of their own in the scan, never one symbol.
constexpr std::string_view kGuardScanWords[] = {"begin", "end", "hline", "hspace", "limits", "nolimits", "rule", "tag"};

// How deep braces, environments and \left groups may nest in one formula: TeX allows 255
// groups in all, and a command's expansion opens some of its own around each level.
constexpr std::size_t kGuardMaxNesting = 40;
// Commands that typeset their argument once per math style (\mathpalette, \mathchoice): nested,
// they multiply the work by four a level, and ten levels keep pdfLaTeX busy for minutes.
constexpr std::string_view kGuardPaletteCommands[] = {
    "bcancel", "boldsymbol", "cancel", "hphantom", "overleftarrow", "overleftrightarrow", "overrightarrow", "phantom",
    "pmb", "smash", "underleftarrow", "underleftrightarrow", "underrightarrow", "vphantom", "xcancel",
};
constexpr std::size_t kGuardMaxPaletteNesting = 3;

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

static_assert(std::is_sorted(std::begin(kGuardMacros), std::end(kGuardMacros)));
static_assert(std::is_sorted(std::begin(kGuardNotSymbols), std::end(kGuardNotSymbols)));
static_assert(std::is_sorted(std::begin(kGuardDelimiterWords), std::end(kGuardDelimiterWords)));
static_assert(std::is_sorted(std::begin(kGuardArities), std::end(kGuardArities),
                             [](const GuardArity& a, const GuardArity& b) { return a.name < b.name; }));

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

const GuardArity* arity_of(std::string_view name) {
  const auto found = std::lower_bound(std::begin(kGuardArities), std::end(kGuardArities), name,
                                      [](const GuardArity& row, std::string_view key) { return row.name < key; });
  return found != std::end(kGuardArities) && found->name == name ? found : nullptr;
}

// An admitted control word without arguments that TeX takes as one math symbol where a single
// token stands (after "^", as a command's lone argument).
bool stands_as_symbol(std::string_view word) {
  return sorted_holds(kGuardMacros, word) && !sorted_holds(kGuardNotSymbols, word) && arity_of(word) == nullptr &&
         !holds(kGuardDelimiterCommands, word) && !holds(kGuardScanWords, word) && !holds(kGuardColourMacros, word);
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
  // The control word last scanned, whose arguments are checked once it is admitted.
  std::string_view last_word;
  // One entry per open brace: whether it is the argument of a command that typesets it four
  // times (once per math style); `palette_open` counts the true ones.
  std::vector<bool> palette_groups;
  std::size_t palette_open = 0;
  // Set by such a command to the depth it stands at: the next group there is its argument.
  int palette_arguments_depth = -1;

  std::size_t nesting() const { return static_cast<std::size_t>(depth) + environments.size() + static_cast<std::size_t>(open_lefts); }

  // From `at` past blanks and at most one line end (a blank line ends the paragraph, and with it
  // any argument still to come).
  std::size_t past_blanks(std::size_t at) const {
    bool line_end = false;
    for (; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '\n') {
        if (line_end) break;
        line_end = true;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
    }
    return at;
  }

  // Just past the "}" closing the group that opens at `open`; npos when it is not closed.
  std::size_t group_end(std::size_t open) const {
    int level = 0;
    for (std::size_t k = open; k < text.size(); ++k) {
      if (text[k] == '\\') {
        ++k;
      } else if (text[k] == '{') {
        ++level;
      } else if (text[k] == '}' && --level == 0) {
        return k + 1;
      }
    }
    return std::string_view::npos;
  }

  // Just past the control word or symbol at `at` (a backslash) when it stands as one math
  // symbol; npos otherwise.
  std::size_t symbol_end(std::size_t at) const {
    if (at + 1 >= text.size()) return std::string_view::npos;
    if (!is_ascii_letter(text[at + 1])) {
      return kGuardSymbolControlSymbols.find(text[at + 1]) == std::string_view::npos ? std::string_view::npos : at + 2;
    }
    std::size_t end = at + 1;
    while (end < text.size() && is_ascii_letter(text[end])) ++end;
    return stands_as_symbol(text.substr(at + 1, end - at - 1)) ? end : std::string_view::npos;
  }

  // Just past one argument of a command, standing at `at` after blanks; npos when none does.
  std::size_t argument_end(std::size_t at, GuardArguments kind) const {
    at = past_blanks(at);
    if (at >= text.size()) return std::string_view::npos;
    const char c = text[at];
    if (c == '{') return group_end(at);
    if (kind == GuardArguments::braced) return std::string_view::npos;
    if (is_ascii_letter(c) || (c >= '0' && c <= '9')) return at + 1;
    if (kind == GuardArguments::symbols && c == '\\') return symbol_end(at);
    return std::string_view::npos;
  }

  // "^" or "_" at the scan position has its operand: a group, one character TeX takes there or
  // one math symbol.
  bool script_operand_follows() const {
    const std::size_t at = past_blanks(i + 1);
    if (at >= text.size()) return false;
    const char c = text[at];
    if (c == '{') return group_end(at) != std::string_view::npos;
    if (c == '\\') return symbol_end(at) != std::string_view::npos;
    return kGuardScriptCharacters.find(c) != std::string_view::npos;
  }

  // A delimiter right after \left, \right, \middle or a size command.
  bool delimiter_follows() const {
    const std::size_t at = past_blanks(i);
    if (at >= text.size()) return false;
    if (kGuardDelimiterCharacters.find(text[at]) != std::string_view::npos) return true;
    if (text[at] != '\\' || at + 1 >= text.size()) return false;
    const char next = text[at + 1];
    if (!is_ascii_letter(next)) return next == '{' || next == '}' || next == '|';
    std::size_t end = at + 1;
    while (end < text.size() && is_ascii_letter(text[end])) ++end;
    return sorted_holds(kGuardDelimiterWords, text.substr(at + 1, end - at - 1));
  }

  // The arguments of the admitted control word `last_word`, scanned up to the scan position.
  bool arguments_follow() {
    if (holds(kGuardDelimiterCommands, last_word)) return delimiter_follows();
    const GuardArity* arity = arity_of(last_word);
    if (arity == nullptr) return true;
    std::size_t at = i;
    if (arity->optional) {
      const std::size_t open = past_blanks(at);
      if (open < text.size() && text[open] == '[') {
        at = optional_end(open);
        if (at == std::string_view::npos) return false;
        if (last_word == "sqrt") palette_arguments_depth = depth;  // a root's index goes through \mathpalette
      }
    }
    for (int k = 0; k < arity->mandatory; ++k) {
      at = argument_end(at, arity->kind);
      if (at == std::string_view::npos) return false;
    }
    if (holds(kGuardPaletteCommands, last_word)) palette_arguments_depth = depth;
    return true;
  }

  // Just past the "]" that closes the optional argument opening at `open`, outside braces;
  // npos when there is none (LaTeX would read on to the end of the paragraph).
  std::size_t optional_end(std::size_t open) const {
    int level = 0;
    for (std::size_t k = open + 1; k < text.size(); ++k) {
      if (text[k] == '\\') {
        ++k;
      } else if (text[k] == '{') {
        ++level;
      } else if (text[k] == '}') {
        if (--level < 0) return std::string_view::npos;
      } else if (text[k] == ']' && level == 0) {
        return k + 1;
      }
    }
    return std::string_view::npos;
  }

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
      if (nesting() >= kGuardMaxNesting) return false;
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
    last_word = word;
    if (i < text.size() && text[i] == '*') ++i;
    if (word == "begin" || word == "end") return environment(word == "begin");
    if (word == "hline") return !environments.empty() && holds(kGuardArrayEnvironments, environments.back());
    if (word == "tag") {
      return place == GuardPlace::display_math &&
             (environments.empty() || holds(kGuardTagEnvironments, without_star(environments.back())));
    }
    if (word == "limits" || word == "nolimits") return previous_was_word;
    if (word == "left") {
      if (nesting() >= kGuardMaxNesting) return false;
      ++open_lefts;
    }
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
        if (nesting() >= kGuardMaxNesting) return false;
        unit_groups.push_back(unit_arguments_next() || in_unit_group());
        const bool palette = palette_arguments_depth == depth;
        palette_arguments_depth = -1;
        palette_groups.push_back(palette);
        if (palette && ++palette_open > kGuardMaxPaletteNesting) return false;
        ++depth;
        ++i;
      } else if (c == '}') {
        if (--depth < 0) return false;
        unit_groups.pop_back();
        if (palette_groups.back()) --palette_open;
        palette_groups.pop_back();
        ++i;
        continue;  // a unit macro's next argument may follow
      } else if (c == '^' || c == '_') {
        if (!script_operand_follows()) return false;
        ++i;
      } else if (c == '\\') {
        if (i + 1 >= text.size()) return false;
        const char next = text[i + 1];
        if (is_ascii_letter(next)) {
          ++i;
          if (unit_arguments_next()) unit_arguments_depth = -1;
          if (!control_word(was_control_word) || !arguments_follow()) return false;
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
