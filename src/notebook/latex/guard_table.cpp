/*
 * Decides, by fixed tables and small hand-written readers, which control words, lengths, colours,
 * column specs, siunitx arguments, mhchem formulas and delimiters may enter a document as TeX.
 * Lookups go through the command table, whose names are kept in byte order for a binary search;
 * the argument checks are recognisers that accept a short, closed grammar and refuse whatever is
 * left over. The inner readers share one convention: they take the text and a position `at`, move
 * it past what they read, and leave it to the outermost function to test that the whole text was
 * used. Nothing here keeps state between calls, and the tables are compile-time constants, so the
 * functions may be called in any order. Work estimates for lengths and chemistry are computed
 * beside the checks, in the units of the document's budget.
 */
#include "notebook/latex/guard_table.h"

#include "notebook/closing_search.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

namespace corvanel::notebook::latex::guard_detail {
namespace {

using A = Arg;
using K = Kind;

// Every control word the guard admits, in byte order of the names. Left out on purpose: names
// the preamble does not define; \show (stops the run at a prompt); registers and primitives
// that read a number or a dimension from whatever follows (\day, \above; \kern and \mkern are
// read with the one length written after them, \hskip and \mskip with their glue); the group primitives that
// unbalance braces (\bgroup, \begingroup); \vcenter (a vertical list); the text accents, logos
// and boxes that stop the run in math (\H, \c, \r, \u, \v, \aa, \th, \TeX, \LaTeX, \raisebox).
constexpr Command kGuardCommandTable[] = {
    {"AA", K::atom, kBoth, 1, {}},
    {"And", K::atom, kMath, 1, {}},
    {"Bbb", K::atom, kMath, 1, {A::capitals}},
    {"Bbbk", K::symbol, kMath, 1, {}},
    {"Big", K::atom, kMath, 1, {A::delimiter}},
    {"Bigg", K::atom, kMath, 1, {A::delimiter}},
    {"Biggl", K::atom, kMath, 1, {A::delimiter}},
    {"Biggm", K::atom, kMath, 1, {A::delimiter}},
    {"Biggr", K::atom, kMath, 1, {A::delimiter}},
    {"Bigl", K::atom, kMath, 1, {A::delimiter}},
    {"Bigm", K::atom, kMath, 1, {A::delimiter}},
    {"Bigr", K::atom, kMath, 1, {A::delimiter}},
    {"Box", K::symbol, kMath, 1, {}},
    {"Bumpeq", K::symbol, kMath, 1, {}},
    {"Cap", K::symbol, kMath, 1, {}},
    {"Cup", K::symbol, kMath, 1, {}},
    {"Delta", K::symbol, kMath, 1, {}},
    {"Diamond", K::symbol, kMath, 1, {}},
    {"Doteq", K::symbol, kMath, 1, {}},
    {"Downarrow", K::symbol, kMath, 1, {}},
    {"Finv", K::symbol, kMath, 1, {}},
    {"Game", K::symbol, kMath, 1, {}},
    {"Gamma", K::symbol, kMath, 1, {}},
    {"Huge", K::glue, kBoth, 1, {}},
    {"Im", K::symbol, kMath, 1, {}},
    {"Join", K::atom, kMath, 1, {}},
    {"LARGE", K::glue, kBoth, 1, {}},
    {"Lambda", K::symbol, kMath, 1, {}},
    {"Large", K::glue, kBoth, 1, {}},
    {"Leftarrow", K::symbol, kMath, 1, {}},
    {"Leftrightarrow", K::symbol, kMath, 1, {}},
    {"Lleftarrow", K::symbol, kMath, 1, {}},
    {"Longleftarrow", K::symbol, kMath, 1, {}},
    {"Longleftrightarrow", K::symbol, kMath, 1, {}},
    {"Longrightarrow", K::atom, kMath, 1, {}},
    {"Lsh", K::symbol, kMath, 1, {}},
    {"Omega", K::symbol, kMath, 1, {}},
    {"P", K::atom, kBoth, 1, {}},
    {"Phi", K::symbol, kMath, 1, {}},
    {"Pi", K::symbol, kMath, 1, {}},
    {"Pr", K::op, kMath, 1, {}},
    {"Psi", K::symbol, kMath, 1, {}},
    {"Re", K::symbol, kMath, 1, {}},
    {"Rightarrow", K::symbol, kMath, 1, {}},
    {"Rrightarrow", K::symbol, kMath, 1, {}},
    {"Rsh", K::symbol, kMath, 1, {}},
    {"S", K::atom, kBoth, 1, {}},
    {"SI", K::atom, kBoth, 4, {A::si_options, A::si_number, A::si_unit}},
    {"SIrange", K::atom, kBoth, 4, {A::si_options, A::si_number, A::si_number, A::si_unit}},
    {"Sigma", K::symbol, kMath, 1, {}},
    {"Subset", K::symbol, kMath, 1, {}},
    {"Supset", K::symbol, kMath, 1, {}},
    {"Theta", K::symbol, kMath, 1, {}},
    {"Uparrow", K::symbol, kMath, 1, {}},
    {"Updownarrow", K::symbol, kMath, 1, {}},
    {"Upsilon", K::symbol, kMath, 1, {}},
    {"Vdash", K::symbol, kMath, 1, {}},
    {"Vert", K::symbol, kMath, 1, {}},
    {"Vvdash", K::symbol, kMath, 1, {}},
    {"Xi", K::symbol, kMath, 1, {}},
    {"acute", K::atom, kMath, 1, {A::math}},
    {"aleph", K::symbol, kMath, 1, {}},
    {"allowbreak", K::glue, kMath, 1, {}},
    {"alpha", K::symbol, kMath, 1, {}},
    {"amalg", K::symbol, kMath, 1, {}},
    {"ang", K::atom, kBoth, 4, {A::si_options, A::si_angle}},
    {"angle", K::symbol, kMath, 1, {}},
    {"approx", K::symbol, kMath, 1, {}},
    {"approxeq", K::symbol, kMath, 1, {}},
    {"arccos", K::op, kMath, 1, {}},
    {"arcsin", K::op, kMath, 1, {}},
    {"arctan", K::op, kMath, 1, {}},
    {"arg", K::op, kMath, 1, {}},
    {"ast", K::symbol, kMath, 1, {}},
    {"asymp", K::symbol, kMath, 1, {}},
    {"atop", K::special, kMath, 1, {}},
    {"backepsilon", K::symbol, kMath, 1, {}},
    {"backprime", K::symbol, kMath, 1, {}},
    {"backsim", K::symbol, kMath, 1, {}},
    {"backsimeq", K::symbol, kMath, 1, {}},
    {"backslash", K::symbol, kMath, 1, {}},
    {"bar", K::atom, kMath, 1, {A::math}},
    {"barwedge", K::symbol, kMath, 1, {}},
    {"bcancel", K::atom, kMath, 4, {A::math}},
    {"because", K::symbol, kMath, 1, {}},
    {"begin", K::special, kMath, 1, {}},
    {"beta", K::symbol, kMath, 1, {}},
    {"beth", K::symbol, kMath, 1, {}},
    {"between", K::symbol, kMath, 1, {}},
    {"bf", K::glue, kMath, 1, {}},
    {"big", K::atom, kMath, 1, {A::delimiter}},
    {"bigcap", K::op, kMath, 1, {}},
    {"bigcirc", K::symbol, kMath, 1, {}},
    {"bigcup", K::op, kMath, 1, {}},
    {"bigg", K::atom, kMath, 1, {A::delimiter}},
    {"biggl", K::atom, kMath, 1, {A::delimiter}},
    {"biggm", K::atom, kMath, 1, {A::delimiter}},
    {"biggr", K::atom, kMath, 1, {A::delimiter}},
    {"bigl", K::atom, kMath, 1, {A::delimiter}},
    {"bigm", K::atom, kMath, 1, {A::delimiter}},
    {"bigodot", K::op, kMath, 1, {}},
    {"bigoplus", K::op, kMath, 1, {}},
    {"bigotimes", K::op, kMath, 1, {}},
    {"bigr", K::atom, kMath, 1, {A::delimiter}},
    {"bigsqcup", K::op, kMath, 1, {}},
    {"bigstar", K::symbol, kMath, 1, {}},
    {"bigtriangledown", K::symbol, kMath, 1, {}},
    {"bigtriangleup", K::symbol, kMath, 1, {}},
    {"biguplus", K::op, kMath, 1, {}},
    {"bigvee", K::op, kMath, 1, {}},
    {"bigwedge", K::op, kMath, 1, {}},
    {"binom", K::atom, kMath, 1, {A::fraction_part, A::fraction_part}},
    {"blacklozenge", K::symbol, kMath, 1, {}},
    {"blacksquare", K::symbol, kMath, 1, {}},
    {"blacktriangle", K::symbol, kMath, 1, {}},
    {"blacktriangledown", K::symbol, kMath, 1, {}},
    {"blacktriangleleft", K::symbol, kMath, 1, {}},
    {"blacktriangleright", K::symbol, kMath, 1, {}},
    {"bmod", K::atom, kMath, 1, {}},
    {"bold", K::atom, kMath, 1, {A::math}},
    {"boldsymbol", K::atom, kMath, 4, {A::math}},
    {"bot", K::symbol, kMath, 1, {}},
    {"bowtie", K::atom, kMath, 1, {}},
    {"boxdot", K::symbol, kMath, 1, {}},
    {"boxed", K::atom, kMath, 1, {A::math}},
    {"boxminus", K::symbol, kMath, 1, {}},
    {"boxplus", K::symbol, kMath, 1, {}},
    {"boxtimes", K::symbol, kMath, 1, {}},
    {"brace", K::special, kMath, 1, {}},
    {"brack", K::special, kMath, 1, {}},
    {"breve", K::atom, kMath, 1, {A::math}},
    {"bullet", K::symbol, kMath, 1, {}},
    {"bumpeq", K::symbol, kMath, 1, {}},
    {"cal", K::special, kMath, 1, {}},
    {"cancel", K::atom, kMath, 4, {A::math}},
    {"cap", K::symbol, kMath, 1, {}},
    {"cdot", K::symbol, kMath, 1, {}},
    {"cdotp", K::symbol, kMath, 1, {}},
    {"cdots", K::atom, kMath, 1, {}},
    {"ce", K::atom, kBoth, 4, {A::chemistry}},
    {"centerdot", K::symbol, kMath, 1, {}},
    {"cfrac", K::atom, kMath, 1, {A::opt_cfrac, A::fraction_part, A::fraction_part}},
    {"check", K::atom, kMath, 1, {A::math}},
    {"checkmark", K::symbol, kMath, 1, {}},
    {"chi", K::symbol, kMath, 1, {}},
    {"choose", K::special, kMath, 1, {}},
    {"circ", K::symbol, kMath, 1, {}},
    {"circeq", K::symbol, kMath, 1, {}},
    {"circlearrowleft", K::symbol, kMath, 1, {}},
    {"circlearrowright", K::symbol, kMath, 1, {}},
    {"circledR", K::symbol, kMath, 1, {}},
    {"circledS", K::symbol, kMath, 1, {}},
    {"circledast", K::symbol, kMath, 1, {}},
    {"circledcirc", K::symbol, kMath, 1, {}},
    {"circleddash", K::symbol, kMath, 1, {}},
    {"clap", K::atom, kMath, 1, {A::text}},
    {"clubsuit", K::symbol, kMath, 1, {}},
    {"colon", K::atom, kMath, 1, {}},
    {"color", K::glue, kBoth, 1, {A::opt_colour_model, A::colour}},
    {"colorbox", K::atom, kBoth, 1, {A::opt_colour_model, A::colour, A::text}},
    {"complement", K::symbol, kMath, 1, {}},
    {"cong", K::atom, kMath, 1, {}},
    {"coprod", K::op, kMath, 1, {}},
    {"copyright", K::atom, kBoth, 1, {}},
    {"cos", K::op, kMath, 1, {}},
    {"cosh", K::op, kMath, 1, {}},
    {"cot", K::op, kMath, 1, {}},
    {"coth", K::op, kMath, 1, {}},
    {"csc", K::op, kMath, 1, {}},
    {"cup", K::symbol, kMath, 1, {}},
    {"curlyeqprec", K::symbol, kMath, 1, {}},
    {"curlyeqsucc", K::symbol, kMath, 1, {}},
    {"curlyvee", K::symbol, kMath, 1, {}},
    {"curlywedge", K::symbol, kMath, 1, {}},
    {"curvearrowleft", K::symbol, kMath, 1, {}},
    {"curvearrowright", K::symbol, kMath, 1, {}},
    {"dag", K::atom, kBoth, 1, {}},
    {"dagger", K::symbol, kMath, 1, {}},
    {"daleth", K::symbol, kMath, 1, {}},
    {"dashleftarrow", K::atom, kMath, 1, {}},
    {"dashrightarrow", K::atom, kMath, 1, {}},
    {"dashv", K::symbol, kMath, 1, {}},
    {"dbinom", K::atom, kMath, 1, {A::fraction_part, A::fraction_part}},
    {"ddag", K::atom, kBoth, 1, {}},
    {"ddagger", K::symbol, kMath, 1, {}},
    {"ddddot", K::atom, kMath, 1, {A::math}},
    {"dddot", K::atom, kMath, 1, {A::math}},
    {"ddot", K::atom, kMath, 1, {A::math}},
    {"ddots", K::atom, kMath, 1, {}},
    {"deg", K::op, kMath, 1, {}},
    {"delta", K::symbol, kMath, 1, {}},
    {"det", K::op, kMath, 1, {}},
    {"dfrac", K::atom, kMath, 1, {A::fraction_part, A::fraction_part}},
    {"diagdown", K::symbol, kMath, 1, {}},
    {"diagup", K::symbol, kMath, 1, {}},
    {"diamond", K::symbol, kMath, 1, {}},
    {"diamondsuit", K::symbol, kMath, 1, {}},
    {"digamma", K::symbol, kMath, 1, {}},
    {"dim", K::op, kMath, 1, {}},
    {"displaystyle", K::glue, kMath, 1, {}},
    {"div", K::symbol, kMath, 1, {}},
    {"divideontimes", K::symbol, kMath, 1, {}},
    {"dot", K::atom, kMath, 1, {A::math}},
    {"doteq", K::atom, kMath, 1, {}},
    {"doteqdot", K::symbol, kMath, 1, {}},
    {"dotplus", K::symbol, kMath, 1, {}},
    {"dots", K::atom, kMath, 1, {}},
    {"dotsb", K::atom, kMath, 1, {}},
    {"dotsc", K::atom, kMath, 1, {}},
    {"dotsi", K::atom, kMath, 1, {}},
    {"dotsm", K::atom, kMath, 1, {}},
    {"dotso", K::atom, kMath, 1, {}},
    {"doublebarwedge", K::symbol, kMath, 1, {}},
    {"doublecap", K::symbol, kMath, 1, {}},
    {"doublecup", K::symbol, kMath, 1, {}},
    {"downarrow", K::symbol, kMath, 1, {}},
    {"downdownarrows", K::symbol, kMath, 1, {}},
    {"downharpoonleft", K::symbol, kMath, 1, {}},
    {"downharpoonright", K::symbol, kMath, 1, {}},
    {"ell", K::symbol, kMath, 1, {}},
    {"emph", K::atom, kBoth, 4, {A::text}},
    {"empty", K::atom, kMath, 1, {}},
    {"emptyset", K::symbol, kMath, 1, {}},
    {"end", K::special, kMath, 1, {}},
    {"enskip", K::glue, kBoth, 1, {}},
    {"enspace", K::glue, kBoth, 1, {}},
    {"epsilon", K::symbol, kMath, 1, {}},
    {"eqcirc", K::symbol, kMath, 1, {}},
    {"eqsim", K::symbol, kMath, 1, {}},
    {"eqslantgtr", K::symbol, kMath, 1, {}},
    {"eqslantless", K::symbol, kMath, 1, {}},
    {"equiv", K::symbol, kMath, 1, {}},
    {"eta", K::symbol, kMath, 1, {}},
    {"eth", K::symbol, kMath, 1, {}},
    {"exists", K::symbol, kMath, 1, {}},
    {"exp", K::op, kMath, 1, {}},
    {"fallingdotseq", K::symbol, kMath, 1, {}},
    {"fbox", K::atom, kBoth, 1, {A::text}},
    {"fcolorbox", K::atom, kBoth, 1, {A::colour, A::colour, A::text}},
    {"flat", K::symbol, kMath, 1, {}},
    {"footnotesize", K::glue, kBoth, 1, {}},
    {"forall", K::symbol, kMath, 1, {}},
    {"frac", K::atom, kMath, 1, {A::fraction_part, A::fraction_part}},
    {"frak", K::atom, kMath, 1, {A::font_letters}},
    {"frown", K::symbol, kMath, 1, {}},
    {"gamma", K::symbol, kMath, 1, {}},
    {"gcd", K::op, kMath, 1, {}},
    {"ge", K::symbol, kMath, 1, {}},
    {"genfrac", K::atom, kMath, 1, {A::genfrac_delimiters, A::genfrac_rule, A::genfrac_style, A::fraction_part, A::fraction_part}},
    {"geq", K::symbol, kMath, 1, {}},
    {"geqq", K::symbol, kMath, 1, {}},
    {"geqslant", K::symbol, kMath, 1, {}},
    {"gets", K::symbol, kMath, 1, {}},
    {"gg", K::symbol, kMath, 1, {}},
    {"ggg", K::symbol, kMath, 1, {}},
    {"gggtr", K::symbol, kMath, 1, {}},
    {"gimel", K::symbol, kMath, 1, {}},
    {"gnapprox", K::symbol, kMath, 1, {}},
    {"gneq", K::symbol, kMath, 1, {}},
    {"gneqq", K::symbol, kMath, 1, {}},
    {"gnsim", K::symbol, kMath, 1, {}},
    {"grave", K::atom, kMath, 1, {A::math}},
    {"gtrapprox", K::symbol, kMath, 1, {}},
    {"gtrdot", K::symbol, kMath, 1, {}},
    {"gtreqless", K::symbol, kMath, 1, {}},
    {"gtreqqless", K::symbol, kMath, 1, {}},
    {"gtrless", K::symbol, kMath, 1, {}},
    {"gtrsim", K::symbol, kMath, 1, {}},
    {"gvertneqq", K::symbol, kMath, 1, {}},
    {"hat", K::atom, kMath, 1, {A::math}},
    {"hbar", K::symbol, kMath, 1, {}},
    {"hbox", K::atom, kBoth, 1, {A::text_group}},
    {"heartsuit", K::symbol, kMath, 1, {}},
    {"hline", K::special, kMath, 1, {}},
    {"hom", K::op, kMath, 1, {}},
    {"hookleftarrow", K::symbol, kMath, 1, {}},
    {"hookrightarrow", K::symbol, kMath, 1, {}},
    {"hphantom", K::atom, kMath, 4, {A::math}},
    {"hskip", K::glue, kBoth, 1, {A::glue}},
    {"hslash", K::symbol, kMath, 1, {}},
    {"hspace", K::glue, kBoth, 1, {A::skip}},
    {"huge", K::glue, kBoth, 1, {}},
    {"iff", K::atom, kMath, 1, {}},
    {"iiint", K::op, kMath, 1, {}},
    {"iint", K::op, kMath, 1, {}},
    {"imath", K::symbol, kMath, 1, {}},
    {"impliedby", K::atom, kMath, 1, {}},
    {"implies", K::atom, kMath, 1, {}},
    {"in", K::symbol, kMath, 1, {}},
    {"inf", K::op, kMath, 1, {}},
    {"infty", K::symbol, kMath, 1, {}},
    {"injlim", K::op, kMath, 1, {}},
    {"int", K::op, kMath, 1, {}},
    {"intercal", K::symbol, kMath, 1, {}},
    {"intop", K::symbol, kMath, 1, {}},
    {"iota", K::symbol, kMath, 1, {}},
    {"it", K::glue, kMath, 1, {}},
    {"jmath", K::symbol, kMath, 1, {}},
    {"kappa", K::symbol, kMath, 1, {}},
    {"ker", K::op, kMath, 1, {}},
    {"kern", K::glue, kBoth, 1, {A::kern_length}},
    {"lVert", K::symbol, kMath, 1, {}},
    {"lambda", K::symbol, kMath, 1, {}},
    {"land", K::symbol, kMath, 1, {}},
    {"langle", K::symbol, kMath, 1, {}},
    {"large", K::glue, kBoth, 1, {}},
    {"lbrace", K::symbol, kMath, 1, {}},
    {"lbrack", K::symbol, kMath, 1, {}},
    {"lceil", K::symbol, kMath, 1, {}},
    {"ldotp", K::symbol, kMath, 1, {}},
    {"ldots", K::atom, kMath, 1, {}},
    {"le", K::symbol, kMath, 1, {}},
    {"leadsto", K::symbol, kMath, 1, {}},
    {"left", K::special, kMath, 1, {A::delimiter}},
    {"leftarrow", K::symbol, kMath, 1, {}},
    {"leftarrowtail", K::symbol, kMath, 1, {}},
    {"leftharpoondown", K::symbol, kMath, 1, {}},
    {"leftharpoonup", K::symbol, kMath, 1, {}},
    {"leftleftarrows", K::symbol, kMath, 1, {}},
    {"leftrightarrow", K::symbol, kMath, 1, {}},
    {"leftrightarrows", K::symbol, kMath, 1, {}},
    {"leftrightharpoons", K::symbol, kMath, 1, {}},
    {"leftrightsquigarrow", K::symbol, kMath, 1, {}},
    {"leftthreetimes", K::symbol, kMath, 1, {}},
    {"leq", K::symbol, kMath, 1, {}},
    {"leqq", K::symbol, kMath, 1, {}},
    {"leqslant", K::symbol, kMath, 1, {}},
    {"lessapprox", K::symbol, kMath, 1, {}},
    {"lessdot", K::symbol, kMath, 1, {}},
    {"lesseqgtr", K::symbol, kMath, 1, {}},
    {"lesseqqgtr", K::symbol, kMath, 1, {}},
    {"lessgtr", K::symbol, kMath, 1, {}},
    {"lesssim", K::symbol, kMath, 1, {}},
    {"lfloor", K::symbol, kMath, 1, {}},
    {"lg", K::op, kMath, 1, {}},
    {"lgroup", K::symbol, kMath, 1, {}},
    {"lhd", K::symbol, kMath, 1, {}},
    {"lim", K::op, kMath, 1, {}},
    {"liminf", K::op, kMath, 1, {}},
    {"limits", K::special, kMath, 1, {}},
    {"limsup", K::op, kMath, 1, {}},
    {"ll", K::symbol, kMath, 1, {}},
    {"llap", K::atom, kMath, 1, {A::text}},
    {"llcorner", K::symbol, kMath, 1, {}},
    {"lll", K::symbol, kMath, 1, {}},
    {"llless", K::symbol, kMath, 1, {}},
    {"lmoustache", K::symbol, kMath, 1, {}},
    {"ln", K::op, kMath, 1, {}},
    {"lnapprox", K::symbol, kMath, 1, {}},
    {"lneq", K::symbol, kMath, 1, {}},
    {"lneqq", K::symbol, kMath, 1, {}},
    {"lnot", K::symbol, kMath, 1, {}},
    {"lnsim", K::symbol, kMath, 1, {}},
    {"log", K::op, kMath, 1, {}},
    {"longleftarrow", K::symbol, kMath, 1, {}},
    {"longleftrightarrow", K::symbol, kMath, 1, {}},
    {"longmapsto", K::symbol, kMath, 1, {}},
    {"longrightarrow", K::atom, kMath, 1, {}},
    {"looparrowleft", K::symbol, kMath, 1, {}},
    {"looparrowright", K::symbol, kMath, 1, {}},
    {"lor", K::symbol, kMath, 1, {}},
    {"lozenge", K::symbol, kMath, 1, {}},
    {"lq", K::symbol, kMath, 1, {}},
    {"lrcorner", K::symbol, kMath, 1, {}},
    {"ltimes", K::symbol, kMath, 1, {}},
    {"lvert", K::symbol, kMath, 1, {}},
    {"lvertneqq", K::symbol, kMath, 1, {}},
    {"maltese", K::symbol, kMath, 1, {}},
    {"mapsto", K::symbol, kMath, 1, {}},
    {"mathbb", K::atom, kMath, 1, {A::capitals}},
    {"mathbf", K::atom, kMath, 1, {A::math}},
    {"mathbin", K::atom, kMath, 1, {A::math}},
    {"mathcal", K::atom, kMath, 1, {A::capitals}},
    {"mathchoice", K::atom, kMath, 1, {A::math_group, A::math_group, A::math_group, A::math_group}},
    {"mathclose", K::atom, kMath, 1, {A::math}},
    {"mathellipsis", K::atom, kMath, 1, {}},
    {"mathfrak", K::atom, kMath, 1, {A::font_letters}},
    {"mathinner", K::atom, kMath, 1, {A::math}},
    {"mathit", K::atom, kMath, 1, {A::math}},
    {"mathnormal", K::atom, kMath, 1, {A::math}},
    {"mathop", K::op, kMath, 1, {A::math}},
    {"mathopen", K::atom, kMath, 1, {A::math}},
    {"mathord", K::atom, kMath, 1, {A::math}},
    {"mathpunct", K::atom, kMath, 1, {A::math}},
    {"mathrel", K::atom, kMath, 1, {A::math}},
    {"mathring", K::atom, kMath, 1, {A::math}},
    {"mathrm", K::atom, kMath, 1, {A::math}},
    {"mathsf", K::atom, kMath, 1, {A::math}},
    {"mathsterling", K::symbol, kMath, 1, {}},
    {"mathstrut", K::atom, kMath, 1, {}},
    {"mathtt", K::atom, kMath, 1, {A::math}},
    {"max", K::op, kMath, 1, {}},
    {"measuredangle", K::symbol, kMath, 1, {}},
    {"medspace", K::glue, kBoth, 1, {}},
    {"mho", K::symbol, kMath, 1, {}},
    {"mid", K::symbol, kMath, 1, {}},
    {"middle", K::special, kMath, 1, {A::delimiter}},
    {"min", K::op, kMath, 1, {}},
    {"mkern", K::glue, kMath, 1, {A::mu_length}},
    {"mod", K::atom, kMath, 1, {A::math}},
    {"models", K::atom, kMath, 1, {}},
    {"mp", K::symbol, kMath, 1, {}},
    {"mskip", K::glue, kMath, 1, {A::mu_glue}},
    {"mu", K::symbol, kMath, 1, {}},
    {"multimap", K::symbol, kMath, 1, {}},
    {"nLeftarrow", K::symbol, kMath, 1, {}},
    {"nLeftrightarrow", K::symbol, kMath, 1, {}},
    {"nRightarrow", K::symbol, kMath, 1, {}},
    {"nVDash", K::symbol, kMath, 1, {}},
    {"nVdash", K::symbol, kMath, 1, {}},
    {"nabla", K::symbol, kMath, 1, {}},
    {"natural", K::symbol, kMath, 1, {}},
    {"ncong", K::symbol, kMath, 1, {}},
    {"ne", K::symbol, kMath, 1, {}},
    {"nearrow", K::symbol, kMath, 1, {}},
    {"neg", K::symbol, kMath, 1, {}},
    {"negmedspace", K::glue, kBoth, 1, {}},
    {"negthickspace", K::glue, kBoth, 1, {}},
    {"negthinspace", K::glue, kBoth, 1, {}},
    {"neq", K::symbol, kMath, 1, {}},
    {"newline", K::glue, kMath, 1, {}},
    {"nexists", K::symbol, kMath, 1, {}},
    {"ngeq", K::symbol, kMath, 1, {}},
    {"ngeqq", K::symbol, kMath, 1, {}},
    {"ngeqslant", K::symbol, kMath, 1, {}},
    {"ngtr", K::symbol, kMath, 1, {}},
    {"ni", K::symbol, kMath, 1, {}},
    {"nleftarrow", K::symbol, kMath, 1, {}},
    {"nleftrightarrow", K::symbol, kMath, 1, {}},
    {"nleq", K::symbol, kMath, 1, {}},
    {"nleqq", K::symbol, kMath, 1, {}},
    {"nleqslant", K::symbol, kMath, 1, {}},
    {"nless", K::symbol, kMath, 1, {}},
    {"nmid", K::symbol, kMath, 1, {}},
    {"nobreak", K::glue, kMath, 1, {}},
    {"nobreakspace", K::glue, kBoth, 1, {}},
    {"nolimits", K::special, kMath, 1, {}},
    {"nonumber", K::glue, kMath, 1, {}},
    {"normalsize", K::glue, kBoth, 1, {}},
    {"not", K::symbol, kMath, 1, {}},
    {"notag", K::glue, kMath, 1, {}},
    {"notin", K::atom, kMath, 1, {}},
    {"nparallel", K::symbol, kMath, 1, {}},
    {"nprec", K::symbol, kMath, 1, {}},
    {"npreceq", K::symbol, kMath, 1, {}},
    {"nrightarrow", K::symbol, kMath, 1, {}},
    {"nshortmid", K::symbol, kMath, 1, {}},
    {"nshortparallel", K::symbol, kMath, 1, {}},
    {"nsim", K::symbol, kMath, 1, {}},
    {"nsubseteq", K::symbol, kMath, 1, {}},
    {"nsubseteqq", K::symbol, kMath, 1, {}},
    {"nsucc", K::symbol, kMath, 1, {}},
    {"nsucceq", K::symbol, kMath, 1, {}},
    {"nsupseteq", K::symbol, kMath, 1, {}},
    {"nsupseteqq", K::symbol, kMath, 1, {}},
    {"ntriangleleft", K::symbol, kMath, 1, {}},
    {"ntrianglelefteq", K::symbol, kMath, 1, {}},
    {"ntriangleright", K::symbol, kMath, 1, {}},
    {"ntrianglerighteq", K::symbol, kMath, 1, {}},
    {"nu", K::symbol, kMath, 1, {}},
    {"num", K::atom, kBoth, 4, {A::si_options, A::si_number}},
    {"numrange", K::atom, kBoth, 4, {A::si_options, A::si_number, A::si_number}},
    {"nvDash", K::symbol, kMath, 1, {}},
    {"nvdash", K::symbol, kMath, 1, {}},
    {"nwarrow", K::symbol, kMath, 1, {}},
    {"odot", K::symbol, kMath, 1, {}},
    {"oint", K::op, kMath, 1, {}},
    {"omega", K::symbol, kMath, 1, {}},
    {"ominus", K::symbol, kMath, 1, {}},
    {"operatorname", K::op, kMath, 1, {A::math_group}},
    {"operatornamewithlimits", K::op, kMath, 1, {A::math_group}},
    {"oplus", K::symbol, kMath, 1, {}},
    {"oslash", K::symbol, kMath, 1, {}},
    {"otimes", K::symbol, kMath, 1, {}},
    {"over", K::special, kMath, 1, {}},
    {"overbrace", K::op, kMath, 1, {A::math}},
    {"overleftarrow", K::atom, kMath, 4, {A::math}},
    {"overleftrightarrow", K::atom, kMath, 4, {A::math}},
    {"overline", K::atom, kMath, 1, {A::math}},
    {"overrightarrow", K::atom, kMath, 4, {A::math}},
    {"overset", K::atom, kMath, 3, {A::math, A::math}},
    {"owns", K::symbol, kMath, 1, {}},
    {"parallel", K::symbol, kMath, 1, {}},
    {"partial", K::symbol, kMath, 1, {}},
    {"perp", K::symbol, kMath, 1, {}},
    {"phantom", K::atom, kMath, 4, {A::math}},
    {"phi", K::symbol, kMath, 1, {}},
    {"pi", K::symbol, kMath, 1, {}},
    {"pitchfork", K::symbol, kMath, 1, {}},
    {"pm", K::symbol, kMath, 1, {}},
    {"pmb", K::atom, kMath, 4, {A::math}},
    {"pmod", K::atom, kMath, 1, {A::math}},
    {"pod", K::atom, kMath, 1, {A::math}},
    {"pounds", K::atom, kBoth, 1, {}},
    {"prec", K::symbol, kMath, 1, {}},
    {"precapprox", K::symbol, kMath, 1, {}},
    {"preccurlyeq", K::symbol, kMath, 1, {}},
    {"preceq", K::symbol, kMath, 1, {}},
    {"precnapprox", K::symbol, kMath, 1, {}},
    {"precneqq", K::symbol, kMath, 1, {}},
    {"precnsim", K::symbol, kMath, 1, {}},
    {"precsim", K::symbol, kMath, 1, {}},
    {"prime", K::symbol, kMath, 1, {}},
    {"prod", K::op, kMath, 1, {}},
    {"projlim", K::op, kMath, 1, {}},
    {"propto", K::symbol, kMath, 1, {}},
    {"psi", K::symbol, kMath, 1, {}},
    {"pu", K::atom, kBoth, 4, {A::physical_unit}},
    {"qquad", K::glue, kBoth, 1, {}},
    {"qty", K::atom, kBoth, 4, {A::si_options, A::si_number, A::si_unit}},
    {"qtyrange", K::atom, kBoth, 4, {A::si_options, A::si_number, A::si_number, A::si_unit}},
    {"quad", K::glue, kBoth, 1, {}},
    {"rVert", K::symbol, kMath, 1, {}},
    {"rangle", K::symbol, kMath, 1, {}},
    {"rbrace", K::symbol, kMath, 1, {}},
    {"rbrack", K::symbol, kMath, 1, {}},
    {"rceil", K::symbol, kMath, 1, {}},
    {"restriction", K::symbol, kMath, 1, {}},
    {"rfloor", K::symbol, kMath, 1, {}},
    {"rgroup", K::symbol, kMath, 1, {}},
    {"rhd", K::symbol, kMath, 1, {}},
    {"rho", K::symbol, kMath, 1, {}},
    {"right", K::special, kMath, 1, {A::delimiter}},
    {"rightarrow", K::symbol, kMath, 1, {}},
    {"rightarrowtail", K::symbol, kMath, 1, {}},
    {"rightharpoondown", K::symbol, kMath, 1, {}},
    {"rightharpoonup", K::symbol, kMath, 1, {}},
    {"rightleftarrows", K::symbol, kMath, 1, {}},
    {"rightleftharpoons", K::symbol, kMath, 1, {}},
    {"rightrightarrows", K::symbol, kMath, 1, {}},
    {"rightsquigarrow", K::symbol, kMath, 1, {}},
    {"rightthreetimes", K::symbol, kMath, 1, {}},
    {"risingdotseq", K::symbol, kMath, 1, {}},
    {"rlap", K::atom, kMath, 1, {A::text}},
    {"rm", K::glue, kMath, 1, {}},
    {"rmoustache", K::symbol, kMath, 1, {}},
    {"rq", K::atom, kMath, 1, {}},
    {"rtimes", K::symbol, kMath, 1, {}},
    {"rule", K::symbol, kBoth, 1, {A::opt_dimension, A::dimension, A::height}},
    {"rvert", K::symbol, kMath, 1, {}},
    {"scriptscriptstyle", K::glue, kMath, 1, {}},
    {"scriptsize", K::glue, kBoth, 1, {}},
    {"scriptstyle", K::glue, kMath, 1, {}},
    {"searrow", K::symbol, kMath, 1, {}},
    {"sec", K::op, kMath, 1, {}},
    {"setminus", K::symbol, kMath, 1, {}},
    {"sf", K::glue, kMath, 1, {}},
    {"sharp", K::symbol, kMath, 1, {}},
    {"shortmid", K::symbol, kMath, 1, {}},
    {"shortparallel", K::symbol, kMath, 1, {}},
    {"si", K::atom, kBoth, 4, {A::si_options, A::si_unit}},
    {"sigma", K::symbol, kMath, 1, {}},
    {"sim", K::symbol, kMath, 1, {}},
    {"simeq", K::symbol, kMath, 1, {}},
    {"sin", K::op, kMath, 1, {}},
    {"sinh", K::op, kMath, 1, {}},
    {"small", K::glue, kBoth, 1, {}},
    {"smallfrown", K::symbol, kMath, 1, {}},
    {"smallint", K::symbol, kMath, 1, {}},
    {"smallsetminus", K::symbol, kMath, 1, {}},
    {"smallsmile", K::symbol, kMath, 1, {}},
    {"smash", K::atom, kMath, 4, {A::opt_smash, A::math}},
    {"smile", K::symbol, kMath, 1, {}},
    {"space", K::glue, kBoth, 1, {}},
    {"spadesuit", K::symbol, kMath, 1, {}},
    {"sphericalangle", K::symbol, kMath, 1, {}},
    {"sqcap", K::symbol, kMath, 1, {}},
    {"sqcup", K::symbol, kMath, 1, {}},
    {"sqrt", K::atom, kMath, 1, {A::opt_root, A::math}},
    {"sqsubset", K::symbol, kMath, 1, {}},
    {"sqsubseteq", K::symbol, kMath, 1, {}},
    {"sqsupset", K::symbol, kMath, 1, {}},
    {"sqsupseteq", K::symbol, kMath, 1, {}},
    {"square", K::symbol, kMath, 1, {}},
    {"stackrel", K::atom, kMath, 3, {A::math, A::math}},
    {"star", K::symbol, kMath, 1, {}},
    {"subset", K::symbol, kMath, 1, {}},
    {"subseteq", K::symbol, kMath, 1, {}},
    {"subseteqq", K::symbol, kMath, 1, {}},
    {"subsetneq", K::symbol, kMath, 1, {}},
    {"subsetneqq", K::symbol, kMath, 1, {}},
    {"substack", K::atom, kMath, 1, {A::substack}},
    {"succ", K::symbol, kMath, 1, {}},
    {"succapprox", K::symbol, kMath, 1, {}},
    {"succcurlyeq", K::symbol, kMath, 1, {}},
    {"succeq", K::symbol, kMath, 1, {}},
    {"succnapprox", K::symbol, kMath, 1, {}},
    {"succneqq", K::symbol, kMath, 1, {}},
    {"succnsim", K::symbol, kMath, 1, {}},
    {"succsim", K::symbol, kMath, 1, {}},
    {"sum", K::op, kMath, 1, {}},
    {"sup", K::op, kMath, 1, {}},
    {"supset", K::symbol, kMath, 1, {}},
    {"supseteq", K::symbol, kMath, 1, {}},
    {"supseteqq", K::symbol, kMath, 1, {}},
    {"supsetneq", K::symbol, kMath, 1, {}},
    {"supsetneqq", K::symbol, kMath, 1, {}},
    {"surd", K::symbol, kMath, 1, {}},
    {"swarrow", K::symbol, kMath, 1, {}},
    {"tag", K::special, kMath, 1, {A::text_group}},
    {"tan", K::op, kMath, 1, {}},
    {"tanh", K::op, kMath, 1, {}},
    {"tau", K::symbol, kMath, 1, {}},
    {"tbinom", K::atom, kMath, 1, {A::fraction_part, A::fraction_part}},
    {"text", K::atom, kBoth, 4, {A::text}},
    {"textbf", K::atom, kBoth, 4, {A::text}},
    {"textcircled", K::atom, kBoth, 4, {A::text}},
    {"textcolor", K::atom, kBoth, 1, {A::opt_colour_model, A::colour, A::same}},
    {"textcopyright", K::atom, kBoth, 1, {}},
    {"textit", K::atom, kBoth, 4, {A::text}},
    {"textmd", K::atom, kBoth, 4, {A::text}},
    {"textnormal", K::atom, kBoth, 4, {A::text}},
    {"textregistered", K::atom, kBoth, 1, {}},
    {"textrm", K::atom, kBoth, 4, {A::text}},
    {"textsf", K::atom, kBoth, 4, {A::text}},
    {"textstyle", K::glue, kMath, 1, {}},
    {"texttt", K::atom, kBoth, 4, {A::text}},
    {"textup", K::atom, kBoth, 4, {A::text}},
    {"tfrac", K::atom, kMath, 1, {A::fraction_part, A::fraction_part}},
    {"therefore", K::symbol, kMath, 1, {}},
    {"theta", K::symbol, kMath, 1, {}},
    {"thickapprox", K::symbol, kMath, 1, {}},
    {"thicksim", K::symbol, kMath, 1, {}},
    {"thickspace", K::glue, kBoth, 1, {}},
    {"thinspace", K::glue, kBoth, 1, {}},
    {"tilde", K::atom, kMath, 1, {A::math}},
    {"times", K::symbol, kMath, 1, {}},
    {"tiny", K::glue, kBoth, 1, {}},
    {"to", K::symbol, kMath, 1, {}},
    {"top", K::symbol, kMath, 1, {}},
    {"triangle", K::symbol, kMath, 1, {}},
    {"triangledown", K::symbol, kMath, 1, {}},
    {"triangleleft", K::symbol, kMath, 1, {}},
    {"trianglelefteq", K::symbol, kMath, 1, {}},
    {"triangleq", K::symbol, kMath, 1, {}},
    {"triangleright", K::symbol, kMath, 1, {}},
    {"trianglerighteq", K::symbol, kMath, 1, {}},
    {"tt", K::glue, kMath, 1, {}},
    {"twoheadleftarrow", K::symbol, kMath, 1, {}},
    {"twoheadrightarrow", K::symbol, kMath, 1, {}},
    {"ulcorner", K::symbol, kMath, 1, {}},
    {"underbar", K::atom, kMath, 1, {A::text}},
    {"underbrace", K::op, kMath, 1, {A::math}},
    {"underleftarrow", K::atom, kMath, 4, {A::math}},
    {"underleftrightarrow", K::atom, kMath, 4, {A::math}},
    {"underline", K::atom, kMath, 1, {A::math}},
    {"underrightarrow", K::atom, kMath, 4, {A::math}},
    {"underset", K::atom, kMath, 3, {A::math, A::math}},
    {"unit", K::atom, kBoth, 4, {A::si_options, A::si_unit}},
    {"unlhd", K::symbol, kMath, 1, {}},
    {"unrhd", K::symbol, kMath, 1, {}},
    {"uparrow", K::symbol, kMath, 1, {}},
    {"updownarrow", K::symbol, kMath, 1, {}},
    {"upharpoonleft", K::symbol, kMath, 1, {}},
    {"upharpoonright", K::symbol, kMath, 1, {}},
    {"uplus", K::symbol, kMath, 1, {}},
    {"upsilon", K::symbol, kMath, 1, {}},
    {"upuparrows", K::symbol, kMath, 1, {}},
    {"urcorner", K::symbol, kMath, 1, {}},
    {"vDash", K::symbol, kMath, 1, {}},
    {"varDelta", K::symbol, kMath, 1, {}},
    {"varGamma", K::symbol, kMath, 1, {}},
    {"varLambda", K::symbol, kMath, 1, {}},
    {"varOmega", K::symbol, kMath, 1, {}},
    {"varPhi", K::symbol, kMath, 1, {}},
    {"varPi", K::symbol, kMath, 1, {}},
    {"varPsi", K::symbol, kMath, 1, {}},
    {"varSigma", K::symbol, kMath, 1, {}},
    {"varTheta", K::symbol, kMath, 1, {}},
    {"varUpsilon", K::symbol, kMath, 1, {}},
    {"varXi", K::symbol, kMath, 1, {}},
    {"varepsilon", K::symbol, kMath, 1, {}},
    {"varinjlim", K::op, kMath, 1, {}},
    {"varkappa", K::symbol, kMath, 1, {}},
    {"varliminf", K::op, kMath, 1, {}},
    {"varlimsup", K::op, kMath, 1, {}},
    {"varnothing", K::symbol, kMath, 1, {}},
    {"varphi", K::symbol, kMath, 1, {}},
    {"varpi", K::symbol, kMath, 1, {}},
    {"varprojlim", K::op, kMath, 1, {}},
    {"varpropto", K::symbol, kMath, 1, {}},
    {"varrho", K::symbol, kMath, 1, {}},
    {"varsigma", K::symbol, kMath, 1, {}},
    {"varsubsetneq", K::symbol, kMath, 1, {}},
    {"varsubsetneqq", K::symbol, kMath, 1, {}},
    {"varsupsetneq", K::symbol, kMath, 1, {}},
    {"varsupsetneqq", K::symbol, kMath, 1, {}},
    {"vartheta", K::symbol, kMath, 1, {}},
    {"vartriangle", K::symbol, kMath, 1, {}},
    {"vartriangleleft", K::symbol, kMath, 1, {}},
    {"vartriangleright", K::symbol, kMath, 1, {}},
    {"vdash", K::symbol, kMath, 1, {}},
    {"vdots", K::atom, kMath, 1, {}},
    {"vec", K::atom, kMath, 1, {A::math}},
    {"vee", K::symbol, kMath, 1, {}},
    {"veebar", K::symbol, kMath, 1, {}},
    {"vert", K::symbol, kMath, 1, {}},
    {"vphantom", K::atom, kMath, 4, {A::math}},
    {"wedge", K::symbol, kMath, 1, {}},
    {"widehat", K::atom, kMath, 1, {A::math}},
    {"widetilde", K::atom, kMath, 1, {A::math}},
    {"wp", K::symbol, kMath, 1, {}},
    {"wr", K::symbol, kMath, 1, {}},
    {"xcancel", K::atom, kMath, 4, {A::math}},
    {"xi", K::symbol, kMath, 1, {}},
    {"xleftarrow", K::atom, kMath, 2, {A::opt_math, A::math}},
    {"xrightarrow", K::atom, kMath, 2, {A::opt_math, A::math}},
    {"yen", K::symbol, kMath, 1, {}},
    {"zeta", K::symbol, kMath, 1, {}},
};

// The names are copied out of the rows at compile time so that the binary search runs over plain
// string views. Position k here is row k of the command table, and find_guard_command relies on
// that to get back from a name to its row.
constexpr auto kGuardCommandNameList = [] {
  std::array<std::string_view, std::size(kGuardCommandTable)> names{};
  for (std::size_t k = 0; k < names.size(); ++k) names[k] = kGuardCommandTable[k].name;
  return names;
}();
// std::lower_bound is only right on sorted names, so a row put in the wrong place stops the build
// instead of making a command unfindable. The order is by byte, which puts capitals before small
// letters: "Xi" stands before "acute". Two equal neighbours would pass this check, and the search
// would then return the first.
static_assert(std::is_sorted(kGuardCommandNameList.begin(), kGuardCommandNameList.end()));

// siunitx's prefixes, the powers written before and after a unit, and its units (with the
// preamble's declared ones). Each name is defined to fail outside the unit macros.
constexpr std::string_view kSiPrefixes[] = {
    "atto", "centi", "deca", "deci", "deka", "exa", "femto", "giga", "hecto", "kilo", "mega", "micro", "milli",
    "nano", "peta", "pico", "quecto", "quetta", "ronna", "ronto", "tera", "yocto", "yotta", "zepto", "zetta",
};
// The powers are split by the side of the unit they stand on, because is_si_unit tries each list
// at a different point of its grammar: these two are looked up after a unit was taken, so
// "\metre\squared" passes and "\squared\metre" does not.
constexpr std::string_view kSiPowersAfter[] = {"cubed", "squared"};
// Looked up before the prefix and the unit, as in "\cubic\centi\metre". A word moved between this
// list and the one above changes which order of words is accepted.
constexpr std::string_view kSiPowersBefore[] = {"cubic"};
// Searched from front to back by table_holds, so the order here is for the reader alone. A name
// added here is also exported through guard_unit_names, so the preamble has to define it.
constexpr std::string_view kSiUnits[] = {
    "ampere", "amu", "angstrom", "arcminute", "arcsecond", "astronomicalunit", "atm", "atmosphere", "atomicmassunit",
    "barn", "becquerel", "bel", "bit", "byte", "calorie", "candela", "celsius", "coulomb", "dalton", "decibel",
    "degree", "degreeCelsius", "electronvolt", "farad", "gauss", "gram", "gray", "hectare", "henry", "hertz", "hour",
    "joule", "katal", "kelvin", "kilogram", "liter", "litre", "lumen", "lux", "meter", "metre", "minute", "mmHg",
    "molar", "mole", "neper", "newton", "ohm", "pascal", "percent", "radian", "second", "siemens", "sievert",
    "steradian", "tesla", "tonne", "torr", "volt", "watt", "weber",
};
// Every name above, with \per, \tothe and \raiseto, for the check that the preamble defines them.
constexpr auto kGuardUnitNameList = [] {
  // The 3 is for the names appended by hand after the loop. It has to grow with them: one name too
  // many writes past the array, which is a compile error in a constant expression, while a size
  // too large would leave empty names at the end of the list.
  std::array<std::string_view, std::size(kSiPrefixes) + std::size(kSiPowersAfter) + std::size(kSiPowersBefore) +
                                   std::size(kSiUnits) + 3>
      names{};
  std::size_t n = 0;
  // The four tables are arrays of different lengths and so of different types; turning each into a
  // span gives the braced list one element type to loop over.
  for (auto table : {std::span<const std::string_view>(kSiPrefixes), std::span<const std::string_view>(kSiPowersAfter),
                     std::span<const std::string_view>(kSiPowersBefore), std::span<const std::string_view>(kSiUnits)}) {
    for (std::string_view name : table) names[n++] = name;
  }
  // These three are parts of the unit grammar and not entries of a table: is_si_unit compares with
  // them by name, since two of them take a braced number and "per" stands before everything else
  // in a part.
  names[n++] = "per";
  names[n++] = "tothe";
  names[n++] = "raiseto";
  return names;
}();

// xcolor's base colours, the only colour names the preamble knows.
constexpr std::string_view kGuardColours[] = {
    "black", "blue", "brown", "cyan", "darkgray", "gray", "green", "lightgray", "lime", "magenta",
    "olive", "orange", "pink", "purple", "red", "teal", "violet", "white", "yellow",
};

// Control words that stand as delimiters after \left, \right, \middle and the size commands.
constexpr std::string_view kDelimiterWords[] = {
    "Downarrow", "Uparrow", "Updownarrow", "Vert", "backslash", "downarrow", "lVert", "langle", "lbrace", "lbrack",
    "lceil", "lfloor", "lgroup", "llcorner", "lmoustache", "lrcorner", "lvert", "rVert", "rangle", "rbrace",
    "rbrack", "rceil", "rfloor", "rgroup", "rmoustache", "rvert", "ulcorner", "uparrow", "updownarrow", "urcorner",
    "vert",
};
// guard_delimiter_length looks words up here with std::binary_search, which needs the same byte
// order as the command table.
static_assert(std::is_sorted(std::begin(kDelimiterWords), std::end(kDelimiterWords)));

// A front-to-back search, so the tables given to it need no order. An empty name is found in none
// of the tables used here, and callers lean on that: a reader that found no word hands over an
// empty view and gets false.
template <typename Table>
bool table_holds(const Table& table, std::string_view name) {
  return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

// Compares ranges of ASCII letters and asks no locale, so a byte of a UTF-8 character is no
// letter, whether char is signed or not.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns a view into the caller's text, nothing is copied. Text of blanks alone comes back empty,
// so callers that need content test for that after trimming.
std::string_view trimmed_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A decimal number at `at` ("12", "1.5", ".5", "3,2"; with `spaced`, digits grouped by single
// blanks as siunitx reads them, "6.626 07"), moved past; false when none.
bool read_decimal(std::string_view text, std::size_t& at, bool comma, bool spaced = false) {
  // `digits` counts both sides of the point together, so "1." and ".5" are numbers with one digit
  // each, and a lone "." is none.
  const std::size_t start = at;
  std::size_t digits = 0;
  auto run = [&] {
    for (;;) {
      while (at < text.size() && is_digit(text[at])) ++at, ++digits;
      // A blank is taken only between two digits. In "6.626 07" the one after 626 is followed by a
      // digit and is passed over, while the blank in "5 m" stays for the caller, who may need it
      // to see that two words are apart.
      if (!(spaced && digits > 0 && at + 1 < text.size() && text[at] == ' ' && is_digit(text[at + 1]))) return;
      ++at;
    }
  };
  run();
  // At most one decimal sign is read. In "1.2.3" the second point is left at `at`, and the
  // caller's check for leftovers refuses the text.
  if (at < text.size() && (text[at] == '.' || (comma && text[at] == ','))) {
    ++at;
    run();
  }
  // More than twelve digits refuses the number as a whole and does not cut it. The position goes
  // back to where it was, so a caller may try another reading from the same place.
  if (digits == 0 || digits > 12) {
    at = start;
    return false;
  }
  return true;
}

// Cannot fail: with no blank at `at`, or with `at` at the end, nothing moves. Callers compare
// positions before and after it when a blank has a meaning of its own.
void skip_blanks(std::string_view text, std::size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
}

}  // namespace

// Names are given without the backslash and matched exactly, capitals included. The result points
// into the static table, so it stays valid for the whole run and must not be freed; nullptr means
// that the command is not admitted.
const Command* find_guard_command(std::string_view name) {
  const auto found = std::lower_bound(kGuardCommandNameList.begin(), kGuardCommandNameList.end(), name);
  // lower_bound gives the first name that is not less than the one asked for, so a missing name
  // lands on its neighbour; the comparison tells the two apart.
  if (found == kGuardCommandNameList.end() || *found != name) return nullptr;
  return &kGuardCommandTable[found - kGuardCommandNameList.begin()];
}

// This span and the next run in parallel: entry k of one describes entry k of the other. Both view
// static tables and never dangle.
std::span<const Command> guard_commands() { return kGuardCommandTable; }
std::span<const std::string_view> guard_command_names() { return kGuardCommandNameList; }
std::span<const std::string_view> guard_unit_names() { return kGuardUnitNameList; }

namespace {

// A length at `at` ([sign] decimal unit, blanks between), moved past; false when none or when
// it is over 1000pt whatever the font. `mu`: in math units only (\mkern), else in TeX's others.
bool read_guard_length(std::string_view text, std::size_t& at, bool mu, double* points = nullptr) {
  // All reading is done on the copy `k`. `at` is written only on the success path at the end, so a
  // refusal leaves the caller's position and `points` as they were.
  std::size_t k = at;
  skip_blanks(text, k);
  // The sign is passed over and not kept. Every value that leaves this function is a magnitude:
  // "-3pt" reports 3 points. A caller to whom the direction matters has to look at the text
  // itself, as the column reader does.
  if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
  skip_blanks(text, k);
  const std::size_t number = k;
  if (!read_decimal(text, k, false)) return false;
  // strtod needs a terminated string, which a view into a longer text is not; hence the copy of
  // just the digits. Its length is bounded because read_decimal takes at most twelve digits.
  const double value = std::strtod(std::string(text.substr(number, k - number)).c_str(), nullptr);
  skip_blanks(text, k);
  // Points per unit, an em and an ex taken at the largest font size (a mu is an eighteenth of
  // an em).
  struct Unit {
    std::string_view name;
    double points;
  };
  // Font-relative units are counted at their largest, so the estimate errs upwards: "40em" comes
  // to exactly 1000 points and passes, "41em" comes to 1025 and is refused even where the font in
  // use is small.
  static constexpr Unit kUnits[] = {{"pt", 1}, {"em", 25}, {"ex", 15}, {"mm", 2.85}, {"cm", 28.5}, {"in", 72.3},
                                    {"bp", 1.01}, {"pc", 12}, {"dd", 1.08}, {"cc", 12.9}, {"sp", 1.0 / 65536}};
  static constexpr Unit kMathUnit = {"mu", 25.0 / 18};
  // Every unit is two characters, so a text with fewer left has none. Blanks between number and
  // unit were passed over before this test.
  if (k + 2 > text.size()) return false;
  const std::string_view unit = text.substr(k, 2);
  const Unit* found = nullptr;
  // The two families do not mix: with `mu` set "3pt" is refused, and without it "3mu" is.
  if (mu) {
    if (unit == kMathUnit.name) found = &kMathUnit;
  } else {
    const auto it = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const Unit& u) { return u.name == unit; });
    if (it != std::end(kUnits)) found = it;
  }
  // The limit holds for the length in points and not for the number written, so "30cm" passes at
  // 855 and "40cm" fails at 1140. Exactly 1000 is still admitted.
  if (found == nullptr || value * found->points > 1000.0) return false;
  if (points != nullptr) *points = value * found->points;
  // What follows the unit is not examined: for "12ptx" the position ends on the "x". Callers that
  // want a length and nothing else compare the position with the size of the text.
  at = k + 2;
  return true;
}

}  // namespace

bool is_guard_length(std::string_view text) { return guard_length_points(text).has_value(); }

// Reads a text that is one length and nothing more, blanks around it allowed. The result is the
// magnitude in points, so "-2em" gives 50. An empty result covers both a text that is no length
// and one over the limit.
std::optional<double> guard_length_points(std::string_view text) {
  text = trimmed_blanks(text);
  std::size_t at = 0;
  double points = 0;
  // The text was trimmed first, so anything after the unit is real content, as the second length
  // in "3pt 4pt", and refuses it.
  if (!read_guard_length(text, at, false, &points) || at != text.size()) return std::nullopt;
  return points;
}

// Measures glue by its worst case: the natural length, the stretch and the shrink are added as
// magnitudes. "10pt plus 2pt minus 1pt" gives 13. Units such as "fil" are not in the unit table,
// so endless stretch is refused.
std::optional<double> guard_skip_points(std::string_view text) {
  text = trimmed_blanks(text);
  std::size_t at = 0;
  double points = 0;
  if (!read_guard_length(text, at, false, &points)) return std::nullopt;
  double total = std::fabs(points);
  // TeX's order is kept by the order of this list: "plus" is tried once, then "minus" once. In
  // "1pt minus 1pt plus 2pt" the "plus" part is still unread after the loop, and the final check
  // refuses it.
  for (const std::string_view keyword : {std::string_view("plus"), std::string_view("minus")}) {
    std::size_t k = at;
    skip_blanks(text, k);
    // Both keywords are optional. `at` is not moved here, so when "plus" is absent "minus" is
    // tried from the same place.
    if (!text.substr(k).starts_with(keyword)) continue;
    k += keyword.size();
    // Once a keyword is there its length is required: "10pt plus" is refused and not read as
    // "10pt".
    if (!read_guard_length(text, k, false, &points)) return std::nullopt;
    // Adding magnitudes keeps a negative stretch from cancelling part of the length: "10pt plus
    // -10pt" counts as 20 and not as 0.
    total += std::fabs(points);
    at = k;
  }
  if (at != text.size()) return std::nullopt;
  return total;
}

// Reads a length from the front of a longer text, for glue and kerns written without braces, and
// returns how many characters it took, leading blanks and sign included. Zero can only mean that
// there is none, since a number and a unit are at least three characters. The caller goes on
// reading after them.
std::size_t guard_length_prefix(std::string_view text, bool mu, double* points) {
  std::size_t at = 0;
  return read_guard_length(text, at, mu, points) ? at : 0;
}

std::uint64_t guard_length_work(double points, bool vertical) {
  // A page is some 550pt of height and 45 lines of some 345pt: a page's worth of either costs
  // kGuardPageWork, so that all of a document's budget spent on lengths makes about a hundred
  // pages (a 1000pt rule otherwise made a page for a few units of work: 83,328 of them, 99 s).
  const double per_point = vertical ? kGuardPageWork / 550.0 : kGuardPageWork / (550.0 / 12.0 * 345.0);
  // Rounded up, so a length other than zero costs at least one unit and many tiny ones cannot be
  // had for nothing. The magnitude counts: a negative length costs as much as a positive one.
  // Vertically 550pt costs one page's work; horizontally it takes 45.8 lines of 345pt, about
  // 15,800pt, to cost the same.
  return static_cast<std::uint64_t>(std::ceil(std::fabs(points) * per_point));
}

bool is_guard_colour(std::string_view text) {
  // xcolor's expressions over the base colours: [-]name, then up to three mixes "!percent" or
  // "!percent!name" ("red!30", "blue!50!black", "-green!20!white").
  std::size_t at = 0;
  // The leading minus is allowed once, before the first name. A later name is read without one, so
  // "red!50!-blue" is refused.
  if (at < text.size() && text[at] == '-') ++at;
  auto name = [&] {
    std::size_t end = at;
    while (end < text.size() && is_letter(text[end])) ++end;
    // With no letters at `at` the name is empty, and the table does not hold it. That is what
    // refuses "", "-" and "red!30!40", where a second percentage stands in the place of a name.
    if (!table_holds(kGuardColours, text.substr(at, end - at))) return false;
    at = end;
    return true;
  };
  if (!name()) return false;
  // Each turn reads one mix. For "blue!50!black" the first name ends at the "!", one turn takes 50
  // and then black, and the text is used up. A name may be missing only at the very end, since
  // after a percentage another "!" asks for one.
  for (int mix = 0; at < text.size(); ++mix) {
    // A fourth mix is refused, and so is any character but "!" after a colour, such as a blank or
    // a comma.
    if (mix == 3 || text[at] != '!') return false;
    ++at;
    const std::size_t number = at;
    // The percentage has to start with a digit, so "red!.5" is refused while "red!0.5" passes. It
    // may go up to 100 and the sign is not read, so a negative one fails as no number.
    if (!read_decimal(text, at, false) || text[number] == '.' ||
        std::strtod(std::string(text.substr(number, at - number)).c_str(), nullptr) > 100.0) {
      return false;
    }
    if (at < text.size() && text[at] == '!') {
      ++at;
      if (!name()) return false;
    }
  }
  return true;
}

// Capitals matter, for "rgb" and "RGB" are two models with different ranges: fractions up to 1 in
// the first, whole numbers up to 255 in the second.
bool is_guard_colour_model(std::string_view model) {
  return model == "rgb" || model == "RGB" || model == "HTML" || model == "gray" || model == "cmyk";
}

// Checks a colour against its model: no model means an expression over the names. The model itself
// is not checked here: a name that is not handled below is read as three fractions, so
// is_guard_colour_model has to have accepted it first.
bool is_guard_colour(std::string_view text, std::string_view model) {
  if (model.empty()) return is_guard_colour(text);
  // Exactly six hexadecimal digits in either case, with no blanks and no leading "#". The cast is
  // needed because isxdigit is undefined for a negative char, which a byte of a UTF-8 character
  // can be.
  if (model == "HTML") return text.size() == 6 && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  // Numbers separated by commas: between 0 and 1, or whole ones to 255 in RGB.
  const std::size_t wanted = model == "gray" ? 1 : model == "cmyk" ? 4 : 3;
  std::size_t values = 0;
  std::size_t at = 0;
  for (;;) {
    skip_blanks(text, at);
    const std::size_t number = at;
    if (!read_decimal(text, at, false)) return false;
    const std::string_view digits = text.substr(number, at - number);
    const double value = std::strtod(std::string(digits).c_str(), nullptr);
    // In RGB a point is refused even where the value is whole, so "255.0" fails. For the others
    // the upper bound is 1; no sign is read, so the lower bound of 0 holds by itself.
    if (model == "RGB" ? (digits.find('.') != std::string_view::npos || value > 255.0) : value > 1.0) return false;
    ++values;
    skip_blanks(text, at);
    // The end may come only after a value, which refuses a trailing comma: in "0.1,0.2," the next
    // turn finds no number. For rgb "0.2, 0.4, 1" ends here with three values and passes, "0.2,
    // 0.4" ends with two and fails.
    if (at == text.size()) return values == wanted;
    // A comma after the last wanted value is refused at once, so a long list is not read through
    // to its end.
    if (text[at] != ',' || values == wanted) return false;
    ++at;
  }
}

namespace {

// The columns of `spec`, added to `columns` (their p columns to `text_columns`); false when it is
// no spec.
bool read_column_spec(std::string_view spec, int& columns, std::uint64_t& text_columns, double& widths,
                      const std::function<bool(std::string_view)>& inserted, int depth) {
  // One search over the spec serves every group in it. A repeated group is read by a recursive
  // call that builds its own, because positions there count from the start of the inner text.
  ClosingSearch<char> search(spec);
  for (std::size_t at = 0; at < spec.size(); ++at) {
    const char c = spec[at];
    if (c == 'l' || c == 'c' || c == 'r') {
      ++columns;
    } else if (c == '@' || c == '*' || c == 'p') {
      // "@{...}" and "*{n}{...}" take braced groups, blanks allowed before each.
      auto group = [&](std::string_view& content) {
        // Steps past the "@", "*" or "p", or, for the second group of a star, past the closing
        // brace of the first. On success `at` rests on the closing brace, and the loop's own
        // increment moves beyond it.
        ++at;
        skip_blanks(spec, at);
        if (at >= spec.size() || spec[at] != '{') return false;
        const std::size_t close = search.matching(at);
        if (close == std::string_view::npos) return false;
        content = spec.substr(at + 1, close - at - 1);
        at = close;
        return true;
      };
      std::string_view content;
      if (!group(content)) return false;
      if (c == '@') {
        // What stands between columns is TeX, which this reader cannot judge, so the caller's
        // function does. It adds no column and no width here.
        if (!inserted(content)) return false;
        continue;
      }
      if (c == 'p') {
        // A paragraph column of a width that is no negative length.
        const auto width = guard_length_points(content);
        // The minus is looked for in the text because the length comes back without its sign. The
        // test for 64 has to come before the shift below: the mask has 64 bits, and shifting by 64
        // is undefined.
        if (!width || trimmed_blanks(content).starts_with('-') || columns >= 64) return false;
        widths += *width;
        // Bit n of the mask stands for column n, counted from 0, and is set for paragraph columns,
        // whose cells hold text. In "lp{3cm}c" the count is 1 when the "p" is met, so bit 1 is set
        // and the mask is 2.
        text_columns |= std::uint64_t{1} << columns;
        ++columns;
        continue;
      }
      const std::string_view count = trimmed_blanks(content);
      // One or two digits, so a repeat count is at most 99 and atoi cannot overflow. An empty
      // count or one with a sign is refused.
      if (count.empty() || count.size() > 2 || !std::ranges::all_of(count, is_digit)) return false;
      const int times = std::atoi(std::string(count).c_str());
      std::string_view repeated;
      // A star may stand inside a star, but not a third inside that: the outer spec is at depth 0,
      // its repeated part at 1, the part within that at 2, where a star is refused. This bounds
      // the recursion. A count of zero is refused too.
      if (!group(repeated) || depth >= 2 || times == 0) return false;
      // The repeated part is counted from zero in variables of its own, not in the caller's, so
      // that its mask starts at bit 0 and can be moved to each place where a copy goes.
      int inner = 0;
      std::uint64_t inner_text = 0;
      double inner_widths = 0;
      if (!read_column_spec(repeated, inner, inner_text, inner_widths, inserted, depth + 1)) return false;
      widths += inner_widths * times;
      if (columns + inner * times > 64) return false;
      // One copy of the inner mask per repeat, each `inner` columns further on. In
      // "c*{2}{lp{3cm}}" the inner part has 2 columns and mask binary 10; with one column before
      // it, the copies are shifted by 1 and 3, which sets bits 2 and 4 of a five-column table.
      for (int k = 0; k < times; ++k) text_columns |= inner_text << (columns + k * inner);
      columns += inner * times;
    } else if (c != '|' && c != ' ') {
      // Rules and blanks pass without adding a column. Any other character refuses the spec, among
      // them the column types of packages, such as "m", "X" or ">".
      return false;
    }
    // 64 is the number of bits in the mask of paragraph columns; a wider table could not be
    // described by it.
    if (columns > 64) return false;
  }
  return true;
}

}  // namespace

// Returns the number of columns, with 0 for a refused spec and also for one without columns such
// as "||", so callers need one test for both. `text_columns` is set afresh on every call, but may
// hold part of a mask after a refusal. `widths` is added to, not set, and only on success, so the
// caller has to start it at a value of its own.
int guard_column_count(std::string_view spec, const std::function<bool(std::string_view)>& inserted,
                       std::uint64_t& text_columns, double* widths) {
  int columns = 0;
  text_columns = 0;
  // Widths are collected here first, so that a spec refused halfway leaves the caller's sum
  // untouched.
  double read_widths = 0;
  if (!read_column_spec(spec, columns, text_columns, read_widths, inserted, 0)) return 0;
  if (widths != nullptr) *widths += read_widths;
  return columns;
}

namespace {

// [sign] decimal, with `uncertainty` optionally "\pm" and an unsigned second one, then with
// `exponent` optionally e [sign] digits: siunitx takes the exponent after the uncertainty only
// ("1.5 \pm 0.2e3", never "1.5e3 \pm 0.2"), and none in the parts of an angle.
bool is_si_value(std::string_view text, bool uncertainty, bool exponent) {
  std::size_t at = 0;
  skip_blanks(text, at);
  // A sign, or "+-" or "\\pm" before the number (plus or minus five).
  if (text.substr(at).starts_with("+-")) {
    // "+-" is tested before the single signs; otherwise the "+" would be taken alone and the "-"
    // after it would refuse the number.
    at += 2;
  } else if (text.substr(at).starts_with("\\pm") && !(at + 3 < text.size() && is_letter(text[at + 3]))) {
    // The test for a following letter keeps "\pmb" from being taken for "\pm" with a "b" behind
    // it, as TeX reads a control word to its last letter.
    at += 3;
    skip_blanks(text, at);
  } else if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
    ++at;
  }
  // siunitx's own forms are allowed here: a comma for the point and digits grouped by single
  // blanks, "3,2" or "6.626 07".
  if (!read_decimal(text, at, true, true)) return false;
  if (uncertainty && at < text.size() && text[at] == '(') {
    // The uncertainty in the last digits: "1.23(4)".
    std::size_t k = at + 1;
    while (k < text.size() && k - at <= 6 && is_digit(text[k])) ++k;
    // Up to six digits between the parentheses. If the shape does not fit, `at` stays on the "(",
    // which nothing further down takes, and the final check refuses the value. In "1.23(4)" the
    // position goes from 4 to 7, the end.
    if (k > at + 1 && k < text.size() && text[k] == ')') at = k + 1;
  }
  skip_blanks(text, at);
  const bool pm = text.substr(at).starts_with("\\pm") && !(at + 3 < text.size() && is_letter(text[at + 3]));
  // Read before the exponent, and this order is the rule for siunitx: in "1.5 \pm 0.2e3" the
  // second number ends at the "e" and the exponent follows. In "1.5e3 \pm 0.2" the exponent is
  // taken first, "\pm" is left over, and the value is refused.
  if (uncertainty && (pm || text.substr(at).starts_with("+-"))) {
    at += pm ? 3 : 2;
    skip_blanks(text, at);
    // The uncertainty has no sign of its own, so "5 \pm -1" is refused, and a "\pm" with nothing
    // after it as well.
    if (!read_decimal(text, at, true, true)) return false;
  }
  if (exponent && at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    std::size_t digits = 0;
    while (at < text.size() && is_digit(text[at])) ++at, ++digits;
    // One to four digits: "1e" and "1e12345" are refused. The sign before them does not count
    // among the four.
    if (digits == 0 || digits > 4) return false;
  }
  skip_blanks(text, at);
  return at == text.size();
}

// A power written after a literal unit: "^2", "^-1", "^{-1}", "^{1/2}", "^{1.5}".
bool read_si_power(std::string_view text, std::size_t& at) {
  // A power is optional, so its absence is a success with nothing moved. False is kept for a "^"
  // that is not followed by a shape listed above.
  if (at >= text.size() || text[at] != '^') return true;
  std::size_t k = at + 1;
  const bool braced = k < text.size() && text[k] == '{';
  if (braced) ++k;
  if (k < text.size() && text[k] == '-') ++k;
  // Two digits at most before a fraction or the end. Without braces a third digit is left in
  // place: for "m^123" this returns true with the "3" unread, and the caller's check of the whole
  // text refuses it.
  std::size_t digits = 0;
  while (k < text.size() && is_digit(text[k]) && digits < 2) ++k, ++digits;
  if (digits == 0) return false;
  if (braced) {
    // A fraction or a decimal needs the braces, for without them TeX would raise only the first
    // character. `digits` goes on counting here, so the whole exponent has at most four.
    if (k < text.size() && (text[k] == '/' || text[k] == '.')) {
      ++k;
      if (k >= text.size() || !is_digit(text[k])) return false;
      while (k < text.size() && is_digit(text[k]) && digits < 4) ++k, ++digits;
    }
    if (k >= text.size() || text[k] != '}') return false;
    ++k;
  }
  at = k;
  return true;
}

// Literal units as siunitx reads them: words with a power each, joined by ".", "~", "/" or
// blanks, a parenthesised group once ("m/s^2", "kg.m^2/s^2", "J/(mol.K)").
bool read_literal_si_unit(std::string_view text, std::size_t& at, int depth) {
  // Each turn reads one unit or one group, its power, and then what joins it to the next. A
  // thirteenth part is refused; the count starts afresh inside a parenthesised group.
  for (int parts = 0;; ++parts) {
    if (parts == 12) return false;
    skip_blanks(text, at);
    // Only at depth 0, so parentheses do not nest and the recursion is one level deep. Inside the
    // group the call returns on the ")" without taking it, and the check below does that.
    if (at < text.size() && text[at] == '(' && depth == 0) {
      ++at;
      if (!read_literal_si_unit(text, at, depth + 1)) return false;
      skip_blanks(text, at);
      if (at >= text.size() || text[at] != ')') return false;
      ++at;
    } else {
      // Any word of letters counts as a unit here, for siunitx prints literal units as written.
      // Twelve letters at most, and digits after them may bring the word to fourteen characters,
      // as in "m2".
      std::size_t letters = 0;
      while (at < text.size() && is_letter(text[at]) && letters < 12) ++at, ++letters;
      if (letters == 0) return false;
      while (at < text.size() && is_digit(text[at]) && letters < 14) ++at, ++letters;
    }
    if (!read_si_power(text, at)) return false;
    // Kept so that a blank can be recognised as a joiner. In "kg m" the skip moves the position
    // from 2 to 3, which shows that another unit follows; in "kg)" or at the end nothing joins,
    // and the unit is complete.
    const std::size_t before = at;
    skip_blanks(text, at);
    if (at < text.size() && (text[at] == '.' || text[at] == '~' || text[at] == '/')) {
      // A written joiner demands a unit after it: "m/" goes round once more, finds no letters and
      // is refused.
      ++at;
    } else if (at == before || at >= text.size() || text[at] == ')') {
      return true;  // the end, or the group's
    }
  }
}

bool is_literal_si_unit(std::string_view text) {
  std::size_t at = 0;
  // The reader stops without an error at something that it does not know, for example a ")" with
  // no opening one. Testing for the end after it is what refuses such a text.
  return read_literal_si_unit(text, at, 0) && (skip_blanks(text, at), at == text.size());
}

}  // namespace

