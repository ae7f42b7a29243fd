// The LaTeX export's budget at its worst, through pdfLaTeX: chats made of what costs pdfLaTeX the
// most for what the guard counts, each exported and compiled once (pdflatex -no-shell-escape):
// the compile time, the pages and the PDF's size, and how many of the formulas were set as TeX
// (the rest written as source). The goal: none compiles for much longer than the budget's 6 s
// beside what the same text takes as plain source.
//   - 83,328 copies of $\rule{1000pt}{1000pt}$ (once 83,344 pages, 99 s, 21 MB);
//   - as many of $\hspace{1000pt}$ and of \\[1000pt] rows, widths and heights of lines;
//   - 1,200 \ce{H2O} in running text and in math, mhchem's cost by the character;
//   - 60 rules alone: what the budget buys when nothing else is in the chat;
//   - 83,328 rules as code spans: what the text past the budget costs as typewriter text.
#include "notebook/session_export.h"
#include "store/session/record_json.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

store::session::SessionRecord reply_record(const std::vector<std::string>& paragraphs) {
  std::string text;
  for (const std::string& paragraph : paragraphs) text += paragraph + "\n\n";
  const Json json{{"id", "b"}, {"title", "Budget"},
                  {"messages", Json::array({Json{{"role", "user"}, {"id", "u"}, {"content", "Show me"}},
                                            Json{{"role", "assistant"}, {"id", "a"},
                                                 {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}})}};
  auto record = store::session::parse_session_record(json.dump());
  if (!record) {
    std::fprintf(stderr, "fixture did not parse\n");
    std::exit(1);
  }
  return std::move(*record);
}

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

void run_case(const char* name, const std::vector<std::string>& paragraphs, std::string_view set_as_tex) {
  const auto record = reply_record(paragraphs);
  const auto t0 = Clock::now();
  const std::string document = notebook::export_session_latex(record, tools::citation::CitationStyle::apa).document;
  const double export_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const auto dir = std::filesystem::temp_directory_path() / ("corvanel-latex-lengths-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "chat.tex", std::ios::binary) << document;
  const std::string command = "cd '" + dir.string() +
                              "' && timeout -s KILL 600 pdflatex -no-shell-escape -halt-on-error -interaction=nonstopmode "
                              "chat.tex > pdflatex.txt 2>&1 < /dev/null";
  const auto t1 = Clock::now();
  const int status = std::system(command.c_str());
  const double compile_s = std::chrono::duration<double>(Clock::now() - t1).count();
  std::ifstream log_in(dir / "chat.log", std::ios::binary);
  const std::string log{std::istreambuf_iterator<char>(log_in), std::istreambuf_iterator<char>()};
  const auto written = log.find("Output written on chat.pdf (");
  const int pages = written == std::string::npos ? 0 : std::atoi(log.c_str() + written + 28);
  std::error_code ignored;
  const auto pdf_bytes = std::filesystem::file_size(dir / "chat.pdf", ignored);
  std::printf("%-34s %7.1f KB LaTeX in %6.1f ms; set as TeX %6zu; pdfLaTeX %s in %6.2f s, %6d pages, %8.1f KB\n", name,
              document.size() / 1024.0, export_ms, count_of(document, set_as_tex), status == 0 ? "ok    " : "FAILED",
              compile_s, pages, ignored ? 0.0 : pdf_bytes / 1024.0);
  std::filesystem::remove_all(dir, ignored);
}

std::vector<std::string> copies(std::string_view formula, std::size_t n, std::size_t per_paragraph) {
  std::vector<std::string> paragraphs;
  std::string paragraph;
  for (std::size_t k = 0; k < n; ++k) {
    paragraph += formula;
    paragraph += ' ';
    if ((k + 1) % per_paragraph == 0) paragraphs.push_back(std::move(paragraph)), paragraph.clear();
  }
  if (!paragraph.empty()) paragraphs.push_back(paragraph);
  return paragraphs;
}

}  // namespace

int main() {
  if (std::system("command -v pdflatex >/dev/null 2>&1") != 0) {
    std::printf("pdflatex: not installed (scripts/deps installs TeX Live)\n");
    return 0;
  }
  run_case("83,328 $\\rule{1000pt}{1000pt}$", copies("$\\rule{1000pt}{1000pt}$", 83'328, 100), "$\\rule{1000pt}");
  run_case("83,328 $\\hspace{1000pt}$", copies("$\\hspace{1000pt}$", 83'328, 100), "$\\hspace{1000pt}$");
  run_case("83,328 $$x\\\\[1000pt]y$$", copies("$$x \\\\[1000pt] y$$", 83'328, 100), "\\\\[1000pt]");
  std::vector<std::string> chemistry;
  for (int k = 0; k < 1200; ++k) chemistry.push_back("Step " + std::to_string(k) + ": \\ce{H2O} and $\\ce{H2O}$.");
  run_case("1,200 \\ce{H2O} twice", chemistry, "\\ce{H2O}");
  run_case("60 $\\rule{1000pt}{1000pt}$ alone", copies("$\\rule{1000pt}{1000pt}$", 60, 1), "$\\rule{1000pt}");
  // What the same text costs as code, typewriter type as the source past the budget is set.
  run_case("83,328 `$\\rule{1000pt}{1000pt}$`", copies("`$\\rule{1000pt}{1000pt}$`", 83'328, 100), "$\\rule{1000pt}");
  return 0;
}
