#pragma once
// Formulas made from the LaTeX guard's own alphabet (its commands, environments, "&", "\\",
// scripts, braces, digits, letters, lengths, colours), mostly shaped like TeX and partly in random
// order, and a pdfLaTeX run over those the guard admits, written as the export writes them, in
// batches: a batch that fails is halved until the formula that stops pdfLaTeX is found. Shared
// by the deterministic peer test and the fuzz harness, which draws the choices from its input.
#include "notebook/latex/blocks.h"
#include "notebook/latex/guard.h"
#include "notebook/latex/inline.h"
#include "notebook/session_export.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::testing::latex_formulas {

namespace latex = notebook::latex;

// Where the generator takes its choices from: a seeded engine, or a fuzzer's bytes.
class Choices {
 public:
  explicit Choices(std::uint64_t seed) : engine_(seed) {}
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size), from_bytes_(true) {}

  // A number below n (n > 0).
  std::size_t below(std::size_t n) {
    if (!from_bytes_) return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
    std::size_t value = 0;
    for (std::size_t range = 1; range < n; range *= 256) value = value * 256 + next_byte();
    return value % n;
  }
  bool chance(std::size_t percent) { return below(100) < percent; }
  bool exhausted() const { return from_bytes_ && at_ >= size_; }

 private:
  std::uint8_t next_byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::mt19937_64 engine_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t at_ = 0;
  bool from_bytes_ = false;
};

inline const std::vector<std::string_view>& environment_names() {
  static const std::vector<std::string_view> names = {
      "matrix", "pmatrix", "bmatrix", "Bmatrix", "vmatrix", "Vmatrix", "smallmatrix", "array", "subarray", "cases",
      "aligned", "alignedat", "gathered", "split", "align", "align*", "alignat", "gather*", "equation", "equation*",
      "multline", "flalign*", "eqnarray", "itemize"};
  return names;
}

inline const std::vector<std::string_view>& loose_tokens() {
  static const std::vector<std::string_view> tokens = {
      "&", "\\\\", "^", "_", "{", "}", "[", "]", "'", " ", "\n", "1", "2", "x", "a", "+", "=", "(", ")", "|", "<", ".",
      "~", "\\,", "\\;", "\\!", "\\ ", "\\{", "\\}", "\\|", "\\'", "\\\"", "\\^", "\\~", "\\=", "\\.", "\\`", "\\<",
      "\\>", "\\-", "\\/", "\\&", "\\%", "\\#", "\\_", "\\$", "1pt", "2em", "-3mm", "0.5ex", "99999pt", "20000pt",
      "red", "blue", "nocolour", "red!30", "blue!50!black", "cc", "l|r", "@{}c@{\\,}", "*{2}{c}", "\\kern3pt", "\\mkern6mu",
      "round-mode=places", "x", "abc", "3", "1.5", "1;2;3", "\\hline", "\\tag{1}", "\\limits",
      "\\nolimits", "\\over", "\\atop", "\\choose", "\\left(", "\\right)", "\\middle|", "\\left.", "\\right.", "$",
      "\\[", "\\]", "*", "\\meter", "\\per", "\\kilo", "\\squared", "\\pm",
      // Glue with its keywords, colour models, text outside ASCII, a quote.
      "\\hskip 2pt plus 1pt", "\\mskip 3mu minus 1mu", "\\hskip 1em", " plus ", "minus", "2mu", "[rgb]", "{1,0,0}",
      "[HTML]", "{FF0000}", "{0.5}", "[gray]", "caf\xC3\xA9", "Gr\xC3\xB6\xC3\x9F" "e", "\"", "\\rule{1pt}{900pt}"};
  return tokens;
}

// One formula: pieces shaped like TeX (commands with their arguments, environments with cells
// and rows), with a loose token of the alphabet dropped in now and then.
class Generator {
 public:
  explicit Generator(Choices& choices) : c_(choices) {}

  std::string formula(std::size_t pieces) {
    std::string out;
    for (std::size_t k = 0; k < pieces; ++k) piece(out, 0);
    return out;
  }

  // A unit or chemistry call, as running text holds it.
  std::string text_call() {
    static constexpr std::string_view kCalls[] = {"ce", "SI", "si", "num", "qty", "unit", "ang", "pu", "numrange", "SIrange", "qtyrange"};
    const std::string_view name = kCalls[c_.below(std::size(kCalls))];
    std::string out = "\\" + std::string(name);
    if (c_.chance(15)) {
      static constexpr std::string_view kOptions[] = {"[per-mode=symbol]", "[output-decimal-marker={,}]"};
      out += c_.chance(60) ? std::string(kOptions[c_.below(std::size(kOptions))]) : "[" + loose() + "]";
    }
    const std::size_t groups = name == "SIrange" || name == "qtyrange" ? 3 : name == "SI" || name == "qty" || name == "numrange" ? 2 : 1;
    for (std::size_t k = 0; k < groups; ++k) {
      out += "{";
      for (std::size_t n = 1 + c_.below(3); n > 0; --n) out += c_.chance(70) ? unit_piece() : loose();
      if (c_.chance(10)) out += "$" + formula(1) + "$";
      out += "}";
    }
    return out;
  }

