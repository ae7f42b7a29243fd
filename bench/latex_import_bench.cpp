// The LaTeX import of a 1 MB document (sections, paragraphs with inline math and macros, lists,
// tables, equations, theorems) beside pandoc (Debian's, from scripts/deps) reading the same
// LaTeX to Markdown in the same run: best of 5, and the ratio (goal: 20 times pandoc). Then a
// deep "\input" tree, ten includes per file eight levels down, which must end within the
// document's include budget.
#include "notebook/latex/import.h"

#include "timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

using bench::best_of;

std::string section_text(int i) {
  const std::string n = std::to_string(i);
  return "\\section{Topic " + n + "}\nThe rate of reaction " + n + " is $k[A]^2$, and \\emph{catalysts} lower the "
         "\\textbf{activation energy} --- see \\cite{smith" + n + "} and Table~\\ref{t" + n + "}.% a comment\n"
         "A second line of the paragraph with \\SI{" + n + "}{\\kilo\\joule} and a footnote\\footnote{Measured at "
         "room temperature.}.\n\n"
         "\\begin{itemize}\n  \\item first point with $x_" + n + "$\n  \\item second point\n"
         "  \\begin{enumerate}\\item nested \\item items\\end{enumerate}\n\\end{itemize}\n\n"
         "\\begin{tabular}{|l|r|}\\hline Species & Amount \\\\ \\hline A & 1 \\\\ B & 2 \\\\ \\hline\\end{tabular}\n\n"
         "\\begin{equation}\n  \\frac{d[A]}{dt} = -k[A] \\label{eq" + n + "}\n\\end{equation}\n\n"
         "\\begin{theorem}[Rate law]\nThe order is found by experiment.\n\\end{theorem}\n\n";
}

}  // namespace

int main() {
  std::string latex = "\\documentclass{article}\n\\title{Kinetics}\n\\begin{document}\n";
  for (int i = 0; latex.size() < (1u << 20); ++i) latex += section_text(i);
  latex += "\\end{document}\n";
  const std::vector<notebook::latex::LatexSource> sources = {{"kinetics.tex", latex}};

  std::size_t bytes = 0;
  const double ours = best_of(5, [&] { bytes = notebook::latex::latex_to_markdown("kinetics.tex", latex, sources).size(); });
  std::printf("latex import:    %.1f KB of LaTeX to %.1f KB of Markdown in %.1f ms\n", latex.size() / 1024.0,
              bytes / 1024.0, ours * 1e3);

  const auto dir = std::filesystem::temp_directory_path() / ("corvanel-latex-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "kinetics.tex", std::ios::binary) << latex;
  const std::string command = "pandoc -f latex -t markdown -o '" + (dir / "kinetics.md").string() + "' '" +
                              (dir / "kinetics.tex").string() + "' 2>/dev/null";
  if (std::system("command -v pandoc >/dev/null 2>&1") == 0) {
    const double pandoc = best_of(5, [&] { (void)std::system(command.c_str()); });
    std::printf("pandoc:          the same LaTeX to Markdown in %.1f ms\n", pandoc * 1e3);
    std::printf("ratio:           %.1fx faster than pandoc (goal 20x)\n", pandoc / ours);
  } else {
    std::printf("pandoc:          not run (scripts/deps installs it)\n");
  }
  std::filesystem::remove_all(dir);

  // Ten includes per file, eight levels: 10^8 copies of 4 KB without the budget.
  std::vector<notebook::latex::LatexSource> tree;
  for (int level = 0; level <= 8; ++level) {
    std::string text(4096, 'x');
    for (int k = 0; k < 10; ++k) text += " \\input{f" + std::to_string(level + 1) + "}";
    tree.push_back({"f" + std::to_string(level) + ".tex", text});
  }
  std::size_t deep_bytes = 0;
  const double deep = best_of(3, [&] { deep_bytes = notebook::latex::latex_to_markdown("f0.tex", tree[0].text, tree).size(); });
  std::printf("deep \\input tree: %.1f MB of Markdown in %.1f ms (budget %.0f MB of included text)\n",
              deep_bytes / 1048576.0, deep * 1e3, notebook::latex::kLatexInputBudgetBytes / 1048576.0);
  return 0;
}
