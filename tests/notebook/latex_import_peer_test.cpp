// The LaTeX import beside pandoc: for each construct both read, the Markdown the import writes,
// rendered by cmark-gfm (with its table extension), reads as the same text as pandoc's HTML of
// the LaTeX. The rows where the two differ on purpose say which rule the import keeps.
#include "notebook/latex/import.h"
#include "support/files.h"
#include "support/patterns.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanel::notebook::latex {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::write_file;

// Runs the lookup in a shell and takes exit status 0 as found. The name goes into the command
// unquoted, so pass plain program names only.
bool have_tool(const std::string& name) { return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0; }

// The words of an HTML page: tags dropped (both programs end block elements with a line feed),
// the common entities decoded, white space collapsed.
std::string html_text(const std::string& html) {
  // Tags must go before entities are decoded: a literal "&lt;b&gt;" in the text would otherwise
  // become "<b>" and be dropped as a tag.
  std::string text = corvanel::testing::replace_all(html, "<[^>]*>", "");
  // "&amp;" comes last so that each entity is decoded once: "&amp;lt;" ends as "&lt;", not "<".
  for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    // Resuming at `at + 1` steps over the character just written, so the "&" from "&amp;amp;" is
    // not joined with the following "amp;" and decoded again.
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, entity.size(), character);
    }
  }
  text = corvanel::testing::replace_all(text, "\\s+", " ");
  const auto first = text.find_first_not_of(' ');
  // A page with no words gives an empty string; without this return, substr would throw on npos.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Standard error lands in the same file as the page, so a failure message shows what the tool
// printed, but a warning from a successful run counts as text too. A non-zero exit is recorded and
// the text is still returned, so the remaining rows run.
std::string run_to_text(const std::string& command, const fs::path& output) {
  EXPECT_EQ(std::system((command + " > '" + output.string() + "' 2>&1").c_str()), 0) << command << "\n" << read_file(output);
  return html_text(read_file(output));
}

struct PeerRow {
  const char* construct;
  std::string latex;
  bool same;  // false: the import keeps its own rule, named in `construct`
};

TEST(LatexImportPeer, ReadsLikePandoc) {
  // A missing tool fails the test instead of skipping it, so the comparison cannot silently stop
  // running.
  if (!have_tool("pandoc") || !have_tool("cmark-gfm")) GTEST_FAIL() << "pandoc and cmark-gfm are installed by scripts/deps";
  const std::vector<PeerRow> rows = {
      {"paragraph lines", "Plain words across\nlines.\n\nA second paragraph.", true},
      {"section and text", "\\section{Intro} Some text.", true},
      {"emphasis", "\\emph{a} and \\textbf{b} and \\textit{c}", true},
      {"dashes", "a --- b -- c", true},
      {"quotes", "``quoted''", true},
      {"itemize", "\\begin{itemize}\\item one \\item two\\end{itemize}", true},
      {"enumerate", "\\begin{enumerate}\\item one \\item two\\end{enumerate}", true},
      {"nested list", "\\begin{itemize}\\item a \\begin{itemize}\\item b\\end{itemize}\\end{itemize}", true},
      {"tabular", "\\begin{tabular}{ll} a & b \\\\ \\hline c & d \\end{tabular}", true},
      {"link", "\\href{https://x.org}{site}", true},
      {"url", "\\url{https://x.org}", true},
      {"inline code", "\\texttt{code}", true},
      {"quote", "\\begin{quote}wise words\\end{quote}", true},
      {"verbatim", "\\begin{verbatim}\nx  y\n\\end{verbatim}", true},
      {"escaped specials", "50\\% off \\& more \\#1", true},
      {"superscript text", "x\\textsuperscript{2}", true},
      {"comments", "a % gone\nb", true},
      {"symbols", "\\S{}3 \\ldots{} \\copyright", true},
      {"unknown environment keeps its text", "\\begin{center}centred\\end{center}", true},
      {"description", "\\begin{description}\\item[Term] text\\end{description}", true},
      {"accents are a letter and a combining mark (pandoc composes them)", "caf\\'e na\\\"ive", false},
      {"the space after a control word is kept (TeX skips it)", "\\S 3", false},
      {"math stays TeX between dollars", "$a+b$", false},
      {"footnotes are written in place, in parentheses", "a\\footnote{note}", false},
      {"citations are their keys in brackets", "\\cite{k1,k2}", false},
      {"theorems open with a bold label", "\\begin{theorem}x\\end{theorem}", false},
  };
  corvanel::testing::TempDir dir;
  // Sources are numbered per row, while ours.html and theirs.html are overwritten each time; that
  // works because run_to_text reads its output before returning.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PeerRow& row = rows[i];
    const fs::path tex = dir / ("row" + std::to_string(i) + ".tex");
    const fs::path md = dir / ("row" + std::to_string(i) + ".md");
    write_file(tex, row.latex);
    write_file(md, latex_to_markdown(tex.filename().string(), row.latex, {}));
    // The table extension is needed for the tabular row: without it the pipes and dashes would
    // stay in the text and differ from pandoc's cells.
    const std::string ours = run_to_text("cmark-gfm --unsafe -e table '" + md.string() + "'", dir / "ours.html");
    const std::string theirs = run_to_text("pandoc -f latex -t html '" + tex.string() + "'", dir / "theirs.html");
    if (row.same) {
      // Only visible words are compared. Attributes vanish with their tags, so the "link" row
      // checks "site" and not its address.
      EXPECT_EQ(ours, theirs) << row.construct << "\n" << read_file(md);
    } else {
      // A listed difference that disappears fails here, so the row has to be moved to `true` when
      // the import or pandoc changes.
      EXPECT_NE(ours, theirs) << row.construct << ": the rows that differ are listed as such";
    }
  }
}

}  // namespace
}  // namespace corvanel::notebook::latex