 private:
  std::string loose() { return std::string(loose_tokens()[c_.below(loose_tokens().size())]); }

  std::string unit_piece() {
    static constexpr std::string_view kPieces[] = {"3", "1.5", "-2e3", "1.5 \\pm 0.1", "\\meter", "\\per", "\\kilo",
                                                   "\\second", "\\squared", "\\tothe{2}", "m/s", "H2O", "CO2 + H2O",
                                                   "<=>", "->", "^{2+}", "1;2;3", "kg", " ", "Fe^{3+}",
                                                   "SO4^2-", "(aq)", "2H2O(l)", "3 kg m/s", "+", "Zn^2+", "2e-",
                                                   "^{14}C", "[Fe(CN)6]^3-", "CH3-CH2-OH", "CuSO4*5H2O", "->[cat]",
                                                   "<=>[+ OH-][+ H+]", "^", "v", "1/2", "m/s^2", "J/(mol.K)",
                                                   "1.23(4)", "1.2+-0.1", "6.626 07e-34", "\\micro m", "0.5 O2", "n H2O",
                                                   "1/2O2", "^{0}_{-1}e", "Fe^{II}", "NO_x", "H2O (water)",
                                                   "\\alpha-D-glucose", "Na2CO3 * 10 H2O", "->[$h\\nu$]",
                                                   "->[{above}][{below}]", "<=>[K_a]", "HC#CH", "N#N", "\xC2\xB0" "C", "\xC2\xB5m"};
    return std::string(kPieces[c_.below(std::size(kPieces))]);
  }

  std::string argument(int depth) {
    if (c_.chance(8)) return loose();
    std::string out = "{";
    for (std::size_t n = c_.below(depth > 6 ? 2 : 4); n > 0; --n) piece(out, depth + 1);
    return out + "}";
  }

  void piece(std::string& out, int depth) {
    if (c_.chance(12)) {
      out += loose();
      return;
    }
    switch (c_.below(depth > 8 ? 3 : 8)) {
      case 0:
        out += static_cast<char>('a' + c_.below(26));
        return;
      case 1:
        out += std::to_string(c_.below(100));
        return;
      case 2:
        out += c_.chance(50) ? "^" : "_";
        out += c_.chance(60) ? argument(depth) : loose();
        return;
      case 3:
      case 4:
      case 5: {
        const auto names = latex::latex_guard_macros();
        out += "\\" + std::string(names[c_.below(names.size())]);
        if (c_.chance(15)) out += "[" + (c_.chance(50) ? std::string("2") : loose()) + "]";
        for (std::size_t n = c_.below(4); n > 0; --n) out += argument(depth);
        return;
      }
      case 6: {
        const std::string_view name = environment_names()[c_.below(environment_names().size())];
        out += "\\begin{" + std::string(name) + "}";
        if (name == "array" || name == "subarray") out += c_.chance(80) ? "{cc}" : loose();
        if (name == "alignedat" || name == "alignat") out += c_.chance(80) ? "{2}" : "{" + loose() + "}";
        for (std::size_t row = c_.below(3); row > 0; --row) {
          for (std::size_t cell = 1 + c_.below(3); cell > 0; --cell) {
            piece(out, depth + 1);
            if (cell > 1) out += " & ";
          }
          out += " \\\\ ";
        }
        if (!c_.chance(5)) out += "\\end{" + std::string(name) + "}";
        return;
      }
      default:
        out += "\\left" + std::string(c_.chance(50) ? "(" : "\\langle");
        piece(out, depth + 1);
        if (c_.chance(30)) out += "\\middle|";
        piece(out, depth + 1);
        if (!c_.chance(5)) out += "\\right)";
        return;
    }
  }

  Choices& c_;
};

// What the export writes for one admitted formula, or none when the guard refuses it.
inline std::optional<std::string> written_inline(const std::string& formula) {
  if (formula.empty()) return std::nullopt;  // "$$" is no inline formula
  std::string math = formula.find("\\begin{") == std::string::npos ? formula : latex::math_env_to_latex(formula);
  if (math.find_first_not_of(" \n") == std::string::npos && formula.find("\\begin{") != std::string::npos) return std::nullopt;
  if (!latex::latex_guard(math, false, latex::GuardPlace::inline_math) ||
      latex::holds_display_environment(math, latex::GuardPlace::inline_math)) {
    return std::nullopt;
  }
  return "$" + math + "$";
}
inline std::optional<std::string> written_display(const std::string& formula) {
  const std::string block = latex::display_math_to_latex(formula);
  if (block.starts_with("\\par\\noindent\\texttt{")) return std::nullopt;
  return block;
}
inline std::optional<std::string> written_text(const std::string& raw) {
  const std::string call = latex::unit_symbol_commands(latex::chemistry_bond_commands(raw, true));
  if (!latex::latex_guard(call, true, latex::GuardPlace::inline_math)) return std::nullopt;
  return "{" + call + "}";
}