// A full number: sign, uncertainty and exponent are all allowed, each of them optional.
bool is_si_number(std::string_view text) { return is_si_value(text, true, true); }

// Accepts a unit in one of siunitx's two notations and refuses an empty one. A single backslash
// anywhere makes the whole text symbolic, so the two do not mix, except that letters may follow a
// prefix word.
bool is_si_unit(std::string_view text) {
  text = trimmed_blanks(text);
  if (text.empty()) return false;
  if (text.find('\\') == std::string_view::npos) return is_literal_si_unit(text);
  // Symbolic: parts of [\per] [\cubic] [prefix] unit [\squared | \cubed | \tothe{n}].
  std::size_t at = 0;
  // Looks at the next control word without taking it; only the blanks before it are passed. The
  // result is empty when no backslash stands there or when no letter follows it, as in "\,", and
  // an empty word is in no table.
  auto word = [&]() -> std::string_view {
    skip_blanks(text, at);
    if (at >= text.size() || text[at] != '\\') return {};
    std::size_t end = at + 1;
    while (end < text.size() && is_letter(text[end])) ++end;
    return text.substr(at + 1, end - at - 1);
  };
  // Moves past the backslash and the name. It has to be called with the word just returned, while
  // the position is still on that backslash.
  auto take = [&](std::string_view name) { at += 1 + name.size(); };
  // The braced number of \tothe and \raiseto: an optional minus and one to three digits, "{-2}".
  // Fractions and nested braces are refused, the latter because the text up to the first "}" must
  // be digits.
  auto power_argument = [&]() {
    skip_blanks(text, at);
    if (at >= text.size() || text[at] != '{') return false;
    const auto close = text.find('}', at);
    if (close == std::string_view::npos) return false;
    std::string_view n = trimmed_blanks(text.substr(at + 1, close - at - 1));
    if (!n.empty() && n.front() == '-') n.remove_prefix(1);
    if (n.empty() || n.size() > 3 || !std::ranges::all_of(n, is_digit)) return false;
    at = close + 1;
    return true;
  };
  int parts = 0;
  for (;;) {
    skip_blanks(text, at);
    if (at == text.size()) return parts > 0;
    std::string_view w = word();
    // Each optional word is taken if present, and the next one is then looked at, so the order of
    // the tests is the order of the grammar. "\per\cubic\centi\metre" passes through per, the
    // power before, the prefix and the unit, and counts as one part.
    if (w == "per") take(w), w = word();
    if (table_holds(kSiPowersBefore, w)) {
      take(w), w = word();
    } else if (w == "raiseto") {
      // An alternative to \cubic, not an addition to it: one power may stand before a unit. Its
      // exponent comes before the unit as well, "\raiseto{4}\metre".
      take(w);
      if (!power_argument()) return false;
      w = word();
    }
    if (table_holds(kSiPrefixes, w)) {
      take(w);
      // A prefix before a unit written as letters: "\\micro m".
      skip_blanks(text, at);
      std::size_t letters = 0;
      while (at < text.size() && is_letter(text[at]) && letters < 12) ++at, ++letters;
      if (letters > 0) {
        // The loop stopped at twelve letters and there are more, so the word is longer than a unit
        // is allowed to be.
        if (at < text.size() && is_letter(text[at])) return false;
        ++parts;
        // A unit in letters ends its part here, without a power after it: for "\micro m^2" the
        // next turn meets "^", which is no control word, and refuses the text.
        continue;
      }
      w = word();
    }
    // Every part has to come to a unit. A prefix or "\per" left alone, "\kilo" or "\metre\per",
    // gives an empty word here and is refused, and so is any control word that is not in the unit
    // lists.
    if (!table_holds(kSiUnits, w)) return false;
    take(w);
    const std::size_t before = at;
    w = word();
    // One power at most may follow. In "\metre\squared\per\second" the square is taken here and
    // the part is closed; "\per" then begins the second part.
    if (table_holds(kSiPowersAfter, w)) {
      take(w);
    } else if (w == "tothe") {
      take(w);
      if (!power_argument()) return false;
    } else {
      at = before;
    }
    ++parts;
  }
}

