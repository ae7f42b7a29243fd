// Both session exports of a 2,000-message session (headings, lists, tables, quotes, math,
// chemistry, code, links, a highlight on every tenth reply) beside pandoc (Debian's, from
// scripts/deps) converting the same Markdown to LaTeX in the same run: best of 5, and the ratio
// (goal: 20 times pandoc). Then the pathological inputs: one 1 MB message of unclosed "[", "$",
// "*" and "`" (goal: under 50 ms, and linear: the half-size message takes about half as long)
// and 100,000 nested ">" (goal: the same bound).
#include "notebook/session_export.h"
#include "store/session/record_json.h"

#include "timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <string>

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;
using tools::citation::CitationStyle;

// The index runs through the heading, quantity, link, subscript and code block, so no two replies
// are identical. The phrase "The rate is" is also the quote that session_json puts in its
// highlights: reword it here and those highlights no longer quote their message.
std::string reply_text(int i) {
  return "## Step " + std::to_string(i) + "\n\nThe rate is $k[A]^2$ with \\ce{2H2 + O2 -> 2H2O} and \\SI{" +
         std::to_string(i) + "}{\\kilo\\joule\\per\\mole}; see [the notes](https://example.org/n/" + std::to_string(i) +
         ") and **bold _nested_ text** with `code`.\n\n- first item\n  - nested item with $x_" + std::to_string(i) +
         "$\n- second item\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> A quoted *line*.\n\n$$\n\\frac{a}{b} = c\n$$\n\n"
         "```\nprint(" + std::to_string(i) + ")\n```\n\nA closing sentence with 50% & more.";
}

// Even indices become user questions and odd ones assistant replies, so 2000 messages hold 1000
// replies. The "m" ids tie each annotation to its message.
std::string session_json(int messages) {
  Json list = Json::array();
  Json annotations = Json::array();
  for (int i = 0; i < messages; ++i) {
    const std::string id = "m" + std::to_string(i);
    if (i % 2 == 0) {
      list.push_back(Json{{"role", "user"}, {"id", id}, {"content", "Question " + std::to_string(i) + " about *rates*?"}});
      continue;
    }
    list.push_back(Json{{"role", "assistant"}, {"id", id}, {"content", Json::array({Json{{"type", "text"}, {"text", reply_text(i)}}})}});
    // Only odd indices get this far, so 1, 21, 41 and so on match: every tenth reply, or 100
    // highlights in 2000 messages.
    if (i % 20 == 1) {
      // Prefix and suffix are empty and both offsets are 0, so the quote alone describes the
      // highlighted passage.
      annotations.push_back(Json{{"id", "h" + id}, {"kind", "highlight"}, {"color", "key"},
                                 {"anchor", Json{{"messageId", id}, {"quote", "The rate is"}, {"prefix", ""}, {"suffix", ""},
                                                 {"start", 0}, {"end", 0}}},
                                 {"note", "n"}, {"createdAt", "2026-01-01T00:00:00.000Z"}});
    }
  }
  return Json{{"id", "bench"}, {"title", "Bench"}, {"messages", list}, {"annotations", annotations}}.dump();
}

// Exits on a parse failure, so no timing is ever printed for a broken fixture. Callers parse
// before they start a clock, which keeps this cost out of the results.
store::session::SessionRecord record_of(const std::string& json) {
  auto record = store::session::parse_session_record(json);
  if (!record) {
    std::fprintf(stderr, "fixture did not parse\n");
    std::exit(1);
  }
  // Dereferencing gives an lvalue, so without the move the whole record would be copied.
  return std::move(*record);
}

using bench::best_of;

std::string one_message_json(const std::string& text) {
  return Json{{"id", "p"}, {"title", "P"},
              {"messages", Json::array({Json{{"role", "assistant"}, {"id", "a"},
                                             {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}})}}
      .dump();
}

// The half-size run shows how the LaTeX export grows: if the full text takes 40 ms, linear work
// takes about 20 ms on the half and quadratic work about 10 ms.
void pathological(const char* name, const std::string& text, const std::string& half) {
  const auto full_record = record_of(one_message_json(text));
  const auto half_record = record_of(one_message_json(half));
  // Adding up the output sizes gives every export a used result; the printf below reads the sum
  // but prints an empty string either way.
  std::size_t sink = 0;
  const double md = best_of(3, [&] { sink += notebook::export_session_markdown(full_record, CitationStyle::apa).size(); });
  const double tex = best_of(3, [&] { sink += notebook::export_session_latex(full_record, CitationStyle::apa).document.size(); });
  const double tex_half = best_of(3, [&] { sink += notebook::export_session_latex(half_record, CitationStyle::apa).document.size(); });
  std::printf("%-28s %.1f KB: Markdown %.1f ms, LaTeX %.1f ms (half the size: %.1f ms) (goal < 50 ms)%s\n", name,
              text.size() / 1024.0, md * 1e3, tex * 1e3, tex_half * 1e3, sink == 0 ? "" : "");
}

}  // namespace

int main() {
  const auto record = record_of(session_json(2000));
  std::string markdown_source;
  // Takes the same odd indices as session_json's replies. The blank line keeps the next "##" from
  // running into the closing sentence before it.
  for (int i = 1; i < 2000; i += 2) markdown_source += reply_text(i) + "\n\n";

  std::size_t md_bytes = 0, tex_bytes = 0;
  const double md = best_of(5, [&] { md_bytes = notebook::export_session_markdown(record, CitationStyle::apa).size(); });
  const double tex = best_of(5, [&] { tex_bytes = notebook::export_session_latex(record, CitationStyle::apa).document.size(); });
  std::printf("session export:  2000 messages, Markdown %.1f KB in %.1f ms, LaTeX %.1f KB in %.1f ms\n", md_bytes / 1024.0,
              md * 1e3, tex_bytes / 1024.0, tex * 1e3);

  const auto dir = std::filesystem::temp_directory_path() / ("corvanel-export-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // pandoc opens it.
  std::ofstream(dir / "session.md", std::ios::binary) << markdown_source;
  const std::string command = "pandoc -f markdown -t latex -o '" + (dir / "session.tex").string() + "' '" +
                              (dir / "session.md").string() + "' 2>/dev/null";
  // Checked first, because a missing pandoc would fail at once and be timed as a very fast run.
  const bool have_pandoc = std::system("command -v pandoc >/dev/null 2>&1") == 0;
  if (have_pandoc) {
    // This time includes starting a shell and pandoc and the file reads and writes, while the
    // exports above run inside this process.
    const double pandoc = best_of(5, [&] { (void)std::system(command.c_str()); });
    std::printf("pandoc to LaTeX: the same %.1f KB of Markdown in %.1f ms\n", markdown_source.size() / 1024.0, pandoc * 1e3);
    std::printf("ratio:           Markdown %.1fx, LaTeX %.1fx faster than pandoc (goal 20x)\n", pandoc / md, pandoc / tex);
  } else {
    std::printf("pandoc:          not run (scripts/deps installs it)\n");
  }
  std::filesystem::remove_all(dir);

  std::string unclosed, unclosed_half;
  while (unclosed.size() < (1u << 20)) unclosed += "[$*`a ";
  // The unit is 6 bytes, so the loop stops at 1,048,578 bytes and the half is 524,289, cut in the
  // middle of a unit.
  unclosed_half = unclosed.substr(0, unclosed.size() / 2);
  pathological("unclosed \"[\", \"$\", \"*\", \"`\":", unclosed, unclosed_half);
  pathological("100,000 nested \">\":", std::string(100000, '>') + " x", std::string(50000, '>') + " x");
  return 0;
}
