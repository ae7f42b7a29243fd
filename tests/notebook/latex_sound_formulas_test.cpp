// What is sound is admitted: ordinary formulas of each field, as textbooks and tutors write
// them, each required to stay a formula in the export (not its typewriter source) and to compile
// under the export's preamble, in a few pdfLaTeX batches. A form the guard refuses on purpose
// is in the table with the reason, and is required to stay refused.
#include "notebook/latex/blocks.h"
#include "notebook/latex/guard.h"
#include "notebook/latex/inline.h"
#include "support/latex_formulas.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace corvanel::notebook::latex {
namespace {

namespace lf = corvanel::testing::latex_formulas;

// Where a formula stands in a message: between "$", between "$$" on a line of its own, or in
// running text (a unit or chemistry call).
enum class Where { inline_math, display, text };

struct Sound {
  std::string_view field;
  std::string_view formula;
  Where where = Where::inline_math;
  // Why the guard refuses it on purpose; empty for a formula that must be admitted.
  std::string_view refused = {};
};

constexpr auto in = Where::inline_math;
constexpr auto display = Where::display;
constexpr auto text = Where::text;

const std::vector<Sound>& sound_formulas() {
  static const std::vector<Sound> formulas = {
      // Algebra.
      {"algebra", "x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}"},
      {"algebra", "(a + b)^2 = a^2 + 2ab + b^2"},
      {"algebra", "a^2 - b^2 = (a - b)(a + b)"},
      {"algebra", "\\sqrt[3]{27} = 3"},
      {"algebra", "|x - 3| < 2 \\iff 1 < x < 5"},
      {"algebra", "\\log_b(xy) = \\log_b x + \\log_b y"},
      {"algebra", "\\binom{n}{k} = \\frac{n!}{k!\\,(n-k)!}"},
      {"algebra", "{n \\choose k}"},
      {"algebra", "\\sum_{k=0}^{n} \\binom{n}{k} x^k y^{n-k} = (x+y)^n"},
      {"algebra", "f(x) = \\begin{cases} x^2 & x \\geq 0 \\\\ -x & x < 0 \\end{cases}", display},
      {"algebra", "\\begin{aligned} 2x + 3y &= 7 \\\\ x - y &= 1 \\end{aligned}", display},
      {"algebra", "\\lfloor x \\rfloor \\le x < \\lfloor x \\rfloor + 1"},
      {"algebra", "z = r(\\cos\\theta + i\\sin\\theta) = re^{i\\theta}"},
      {"algebra", "\\gcd(a, b) \\cdot \\operatorname{lcm}(a, b) = ab"},
      {"algebra", "a \\equiv b \\pmod{n}"},
      {"algebra", "\\overline{z} = a - bi"},
      {"algebra", "\\mathbb{N} \\subset \\mathbb{Z} \\subset \\mathbb{Q} \\subset \\mathbb{R} \\subset \\mathbb{C}"},
      {"algebra", "\\underbrace{1 + \\cdots + 1}_{n\\text{ times}} = n"},
      {"algebra", "\\text{if $x > 0$ then } |x| = x", display},
      {"algebra", "\\genfrac{(}{)}{0pt}{}{n}{k} = \\genfrac{}{}{}{}{n!}{k!(n-k)!}"},
      {"algebra", "\\mathbb{1}_{A}", in, "\\mathbb holds capitals only: its font sets 1 as a struck-out turnstile"},
      {"algebra", "\\frac{n \\choose k}{2^n}", in, "a \\choose beside \\frac's own fraction is \"Ambiguous\" to TeX"},
      // Calculus.
      {"calculus", "\\int_0^1 x^2 \\, dx = \\frac{1}{3}"},
      {"calculus", "\\frac{d}{dx} \\sin x = \\cos x"},
      {"calculus", "\\lim_{x \\to 0} \\frac{\\sin x}{x} = 1"},
      {"calculus", "\\lim_{n \\to \\infty} \\left(1 + \\frac{1}{n}\\right)^n = e"},
      {"calculus", "f'(x) = \\lim_{h \\to 0} \\frac{f(x+h) - f(x)}{h}", display},
      {"calculus", "\\frac{\\partial^2 u}{\\partial t^2} = c^2 \\nabla^2 u"},
      {"calculus", "\\int_a^b f(x)\\,dx = F(b) - F(a)"},
      {"calculus", "\\left. \\frac{d}{dx} x^3 \\right|_{x=2} = 12"},
      {"calculus", "\\sum_{n=1}^{\\infty} \\frac{1}{n^2} = \\frac{\\pi^2}{6}"},
      {"calculus", "e^x = \\sum_{n=0}^\\infty \\frac{x^n}{n!}"},
      {"calculus", "\\oint_C \\vec F \\cdot d\\vec r = \\iint_S (\\nabla \\times \\vec F) \\cdot d\\vec S", display},
      {"calculus", "\\int\\limits_0^{2\\pi} \\sin^2\\theta \\, d\\theta = \\pi"},
      {"calculus", "\\sum\\nolimits_{i} a_i"},
      {"calculus", "\\frac{dy}{dx} = \\frac{dy}{du} \\cdot \\frac{du}{dx}"},
      {"calculus", "\\iiint_V \\nabla \\cdot \\mathbf{F} \\, dV = \\oint_{\\partial V} \\mathbf{F} \\cdot d\\mathbf{S}", display},
      {"calculus", "f(x) \\approx f(a) + f'(a)(x - a) + \\tfrac{1}{2} f''(a)(x - a)^2"},
      {"calculus", "\\dot{x} = v, \\quad \\ddot{x} = a"},
      {"calculus", "\\int_{-\\infty}^{\\infty} e^{-x^2} dx = \\sqrt{\\pi}"},
      // Linear algebra.
      {"linear algebra", "A = \\begin{pmatrix} 1 & 2 \\\\ 3 & 4 \\end{pmatrix}"},
      {"linear algebra", "\\det \\begin{vmatrix} a & b \\\\ c & d \\end{vmatrix} = ad - bc"},
      {"linear algebra", "A\\mathbf{x} = \\lambda \\mathbf{x}"},
      {"linear algebra", "(AB)^T = B^T A^T"},
      {"linear algebra", "\\langle \\mathbf{u}, \\mathbf{v} \\rangle = \\|\\mathbf{u}\\| \\|\\mathbf{v}\\| \\cos\\theta"},
      {"linear algebra", "\\mathbf{u} \\times \\mathbf{v} = \\begin{vmatrix} \\mathbf{i} & \\mathbf{j} & \\mathbf{k} \\\\ u_1 & u_2 & u_3 \\\\ v_1 & v_2 & v_3 \\end{vmatrix}", display},
      {"linear algebra", "I_3 = \\begin{bmatrix} 1 & 0 & 0 \\\\ 0 & 1 & 0 \\\\ 0 & 0 & 1 \\end{bmatrix}"},
      {"linear algebra", "\\operatorname{rank}(A) + \\dim \\ker A = n"},
      {"linear algebra", "A^{-1} = \\frac{1}{\\det A} \\operatorname{adj}(A)"},
      {"linear algebra", "\\left[\\begin{array}{cc|c} 1 & 2 & 3 \\\\ 4 & 5 & 6 \\end{array}\\right]"},
      {"linear algebra", "\\begin{array}{@{}l@{\\;=\\;}l@{}} a & b \\\\ c & d \\end{array}"},
      {"linear algebra", "\\begin{array}{*{3}{c}} 1 & 0 & 0 \\\\ 0 & 1 & 0 \\end{array}"},
      {"linear algebra", "\\operatorname{tr}(A) = \\sum_{i} a_{ii}"},
      {"linear algebra", "\\begin{Bmatrix} x \\\\ y \\end{Bmatrix} + \\begin{Vmatrix} A \\end{Vmatrix}"},
      {"linear algebra", "\\mathbf{v} \\in \\mathbb{R}^n"},
      {"linear algebra", "\\begin{array}{p{2cm}c} a vector $v$ & b \\end{array}", display},
      // Probability and statistics.
      {"probability", "P(A \\mid B) = \\frac{P(B \\mid A)\\,P(A)}{P(B)}"},
      {"probability", "P(A \\cup B) = P(A) + P(B) - P(A \\cap B)"},
      {"probability", "E[X] = \\sum_{x} x \\, p(x)"},
      {"probability", "\\operatorname{Var}(X) = E[X^2] - (E[X])^2"},
      {"probability", "\\sigma = \\sqrt{\\frac{1}{N} \\sum_{i=1}^{N} (x_i - \\mu)^2}"},
      {"probability", "f(x) = \\frac{1}{\\sigma\\sqrt{2\\pi}} e^{-\\frac{(x-\\mu)^2}{2\\sigma^2}}", display},
      {"probability", "X \\sim \\mathcal{N}(\\mu, \\sigma^2)"},
      {"probability", "P(X = k) = \\binom{n}{k} p^k (1-p)^{n-k}"},
      {"probability", "\\bar{x} = \\frac{1}{n} \\sum_{i=1}^n x_i"},
      {"probability", "\\hat{\\beta} = (X^T X)^{-1} X^T y"},
      {"probability", "P(X = k) = \\frac{\\lambda^k e^{-\\lambda}}{k!}"},
      {"probability", "\\Pr[\\,|X - \\mu| \\ge k\\sigma\\,] \\le \\frac{1}{k^2}"},
      {"probability", "\\rho_{XY} = \\frac{\\operatorname{Cov}(X,Y)}{\\sigma_X \\sigma_Y}"},
      {"probability", "\\mathcal{F}, \\mathcal{A}, \\mathfrak{g}"},
      // Physics.
      {"physics", "E = mc^2"},
      {"physics", "\\vec F = q(\\vec E + \\vec v \\times \\vec B)"},
      {"physics", "F = G \\frac{m_1 m_2}{r^2}"},
      {"physics", "E_k = \\tfrac{1}{2} m v^2"},
      {"physics", "\\nabla \\cdot \\vec E = \\frac{\\rho}{\\varepsilon_0}"},
      {"physics", "\\nabla \\times \\vec B = \\mu_0 \\vec J + \\mu_0 \\varepsilon_0 \\frac{\\partial \\vec E}{\\partial t}", display},
      {"physics", "i\\hbar \\frac{\\partial}{\\partial t} \\Psi = \\hat{H} \\Psi"},
      {"physics", "\\lambda = \\frac{h}{p}"},
      {"physics", "PV = nRT"},
      {"physics", "\\Delta S \\geq \\frac{Q}{T}"},
      {"physics", "v(t) = v_0 + at, \\quad x(t) = x_0 + v_0 t + \\tfrac12 a t^2"},
      {"physics", "\\omega = 2\\pi f = \\frac{2\\pi}{T}"},
      {"physics", "\\langle \\psi | \\hat{A} | \\psi \\rangle"},
      {"physics", "\\gamma = \\frac{1}{\\sqrt{1 - v^2/c^2}}"},
      {"physics", "\\tau = \\vec r \\times \\vec F"},
      {"physics", "a \\xrightarrow[\\text{cat}]{\\Delta} b"},
      {"physics", "F \\hspace{1em} m \\kern3pt a \\mkern6mu g"},
      {"physics", "a\\hspace{1em plus 2pt minus 1pt}b"},
      {"physics", "\\textcolor{red!30}{E} = \\color{blue!50!black} h\\nu"},
      {"physics", "\\boxed{F = ma}"},
      {"physics", "a \\mskip 3mu plus 2mu b \\hskip 2pt minus 1pt c \\hskip 1em plus 2pt minus 1pt d"},
      {"physics", "\\textcolor[rgb]{1,0,0}{x} + \\textcolor[HTML]{FF0000}{y} + \\color[gray]{0.5} z"},
      {"physics", "\\textcolor[RGB]{255, 0, 128}{x} \\colorbox[cmyk]{0,1,0,0.5}{y}"},
      {"physics", "\\hskip 2pt Plus x", in, "TeX reads the word after a skip's glue as its \"plus\": \"Missing number\""},
      {"physics", "\\hskip 2pt\\relax x", in, "TeX expands what follows a skip's glue while it looks for \"plus\""},
      {"physics", "\\text{W\xC3\xA4rme, caf\xC3\xA9, Gr\xC3\xB6\xC3\x9F" "e} = Q"},
      {"physics", "\\mathrm{\"} + \\bar\""},
      // Chemistry (mhchem).
      {"chemistry", "\\ce{H2O}", text},
      {"chemistry", "\\ce{H+}", text},
      {"chemistry", "\\ce{OH-}", text},
      {"chemistry", "\\ce{Na+ + Cl- -> NaCl}", text},
      {"chemistry", "\\ce{Zn -> Zn^2+ + 2e-}", text},
      {"chemistry", "\\ce{N2 + 3 H2 <=> 2 NH3}", text},
      {"chemistry", "\\ce{1/2 O2}", text},
      {"chemistry", "\\ce{CO2 ^}", text},
      {"chemistry", "\\ce{AgCl v}", text},
      {"chemistry", "\\ce{CuSO4*5H2O}", text},
      {"chemistry", "\\ce{^{14}C}", text},
      {"chemistry", "\\ce{^{238}_{92}U}", text},
      {"chemistry", "\\ce{[Fe(CN)6]^3-}", text},
      {"chemistry", "\\ce{CH3-CH2-OH}", text},
      {"chemistry", "\\ce{CH2=CH2}", text},
      {"chemistry", "\\ce{H2SO4 (aq)}", text},
      {"chemistry", "\\ce{A ->[catalyst] B}", text},
      {"chemistry", "\\ce{A <=>[+ OH-][+ H+] B}", text},
      {"chemistry", "\\ce{2H2 + O2 -> 2H2O(l)}", text},
      {"chemistry", "\\ce{CH4 + 2O2 -> CO2 + 2H2O}", text},
      {"chemistry", "\\ce{Cu^{2+}(aq) + 2e- -> Cu(s)}", text},
      {"chemistry", "\\ce{[Cu(NH3)4]^2+}", text},
      {"chemistry", "\\ce{2KMnO4 + 16HCl -> 2KCl + 2MnCl2 + 5Cl2 + 8H2O}", text},
      {"chemistry", "K_a = \\frac{[\\ce{H3O+}][\\ce{A-}]}{[\\ce{HA}]}"},
      {"chemistry", "\\mathrm{pH} = -\\log_{10} [\\ce{H+}]"},
      {"chemistry", "\\Delta G = \\Delta H - T \\Delta S"},
      {"chemistry", "\\ce{0.5 O2}", text},
      {"chemistry", "\\ce{n H2O}", text},
      {"chemistry", "\\ce{1/2O2}", text},
      {"chemistry", "\\ce{^{0}_{-1}e}", text},
      {"chemistry", "\\ce{Fe^{II}}", text},
      {"chemistry", "\\ce{NO_x}", text},
      {"chemistry", "\\ce{H2O (water)}", text},
      {"chemistry", "\\ce{\\alpha-D-glucose}", text},
      {"chemistry", "\\ce{Na2CO3 * 10 H2O}", text},
      {"chemistry", "\\ce{A ->[$h\\nu$] B}", text},
      {"chemistry", "\\ce{A ->[{above}][{below}] B}", text},
      {"chemistry", "\\ce{H2O ->[\\text{heat}] H2 + O2}", text},
      {"chemistry", "\\ce{A ->[\\Delta][-H2O] B}", text},
      {"chemistry", "\\ce{CaCO3 ->[\\Delta] CaO + CO2}", text},
      {"chemistry", "\\ce{HA <=>[K_a] H+ + A-}", text},
      {"chemistry", "\\ce{HC#CH}", text},
      {"chemistry", "\\ce{N#N} + \\ce{HC#C-CH3}"},
      {"chemistry", "\\ce{H#}", text, "\"#\" is TeX's parameter character: mhchem's triple bond only between atoms"},
      // Units (siunitx).
      {"units", "\\SI{9.81}{m/s^2}", text},
      {"units", "\\SI{1.6}{kg.m^2/s^2}", text},
      {"units", "\\SI{8.314}{J/(mol.K)}", text},
      {"units", "\\num[group-digits=true]{1234567}", text},
      {"units", "\\SI{3.00e8}{\\meter\\per\\second}", text},
      {"units", "\\SI{1.5 \\pm 0.2}{\\kilo\\gram}", text},
      {"units", "\\qty{25}{\\degreeCelsius}", text},
      {"units", "\\si{\\joule\\per\\mole\\per\\kelvin}", text},
      {"units", "\\num[round-mode=places, round-precision=2]{3.14159}", text},
      {"units", "\\SIrange{10}{20}{\\percent}"},
      {"units", "\\ang{30;15;10}", text},
      {"units", "\\SI[per-mode=symbol]{6.022e23}{\\per\\mole}", text},
      {"units", "\\num[exponent-mode=scientific]{12345}", text},
      {"units", "v = \\SI{3}{\\meter\\per\\second}"},
      {"units", "\\pu{3 kg m/s}"},
      {"units", "\\SI{1.23(4)}{\\metre}", text},
      {"units", "\\num{1.2+-0.1}", text},
      {"units", "\\SI{6.626 07e-34}{\\joule\\second}", text},
      {"units", "\\qty{100}{\\micro m}", text},
      {"units", "\\num[output-decimal-marker={,}]{9.81}", text},
      {"units", "\\SI{+-5}{\\percent}", text},
      {"units", "\\num[group-separator={,}]{1234567}", text},
      {"units", "\\num[group-separator={\\,}]{1234567}", text},
      {"units", "\\SIrange{10}{20}{\\percent}", text},
      {"units", "\\numrange{1}{2}", text},
      {"units", "\\qtyrange{1}{2}{\\metre}", text},
      {"units", "\\SI{25}{\xC2\xB0" "C}", text},
      {"units", "\\SI{3}{\xC2\xB5m} + \\qty{4}{\xCE\xBC" "s}"},
      {"units", "\\pu{0.1 mol L^-1}", text, "the preamble's \\pu sets its argument as text, where a power stops the run"},
      {"units", "\\num[mode=text]{1}", text, "siunitx's text modes make TeX generate fonts on disk"},
      // Symbols typed as characters: the text writer's table makes them the formula's own.
      {"symbols", "\xCE\xB1 + \xCE\xB2 = \xCE\xB3"},
      {"symbols", "x \xE2\x89\xA4 5"},
      {"symbols", "2 \xC3\x97 3 = 6"},
      {"symbols", "v \xE2\x86\x92 c"},
      {"symbols", "\xE2\x88\x80 \xCE\xB5 > 0 \xE2\x88\x83 \xCE\xB4 > 0"},
      {"symbols", "x \xE2\x88\x88 \xE2\x84\x9D, \xE2\x88\x9A" "2 \xE2\x89\x88 1.414"},
      {"symbols", "\xCE\x94" "E = \xE2\x84\x8F\xCF\x89"},
      {"symbols", "\xE2\x88\x91_{i} \xCE\xBB_i \xE2\x89\xA0 \xE2\x88\x9E", display},
      {"symbols", "x \xD0\xB4", in, "a character the writer's table does not hold (Cyrillic) has no math command"},
  };
  return formulas;
}

// The export's LaTeX for the formula in its place.
std::string written(const Sound& sound) {
  switch (sound.where) {
    case Where::inline_math: return inline_markdown_to_latex("$" + std::string(sound.formula) + "$");
    case Where::display: return display_math_to_latex(sound.formula);
    case Where::text: return inline_markdown_to_latex(sound.formula);
  }
  return {};
}

bool stays_a_formula(const Sound& sound, const std::string& latex) {
  // A call in running text is written as typed, but for the signs a unit writes as its own
  // (\SI{25}{°C} as \SI{25}{\degreeCelsius}).
  if (sound.where == Where::text) return latex == unit_symbol_commands(chemistry_bond_commands(sound.formula, true));
  // Source is typewriter text from its dollars or its first command on (a display's source is a
  // \texttt paragraph of its own).
  for (const std::string_view font : {"\\cvtt{", "\\texttt{"}) {
    const std::string opener(font);
    if (latex.find(opener + "\\$") != std::string::npos || latex.find(opener + "\\textbackslash") != std::string::npos) return false;
  }
  return true;
}

TEST(LatexSoundFormulas, TheTableCoversEveryField) {
  std::map<std::string_view, int> fields;
  for (const Sound& sound : sound_formulas()) ++fields[sound.field];
  for (std::string_view field : {"algebra", "calculus", "linear algebra", "probability", "physics", "chemistry", "units", "symbols"}) {
    EXPECT_GE(fields[field], 8) << field;
  }
}

TEST(LatexSoundFormulas, EachStaysAFormulaAndCompilesUnderTheExportsPreamble) {
  std::vector<std::string> pieces;
  for (const Sound& sound : sound_formulas()) {
    const std::string latex = written(sound);
    if (!sound.refused.empty()) {
      EXPECT_FALSE(stays_a_formula(sound, latex)) << sound.formula << " is refused on purpose: " << sound.refused;
      continue;
    }
    EXPECT_TRUE(stays_a_formula(sound, latex)) << sound.field << ": " << sound.formula << "\n  written " << latex;
    pieces.push_back(latex);
  }
  corvanel::testing::TempDir dir;
  for (std::size_t start = 0; start < pieces.size(); start += 60) {
    const std::vector<std::string> batch(pieces.begin() + static_cast<std::ptrdiff_t>(start),
                                         pieces.begin() + static_cast<std::ptrdiff_t>(std::min(pieces.size(), start + 60)));
    const auto failing = lf::failing_piece(dir.path(), batch);
    EXPECT_FALSE(failing.has_value()) << failing->first << "\n" << failing->second;
  }
}

TEST(LatexSoundFormulas, TheTypesetTextReadsAsTheSource) {
  // A sample through pdftotext: the symbols typed as characters come out as typed, and the
  // blackboard and calligraphic letters as the letters written.
  const std::vector<std::string> pieces = {
      inline_markdown_to_latex("$\xCE\xB1 + \xCE\xB2 = \xCE\xB3$"),
      inline_markdown_to_latex("$x \xE2\x89\xA4 5$"),
      inline_markdown_to_latex("$\\mathbb{R} \\mathcal{A}$"),
      inline_markdown_to_latex("\\ce{H2O}"),
      // The degree and micro signs of a unit (siunitx sets the degree as a ring, ◦), letters
      // outside ASCII in a formula's text, a straight quote in math, and "~" and "^" typed in
      // prose, none lost or set as an accent.
      inline_markdown_to_latex("\\SI{25}{\xC2\xB0" "C} \\qty{3}{\xC2\xB5m}"),
      inline_markdown_to_latex("$\\text{caf\xC3\xA9 Gr\xC3\xB6\xC3\x9F" "e}$"),
      inline_markdown_to_latex("$\\mathrm{\"}x$"),
      inline_markdown_to_latex("a~b^c"),
  };
  corvanel::testing::TempDir dir;
  const lf::Compiled compiled = lf::compile_pieces(dir.path(), pieces, lf::batch_seconds(pieces.size()));
  ASSERT_TRUE(compiled.ok) << compiled.log;
  const std::string command = "cd '" + dir.path().string() + "' && pdftotext -enc UTF-8 batch.pdf batch.txt";
  ASSERT_EQ(std::system(command.c_str()), 0) << "pdftotext (poppler-utils)";
  // pdftotext spaces math as it measures it: the words are compared without blanks.
  std::ifstream in(dir.path() / "batch.txt", std::ios::binary);
  std::string typeset;
  // An accent set over its letter comes out as a combining mark after it (U+0300 to U+036F, CC
  // 80 to CD AF), dropped here with the blanks; T1's accented letters are one glyph.
  const std::string read{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (std::size_t k = 0; k < read.size(); ++k) {
    const auto byte = static_cast<unsigned char>(read[k]);
    if ((byte == 0xCC || (byte == 0xCD && k + 1 < read.size() && static_cast<unsigned char>(read[k + 1]) <= 0xAF))) {
      ++k;
      continue;
    }
    if (read[k] != ' ' && read[k] != '\n') typeset += read[k];
  }
  for (std::string_view expected : {"\xCE\xB1+\xCE\xB2=\xCE\xB3", "x\xE2\x89\xA4" "5", "RA", "H2O", "25\xE2\x97\xA6" "C3\xC2\xB5m",
                                    "caf\xC3\xA9Gr\xC3\xB6\xC3\x9F" "e", "\"x", "a~b^c"}) {
    EXPECT_NE(typeset.find(expected), std::string::npos) << expected << " in:\n" << typeset;
  }
}

}  // namespace
}  // namespace corvanel::notebook::latex