// Without a semicolon the angle is a plain number and may have an uncertainty and an exponent.
// With semicolons the text is degrees, minutes and seconds, each read by itself.
bool is_si_angle(std::string_view text) {
  // Degrees, minutes and seconds take no uncertainty.
  if (text.find(';') == std::string_view::npos) return is_si_number(text);
  int parts = 0;
  bool any = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semicolon = text.find(';', start);
    const std::string_view part = trimmed_blanks(text.substr(start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start));
    // At most three parts. The count goes up before the test, so the fourth part of "1;2;3;4" is
    // refused without being read.
    if (++parts > 3) return false;
    // A part may be left empty, as in "10;;" or ";30;", where only some of the three are given.
    // `any` then makes sure that ";;" is not taken for an angle.
    if (!part.empty()) {
      if (!is_si_value(part, false, false)) return false;
      any = true;
    }
    if (semicolon == std::string_view::npos) break;
    start = semicolon + 1;
  }
  return any;
}

// Reads "key=value" pairs separated by commas and checks each value against the list of its own
// key, so a value that is right for one key is not accepted for another. Empty options and an
// empty text pass.
bool is_si_options(std::string_view text) {
  // Keys whose values are words or small numbers, each with what it may be set to; none that
  // takes code or text to set, nor the text modes (which make TeX generate fonts on disk).
  static constexpr std::string_view kBooleans[] = {"true", "false"};
  static constexpr std::string_view kGroupDigits[] = {"true", "false", "none", "all", "integer", "decimal"};
  static constexpr std::string_view kRoundModes[] = {"none", "places", "figures", "uncertainty"};
  static constexpr std::string_view kExponentModes[] = {"input", "fixed", "engineering", "scientific", "threshold"};
  static constexpr std::string_view kUncertaintyModes[] = {"compact", "full", "separate", "compact-marker"};
  static constexpr std::string_view kPerModes[] = {"fraction", "power", "reciprocal", "repeated-symbol",
                                                   "single-symbol", "symbol", "symbol-or-fraction"};
  static constexpr std::string_view kQuotientModes[] = {"symbol", "fraction"};
  static constexpr std::string_view kUnitRepeats[] = {"single", "repeat", "brackets"};
  // Values that hold TeX are listed in full and compared as a whole. That is why a control word or
  // a brace can appear here although no reader looks inside a value.
  static constexpr std::string_view kProducts[] = {"\\times", "\\cdot"};
  static constexpr std::string_view kDecimalMarkers[] = {"{,}", "{.}", "."};
  static constexpr std::string_view kGroupSeparators[] = {"{,}", "{.}", "{\\,}", "\\,", "{~}", "~"};
  static constexpr std::string_view kBooleanKeys[] = {
      "bracket-unit-denominator", "drop-uncertainty", "drop-zero-decimal", "power-half-as-sqrt", "print-unity-mantissa",
      "retain-explicit-plus", "retain-zero-exponent", "round-pad", "separate-uncertainty", "sticky-per",
      "tight-spacing", "zero-decimal-to-integer"};
  static constexpr std::string_view kCountKeys[] = {"group-minimum-digits", "minimum-decimal-digits", "minimum-integer-digits",
                                                    "round-precision"};
  // Two digits at most, 0 to 99, which keeps requests for padding and rounding short. The sign is
  // allowed only for the fixed exponent.
  auto small_number = [](std::string_view value, bool sign) {
    if (sign && value.starts_with('-')) value.remove_prefix(1);
    return !value.empty() && value.size() <= 2 && std::ranges::all_of(value, is_digit);
  };
  // Falls through to false, so an unknown key is refused whatever its value. A new key needs a
  // line here and a list of what it may be set to.
  auto admitted = [&](std::string_view key, std::string_view value) {
    if (table_holds(kBooleanKeys, key)) return table_holds(kBooleans, value);
    if (table_holds(kCountKeys, key)) return small_number(value, false);
    if (key == "fixed-exponent") return small_number(value, true);
    if (key == "group-digits") return table_holds(kGroupDigits, value);
    if (key == "round-mode") return table_holds(kRoundModes, value);
    if (key == "exponent-mode") return table_holds(kExponentModes, value);
    if (key == "uncertainty-mode") return table_holds(kUncertaintyModes, value);
    if (key == "per-mode") return table_holds(kPerModes, value);
    if (key == "quotient-mode") return table_holds(kQuotientModes, value);
    if (key == "range-units" || key == "list-units" || key == "product-units") return table_holds(kUnitRepeats, value);
    if (key == "exponent-product") return table_holds(kProducts, value);
    if (key == "output-decimal-marker") return table_holds(kDecimalMarkers, value);
    if (key == "group-separator") return table_holds(kGroupSeparators, value);
    return false;
  };
  // The comma that ends an option, outside braces ("output-decimal-marker={,}") and not "\\,".
  ClosingSearch<char> search(text);
  auto option_end = [&](std::size_t from) { return search.find_outside_groups(",", from); };
  std::size_t start = 0;
  // `start` may equal the size of the text after a trailing comma, or when the text is empty; the
  // option is then empty and passes. Empty options count towards the sixteen too, which bounds the
  // loop.
  for (int options = 0; start <= text.size(); ++options) {
    if (options == 16) return false;
    const std::size_t comma = option_end(start);
    const std::string_view option = trimmed_blanks(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!option.empty()) {
      const auto equals = option.find('=');
      // A key without a value is refused, even a boolean one that siunitx would take alone:
      // "round-pad" has to be written "round-pad=true". The split is at the first "=", with blanks
      // on both sides dropped.
      if (equals == std::string_view::npos ||
          !admitted(trimmed_blanks(option.substr(0, equals)), trimmed_blanks(option.substr(equals + 1)))) {
        return false;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

namespace {

// mhchem reads a formula with a parser of its own that stops the run on input it does not
// expect, so only the shapes of textbook formulas are admitted, items separated by blanks:
// species ("2H2O", "Zn^2+", "[Fe(CN)6]^3-", "^{238}_{92}U", "CuSO4*5H2O", "CH3-CH2-OH",
// "H2O(l)"), coefficients apart ("3", "1/2"), signs, arrows with their texts ("->[cat]",
// "<=>[+ OH-][+ H+]"), and after a species its state ("(aq)"), "^" (a gas) or "v" (a
// precipitate).
constexpr int kChemistryMaxGroups = 3;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Up to `most` digits at `at`, moved past; how many.
std::size_t read_digits(std::string_view text, std::size_t& at, std::size_t most) {
  // Stops at `most` without complaint. A further digit stays at `at`, and as the next reader
  // seldom expects one, "C1234" is refused through its leftover "4".
  std::size_t n = 0;
  while (n < most && at < text.size() && is_digit(text[at])) ++at, ++n;
  return n;
}

// A variable count after an element: "_x", "_n", "_{x}", "_{2}" (as in "NO_x", "K_a").
void read_chemical_subscript(std::string_view text, std::size_t& at) {
  // Has no result because a subscript is optional. If the shape does not fit, the position stays
  // on the "_", which nothing after it accepts. So "H_{2}O" and "NO_x" pass, while "H_2O" is
  // refused: a bare digit is not among the shapes.
  if (at + 1 >= text.size() || text[at] != '_') return;
  std::size_t k = at + 1;
  if (is_lower(text[k])) {
    at = k + 1;
    return;
  }
  if (text[k] != '{') return;
  ++k;
  std::size_t held = 0;
  while (k < text.size() && held < 3 && (is_lower(text[k]) || is_digit(text[k]))) ++k, ++held;
  if (held > 0 && k < text.size() && text[k] == '}') at = k + 1;
}

// One element ("Fe", "A") or a parenthesised or bracketed group of them, with its count.
bool read_chemical_unit(std::string_view text, std::size_t& at, int depth) {
  const std::size_t start = at;
  if (at < text.size() && is_upper(text[at])) {
    ++at;
    // A capital and at most one small letter, not compared with the real elements, so that "A" or
    // "R" may stand for a group. "CO" reads as two units, C and O, and "Co" as one.
    if (at < text.size() && is_lower(text[at])) ++at;
    // The subscript comes before the plain count read at the end of the function. Both are
    // optional.
    read_chemical_subscript(text, at);
  } else if (at < text.size() && (text[at] == '(' || text[at] == '[') && depth < kChemistryMaxGroups) {
    const char close = text[at] == '(' ? ')' : ']';
    ++at;
    std::size_t units = 0;
    while (read_chemical_unit(text, at, depth + 1)) ++units;
    if (units == 0 || at >= text.size() || text[at] != close) {
      // Going back matters for states. In "H2O(l)" the "(" is first tried as a group, finds no
      // capital inside and fails; with the position back on "(", the species reader can still
      // recognise "(l)".
      at = start;
      return false;
    }
    ++at;
  } else {
    return false;
  }
  read_digits(text, at, 3);
  return true;
}

bool read_chemical_units(std::string_view text, std::size_t& at) {
  std::size_t units = 0;
  while (read_chemical_unit(text, at, 0)) ++units;
  // At least one unit is needed; the loop ends where the next character starts none, and the
  // caller decides what may stand there.
  return units > 0;
}

// "+", "-", "^2+", "^{3-}", or an oxidation state "^{II}" at `at`, moved past; false when none.
bool read_charge(std::string_view text, std::size_t& at) {
  std::size_t k = at;
  // Oxidation states are tried first because a braced charge opens with the same "^{". The attempt
  // uses its own position `r`, so for "^{3-}" it fails without effect and the reading of a charge
  // starts from the "^". Up to four letters are taken, and their order is not checked.
  if (text.substr(k).starts_with("^{")) {
    std::size_t numerals = 0;
    std::size_t r = k + 2;
    while (r < text.size() && numerals < 4 && (text[r] == 'I' || text[r] == 'V' || text[r] == 'X')) ++r, ++numerals;
    if (numerals > 0 && r < text.size() && text[r] == '}') {
      at = r + 1;
      return true;
    }
  }
  if (k < text.size() && text[k] == '^') {
    ++k;
    const bool braced = k < text.size() && text[k] == '{';
    if (braced) ++k;
    read_digits(text, k, 2);
    // With "^" the sign is required and the digits are not: "^2+", "^{3-}" and "^-" are charges,
    // "^2" is none.
    if (k >= text.size() || (text[k] != '+' && text[k] != '-')) return false;
    ++k;
    // Tests for the closing brace and steps past it at once, so that `k` is behind the brace when
    // it is stored.
    if (braced && (k >= text.size() || text[k++] != '}')) return false;
  } else if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
    ++k;
  } else {
    return false;
  }
  at = k;
  return true;
}

bool is_chemical_state(std::string_view text) {
  return text == "(s)" || text == "(l)" || text == "(g)" || text == "(aq)";
}

// A word in parentheses standing after a species: "(water)".
bool is_chemical_remark(std::string_view text) {
  // One to twenty-four small letters between the parentheses, which gives the sizes 3 and 26.
  // Without the lower bound the range between the two ends would be turned round for a text of one
  // character.
  return text.size() >= 3 && text.size() <= 26 && text.front() == '(' && text.back() == ')' &&
         std::all_of(text.begin() + 1, text.end() - 1, is_lower);
}

// A count "3", "1/2" or "0.5" at `at`, moved past; false when none.
bool read_chemical_count(std::string_view text, std::size_t& at) {
  std::size_t k = at;
  if (read_digits(text, k, 3) == 0) return false;
  // The "/" or "." is taken only with a digit behind it. In "2.x" it is left, and the caller sees
  // that the text goes on.
  if (k + 1 < text.size() && (text[k] == '/' || text[k] == '.') && is_digit(text[k + 1])) {
    ++k;
    read_digits(text, k, 3);
  }
  at = k;
  return true;
}

// A number standing apart: "3", "1/2", "0.5", or a variable one ("n").
bool is_chemical_number(std::string_view text) {
  // A single small letter stands for a variable count, the "n" in "n H2O". Longer words are not
  // numbers.
  if (text.size() == 1 && is_lower(text[0])) return true;
  std::size_t at = 0;
  return read_chemical_count(text, at) && at == text.size();
}

// A name after a Greek letter: "\alpha-D-glucose", "\beta-carotene", "\mu-Cl".
bool is_chemical_name(std::string_view text) {
  static constexpr std::string_view kGreek[] = {"alpha", "beta", "gamma", "delta", "eta", "kappa", "lambda", "mu", "nu", "pi", "sigma"};
  if (!text.starts_with('\\')) return false;
  std::size_t at = 1;
  while (at < text.size() && is_letter(text[at])) ++at;
  // The Greek letter is required and must be one of the list, so no other control word gets in by
  // this way. "\alpha" alone is a name as well, for the parts after it are optional.
  if (!table_holds(kGreek, text.substr(1, at - 1))) return false;
  for (int parts = 0; at < text.size(); ++parts) {
    // Up to four parts, each a "-" with one to twenty-four letters. "\alpha-D-glucose" has two.
    // Digits, as in "\alpha-1-x", are refused.
    if (parts == 4 || text[at] != '-') return false;
    const std::size_t start = ++at;
    while (at < text.size() && is_letter(text[at]) && at - start < 24) ++at;
    if (at == start) return false;
  }
  return true;
}

bool is_chemical_species(std::string_view text) {
  std::size_t at = 0;
  // The count is optional, so the result is not looked at: without one the position stays at 0.
  read_chemical_count(text, at);
  bool isotope = false;
  if (at < text.size() && text[at] == '^') {
    // An isotope: mass number, and the atomic number under it (an electron's is -1).
    if (!text.substr(at).starts_with("^{")) return false;
    at += 2;
    // The mass number needs at least one digit. The closing brace is tested and passed in one
    // step, so the position is ready for "_{". For "^{238}_{92}U" both groups are taken and the
    // "U" is left for the element reader.
    if (read_digits(text, at, 3) == 0 || at >= text.size() || text[at++] != '}') return false;
    if (text.substr(at).starts_with("_{")) {
      at += 2;
      // A negative number below is allowed for the electron written as a nucleus, "^{0}_{-1}e".
      if (at < text.size() && text[at] == '-') ++at;
      if (read_digits(text, at, 3) == 0 || at >= text.size() || text[at++] != '}') return false;
    }
    isotope = true;
  }
  // Elements begin with a capital, so a small "e" here can only be the electron. It is handled
  // apart because it needs its charge, "e-" or "e^-", which is optional for other species.
  if (text.substr(at).starts_with("e") && (at + 1 == text.size() || text[at + 1] != '(')) {
    ++at;  // an electron, which has its charge unless its numbers stand before it
    if (isotope && at == text.size()) return true;
    return read_charge(text, at) && (at == text.size() || is_chemical_state(text.substr(at)));
  }
  if (!read_chemical_units(text, at)) return false;
  // Bonds ("-", "=", the triple bond as the export writes it, "{\\equiv}") and hydrate dots
  // ("*", "." with a count) between groups of units.
  static constexpr std::string_view kTripleBond = "{\\equiv}";
  // Up to eight joins. The loop only goes on while a join sign is followed by units; it leaves the
  // position at the first thing that is not part of the skeleton.
  for (int joins = 0; at < text.size() && joins < 8; ++joins) {
    const char c = text[at];
    const bool triple = text.substr(at).starts_with(kTripleBond);
    // The triple bond is compared as a whole string, since "{" alone could open anything else.
    if (c != '-' && c != '=' && c != '*' && c != '.' && !triple) break;
    std::size_t k = at + (triple ? kTripleBond.size() : 1);
    // Water of crystallisation has its count after the dot: in "CuSO4*5H2O" the 5 is passed over
    // and H2O is read as units. Bonds take no count.
    if (c == '*' || c == '.') read_digits(text, k, 2);
    // A sign with no units after it is no bond. In "Cl-" the "-" is tried here and fails, `at`
    // still stands on it because `k` was moved instead, and read_charge takes it as the charge.
    if (!read_chemical_units(text, k)) break;
    at = k;
  }
  // A "(" at this place can only open the state, so no charge is tried. The result is ignored: if
  // there was no charge, the position is unchanged and the last line refuses what is left.
  if (at < text.size() && text[at] != '(') read_charge(text, at);
  return at == text.size() || is_chemical_state(text.substr(at));
}

bool is_blank_char(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The longest arrow at the start of `item` that stands alone or before its texts; 0 when none.
std::size_t chemical_arrow_length(std::string_view item) {
  static constexpr std::string_view kArrows[] = {"<-->", "<=>>", "<<=>", "<->", "<=>", "->", "<-"};
  for (std::string_view arrow : kArrows) {
    // The arrow has to fill the item or be followed by "[", so "->H2O" is no arrow. The same test
    // keeps "<-" from matching the front of "<->" or "<-->", where another arrow character
    // follows.
    if (item.starts_with(arrow) && (item.size() == arrow.size() || item[arrow.size()] == '[')) return arrow.size();
  }
  return 0;
}

// A text over or under an arrow that mhchem sets as it is: "\\text{heat}" (words), or "\\Delta"
// (heat).
bool is_arrow_text(std::string_view over) {
  over = trimmed_blanks(over);
  if (over == "\\Delta") return true;
  if (!over.starts_with("\\text{") || !over.ends_with('}')) return false;
  // 6 is the length of "\text{", and 7 is that and the closing brace: "\text{heat}" has 11
  // characters and leaves 4. The characters allowed below include no brace or backslash, so the
  // last brace is surely the one that closes the group.
  const std::string_view words = over.substr(6, over.size() - 7);
  return !words.empty() && words.size() <= 40 && std::ranges::all_of(words, [](char c) {
    return is_letter(c) || is_digit(c) || c == ' ' || c == ',' || c == '.' || c == '-';
  });
}

// Splits the text at blanks and tries each item against the shapes in a fixed order. `in_arrow` is
// set for the text over an arrow: it admits bare words and signed species and forbids another
// arrow, so the recursion goes one level deep. A text without items passes, and so an empty
// formula does.
bool read_chemistry(std::string_view text, bool in_arrow) {
  static constexpr std::string_view kSigns[] = {"+", "="};
  // Remembers whether the item before was a species, for only then may a state, a remark, a gas or
  // a precipitate sign follow. Those signs clear it again, so "CO2 (g)" passes and "CO2 (g) (g)"
  // does not.
  bool after_species = false;
  std::size_t at = 0;
  for (;;) {
    skip_blanks(text, at);
    if (at == text.size()) return true;
    std::size_t end = at;
    while (end < text.size() && !is_blank_char(text[end])) ++end;
    // Cut at the next blank. For an arrow this is only the beginning, since its texts may hold
    // blanks: in "->[+ H2O]" the item is "->[+".
    const std::string_view item = text.substr(at, end - at);
    if (const std::size_t arrow = chemical_arrow_length(item); arrow > 0) {
      if (in_arrow) return false;
      // One or two texts "[...]" over and under it, which may hold blanks, braced ("[{above}]")
      // or not.
      end = at + arrow;
      // `end` was set back to just behind the arrow and now moves over whole bracketed texts, not
      // items. After two of them the loop ends, and a third "[" is refused by the test for a blank
      // below.
      for (int n = 0; n < 2 && end < text.size() && text[end] == '['; ++n) {
        // The first "]" closes the text, so a complex in brackets cannot stand over an arrow:
        // "->[[Fe]]" gives the text "[Fe", which is no species.
        const std::size_t close = text.find(']', end);
        if (close == std::string_view::npos) return false;
        std::string_view over = text.substr(end + 1, close - end - 1);
        if (over.size() >= 2 && over.front() == '{' && over.back() == '}') {
          over = over.substr(1, over.size() - 2);
          // The outer braces are dropped and no others may be inside, for otherwise "{a}{b}" would
          // lose its first and last brace and look like one group.
          if (over.find_first_of("{}") != std::string_view::npos) return false;
        }
        // Fixed texts are tried first because the formula reader knows no "\text". Everything else
        // over the arrow is read as a formula of its own: "cat", "H2O" or "+ OH-".
        if (!is_arrow_text(over) && !read_chemistry(over, true)) return false;
        end = close + 1;
      }
      if (end < text.size() && !is_blank_char(text[end])) return false;
      after_species = false;
    } else if (table_holds(kSigns, item) || is_chemical_number(item)) {
      // A sign or a number ends the species before it. "2H2 + O2 -> 2H2O" is read as species,
      // sign, species, arrow, species; the coefficient there belongs to the species, while in "2
      // H2" it is an item apart.
      after_species = false;
    } else if (after_species && (is_chemical_state(item) || is_chemical_remark(item) || item == "^" || item == "v")) {
      after_species = false;
    } else if (item == "*" || is_chemical_name(item)) {
      after_species = false;  // an adduct's dot ("Na2CO3 * 10 H2O")
    } else if (in_arrow && item.size() <= 24 && std::ranges::all_of(item, is_lower)) {
      after_species = false;  // a word over the arrow ("catalyst")
    } else if (in_arrow && item.size() > 1 && (item[0] == '-' || item[0] == '+') && is_chemical_species(item.substr(1))) {
      after_species = true;  // what the step takes away or adds ("-H2O", "+H2O")
    } else {
      // The last resort: an item that matches nothing else has to be a species, or the whole
      // formula is refused.
      if (!is_chemical_species(item)) return false;
      after_species = true;
    }
    // Goes on behind the item, or, for an arrow, behind its last text, where `end` was moved to.
    at = end;
  }
}

}  // namespace

// The entry for a whole \ce argument, where arrows are allowed.
bool is_chemistry_piece(std::string_view text) { return read_chemistry(text, false); }

std::uint64_t chemistry_work(std::string_view text) {
  // mhchem's parser takes some 6 ms for each character it reads and reads an arrow's text as a
  // formula of its own; at about 10 microseconds a unit, a character weighs 800 and each text
  // over an arrow 8,000 more.
  std::uint64_t work = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == ' ' || text[k] == '\n' || text[k] == '\t' || text[k] == '\r') continue;
    work += 800;
    // A "[" behind an arrow head, a tail or a first text opens a text over an arrow. "->[cat]"
    // costs 7 times 800 and 8,000 more, 13,600 in all. A complex bound by "-[" is charged the
    // same, so the estimate is rather too high than too low.
    if (text[k] == '[' && k > 0 && (text[k - 1] == '>' || text[k - 1] == '-' || text[k - 1] == ']')) work += 8000;
  }
  return work;
}

bool is_physical_unit(std::string_view text) {
  // A number and unit words: "3 kg m/s", "1.5 mol/L".
  std::size_t at = 0;
  skip_blanks(text, at);
  if (at < text.size() && text[at] == '-') ++at;
  if (!read_decimal(text, at, false)) return false;
  for (;;) {
    const std::size_t before = at;
    skip_blanks(text, at);
    // The end may come right after the number, so a number without a unit passes.
    if (at == text.size()) return true;
    // Nothing was skipped, so the number or the last word runs straight into something else. "3kg"
    // is refused here for want of a blank, and "3 kg^2" because of the "^".
    if (at == before) return false;
    // Reads one chain of words joined by "/" or ".", such as "m/s"; the outer loop then looks for
    // the next chain after a blank. The first word needs no joiner. In "3 kg m/s" the chains are
    // "kg" and "m/s".
    for (bool first = true;; first = false) {
      if (!first) {
        if (at >= text.size() || (text[at] != '/' && text[at] != '.')) break;
        ++at;
      }
      // No power: the preamble's \pu sets its argument as text, where "^" stops the run.
      std::size_t letters = 0;
      while (at < text.size() && is_letter(text[at])) ++at, ++letters;
      // Refuses a joiner with no word after it, "mol/", and anything after a blank that does not
      // begin with a letter.
      if (letters == 0) return false;
    }
  }
}

// Gives the number of characters of the delimiter at the front of the text, backslash included, so
// the caller can step over it: 1 for "(", 2 for "\{", 7 for "\langle". Zero means that there is
// none, and blanks before it are not skipped.
std::size_t guard_delimiter_length(std::string_view text) {
  if (text.empty()) return 0;
  // The "." is TeX's empty delimiter and counts as one, as in "\left." with nothing drawn.
  if (std::string_view("()./<>[]|").find(text[0]) != std::string_view::npos) return 1;
  if (text[0] != '\\' || text.size() < 2) return 0;
  if (text[1] == '{' || text[1] == '}' || text[1] == '|') return 2;
  std::size_t end = 1;
  while (end < text.size() && is_letter(text[end])) ++end;
  // The word is read to its last letter before it is looked up, as TeX does, so "\langlex" is not
  // taken for "\langle" with an "x". A backslash before another character, "\,", gives an empty
  // word, which is not in the list.
  return std::binary_search(std::begin(kDelimiterWords), std::end(kDelimiterWords), text.substr(1, end - 1)) ? end : 0;
}

}  // namespace corvanel::notebook::latex::guard_detail
