// The LaTeX export of the heaviest highlighted chats, compiled by pdfLaTeX: one 120 KB reply
// under 31 highlights, and eight such replies under 248, each beside the same chat without
// highlights; replies of carets, each "^" in typewriter type (60,000 in runs, and one
// unbroken run of 20,000), highlighted whole in pieces of 3,900 as the annotation route takes
// them; one 100 KB paragraph of "x ~y ~z " so highlighted, beside it without highlights; one
// 100 KB paragraph of code spans, without highlights; and a 100 KB table whose note column
// wraps, highlighted whole. Reports the wall-clock seconds of one pdfLaTeX run of each export
// (goal: near the document budget's 6 s, however much is highlighted) and how many highlights soul typesets.
#include "notebook/session_export.h"
#include "store/session/record_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace corvanel;
using Json = nlohmann::json;

// About 120 KB of tutor prose: names, products, formulas, chemistry, links and code.
std::string long_reply(int n) {
  std::string text;
  for (int k = 0; text.size() < 120'000; ++k) {
    text += "Paragraph " + std::to_string(n) + "." + std::to_string(k) +
            ": the variable my_value holds $x_1 + \\frac{a}{b}$ and 2 * 18 g of water in crystals; see "
            "[the law](https://en.wikipedia.org/wiki/Second_law_of_thermodynamics) and `math_log(x)` for "
            "$\\Delta S = S_2 - S_1$, which grows in every closed system as the entropy of the whole rises again.\n\n";
  }
  return text;
}

// A table of about `bytes`: a short name column and a note column that wraps.
std::string tall_table(std::size_t bytes) {
  std::string table = "| Term | Note |\n|---|---|\n";
  for (int row = 1; table.size() < bytes; ++row) {
    table += "| Term " + std::to_string(row) + " | The note on row " + std::to_string(row) +
             " says what the term means and where the course uses it, long enough to wrap in its column |\n";
  }
  return table;
}

std::string session_json(int replies, int highlights_each) {
  Json messages = Json::array({Json{{"role", "user"}, {"id", "u"}, {"content", "Explain entropy."}}});
  Json annotations = Json::array();
  for (int r = 0; r < replies; ++r) {
    const std::string id = "a" + std::to_string(r);
    const std::string text = long_reply(r);
    messages.push_back(Json{{"role", "assistant"}, {"id", id}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}});
    const std::size_t share = text.size() / static_cast<std::size_t>(std::max(1, highlights_each));
    for (int h = 0; h < highlights_each; ++h) {
      const std::size_t start = static_cast<std::size_t>(h) * share;
      const std::size_t end = start + share - share / 10;
      annotations.push_back(Json{{"id", id + "h" + std::to_string(h)}, {"kind", "highlight"}, {"color", "key"},
                                 {"anchor", Json{{"messageId", id}, {"quote", text.substr(start, end - start)}, {"prefix", ""},
                                                 {"suffix", ""}, {"start", start}, {"end", end}}},
                                 {"createdAt", "2026-01-01T00:00:00.000Z"}});
    }
  }
  return Json{{"id", "s"}, {"title", "Heavy"}, {"messages", messages}, {"annotations", annotations}}.dump();
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One reply of `text`, highlighted whole in pieces of `piece` bytes, each given by its offsets
// (none when 0).
std::string highlighted_in_pieces_json(const std::string& text, std::size_t piece) {
  Json messages = Json::array({Json{{"role", "assistant"}, {"id", "a"}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}});
  Json annotations = Json::array();
  for (std::size_t at = 0; piece > 0 && at < text.size(); at += piece) {
    const std::size_t end = std::min(text.size(), at + piece);
    annotations.push_back(Json{{"id", "h" + std::to_string(at)}, {"kind", "highlight"}, {"color", "key"},
                               {"anchor", Json{{"messageId", "a"}, {"quote", text.substr(at, end - at)}, {"prefix", ""},
                                               {"suffix", ""}, {"start", at}, {"end", end}}},
                               {"createdAt", "2026-01-01T00:00:00.000Z"}});
  }
  return Json{{"id", "s"}, {"title", "Carets"}, {"messages", messages}, {"annotations", annotations}}.dump();
}

void measure_json(const char* what, const std::string& json) {
  const auto record = store::session::parse_session_record(json);
  if (!record) {
    std::printf("%s: the session does not parse\n", what);
    return;
  }
  const std::string document = notebook::export_session_latex(*record, tools::citation::CitationStyle::apa).document;
  char folder[] = "/tmp/corvanel-latex-highlight-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  std::ofstream(std::filesystem::path(folder) / "chat.tex", std::ios::binary) << document;
  const std::string command = std::string("cd '") + folder +
                              "' && pdflatex -no-shell-escape -halt-on-error -interaction=nonstopmode chat.tex > chat.log.txt 2>&1 < /dev/null";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-44s %8.2f s  %s  %zu KB of LaTeX, %zu runs in \\hl\n", what, seconds, status == 0 ? "compiles" : "FAILS",
              document.size() / 1024, count_of(document, "\\hl{"));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void measure(const char* what, int replies, int highlights_each) { measure_json(what, session_json(replies, highlights_each)); }

}  // namespace

int main() {
  measure("one 120 KB reply, no highlight", 1, 0);
  measure("one 120 KB reply under 31 highlights", 1, 31);
  measure("eight 120 KB replies, no highlight", 8, 0);
  measure("eight 120 KB replies under 248 highlights", 8, 31);
  std::string runs;
  for (int k = 0; runs.size() < 60'000; ++k) runs += std::string(40 + k % 23, '^') + " ";
  measure_json("60,000 carets in runs, highlighted whole", highlighted_in_pieces_json("Carets " + runs + "Finis.", 3900));
  measure_json("one run of 20,000 carets, highlighted whole",
               highlighted_in_pieces_json("Carets " + std::string(20'000, '^') + " Finis.", 3900));
  std::string tildes;
  while (tildes.size() < 100'000) tildes += "x ~y ~z ";
  measure_json("one 100 KB paragraph of tildes, no highlight", highlighted_in_pieces_json(tildes, 0));
  measure_json("one 100 KB paragraph of tildes, in 26 pieces", highlighted_in_pieces_json(tildes, 3900));
  std::string codes;
  while (codes.size() < 100'000) codes += "x `a^b` ";
  measure_json("one 100 KB paragraph of code spans", highlighted_in_pieces_json(codes, 0));
  measure_json("one 100 KB table, no highlight", highlighted_in_pieces_json(tall_table(100'000), 0));
  measure_json("one 100 KB table, highlighted whole", highlighted_in_pieces_json(tall_table(100'000), 100'000));
  return 0;
}