inline std::string document_preamble() {
  const std::string document =
      notebook::export_session_latex(store::session::SessionRecord{}, tools::citation::CitationStyle::apa).document;
  return document.substr(0, document.find("\\begin{document}"));
}

struct Compiled {
  bool ok = true;
  std::string log;
};

// The export's preamble dumped once per process as a pdfLaTeX format: a batch then loads it
// instead of reading the packages again, which took some 0.5 s of each run's 0.8 s of processor
// time. Empty when the dump fails; batches then carry the preamble themselves.
class PreambleFormat {
 public:
  static const PreambleFormat& get() {
    static const PreambleFormat format;
    return format;
  }
  // The format's path without its ".fmt", as pdfLaTeX's -fmt takes it.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  PreambleFormat(const PreambleFormat&) = delete;
  PreambleFormat& operator=(const PreambleFormat&) = delete;

 private:
  PreambleFormat() {
    char name[] = "/tmp/corvanel-latex-format-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    folder_ = name;
    {
      std::ofstream out(folder_ / "export.tex", std::ios::binary);
      out << document_preamble() << "\\dump\n";
    }
    const std::string command = "cd '" + folder_.string() +
                                "' && pdflatex -ini -no-shell-escape -halt-on-error -interaction=nonstopmode"
                                " -jobname=export '&pdflatex' export.tex > dump.stdout 2>&1 < /dev/null";
    if (std::system(command.c_str()) == 0 && std::filesystem::exists(folder_ / "export.fmt")) path_ = folder_ / "export";
  }
  ~PreambleFormat() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path folder_;
  std::optional<std::filesystem::path> path_;
};

// pdfLaTeX over `pieces`, each a paragraph, in `folder`, stopped after `seconds` of processor
// time (the machine's load does not count against it; a far longer wall-clock bound catches a
// run that waits). `preloaded`: the preamble comes from the dumped format, when there is one.
inline Compiled compile_pieces(const std::filesystem::path& folder, const std::vector<std::string>& pieces, int seconds,
                               bool preloaded = true) {
  static const std::string preamble = document_preamble();
  std::optional<std::filesystem::path> format;
  if (preloaded) format = PreambleFormat::get().path();
  {
    std::ofstream out(folder / "batch.tex", std::ios::binary);
    if (!format) out << preamble;
    out << "\\begin{document}\n";
    for (const std::string& piece : pieces) out << "\n" << piece << "\n\\par\n";
    out << "\\end{document}\n";
  }
  // pdfLaTeX's own output goes beside the log, not into batch.out: hyperref keeps its bookmarks
  // there and reads them into the next run's document.
  std::ostringstream command;
  command << "cd '" << folder.string() << "' && ulimit -t " << seconds << " && timeout -s KILL " << 60 + 10 * seconds
          << " pdflatex";
  if (format) command << " '-fmt=" << format->string() << "'";
  command << " -no-shell-escape -halt-on-error -interaction=nonstopmode batch.tex > batch.stdout 2>&1 < /dev/null";
  const int status = std::system(command.str().c_str());
  Compiled compiled;
  compiled.ok = status == 0;
  if (!compiled.ok) {
    std::ifstream in(folder / "batch.stdout", std::ios::binary);
    std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto error = log.find("\n!");
    compiled.log = error == std::string::npos ? "(stopped: timed out or killed)" : log.substr(error, 600);
  }
  return compiled;
}

// Processor seconds: pdfLaTeX's start-up and two seconds for a formula alone, a twentieth of a
// second more for each in a batch, and all of it twice over: a processor second does less work
// while the core's other half runs another program (a loaded two-core machine ran the heaviest
// batch of the generated replies past the single allowance). A run that loops still stops.
inline int batch_seconds(std::size_t formulas) { return 2 * (3 + static_cast<int>(formulas / 20)); }

// The first piece that does not compile alone within its time, found by halving; none when
// the whole batch compiles.
inline std::optional<std::pair<std::string, std::string>> failing_piece(const std::filesystem::path& folder,
                                                                         const std::vector<std::string>& pieces) {
  if (pieces.empty()) return std::nullopt;
  const Compiled whole = compile_pieces(folder, pieces, batch_seconds(pieces.size()));
  if (whole.ok) return std::nullopt;
  if (pieces.size() == 1) return std::make_pair(pieces.front(), whole.log);
  const auto middle = pieces.begin() + static_cast<std::ptrdiff_t>(pieces.size() / 2);
  const std::vector<std::string> first(pieces.begin(), middle);
  const std::vector<std::string> second(middle, pieces.end());
  if (auto found = failing_piece(folder, first)) return found;
  if (auto found = failing_piece(folder, second)) return found;
  // Each half compiles on its own: the two together (a piece that leaks into the next).
  return std::make_pair(std::string("(only together) ") + first.back() + " / " + second.front(), whole.log);
}

}  // namespace corvanel::testing::latex_formulas
