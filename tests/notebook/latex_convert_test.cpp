// The LaTeX import as a whole: documents to Markdown, one row per construct.
#include "notebook/latex/import.h"
#include "notebook/latex/import_steps.h"
#include "notebook/latex/markdown_builder.h"

#include "base/async/cancel.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace corvanel::notebook::latex {
namespace {

// Checks the LaTeX import by exact comparison: documents go in as strings and the Markdown must
// match to the last character. The table tests send each Row's latex through document(), which
// converts it with no other sources, and print what when a row differs. The include tests pass
// lists of sources instead, either to the whole import or to expand_latex_inputs with a stack and
// byte budget that the test owns and can inspect afterwards. The cancellation tests hand in a
// signal, and one of them installs a hook that must be removed again before the test ends. The
// last tests call the Markdown builder and its helpers directly.
struct Row {
  const char* what;
  std::string latex;
  // Holds the closing newline too: an empty document, or a list without items, still expects "\n".
  std::string markdown;
};

const std::filesystem::path kNotesImportDir = std::filesystem::path(CORVANEL_EXPORT_GOLDEN_DIR) / "notes_import";

TEST(LatexToMarkdown, GoldenNotesWithAnIncludedChapter) {
  // The names are paths within the import, written with forward slashes as an \input would write
  // them, while the contents come from the golden directory on disk.
  const std::vector<LatexSource> sources = {
      {"notes.tex", corvanel::testing::read_file(kNotesImportDir / "notes.tex")},
      {"chapters/pumps.tex", corvanel::testing::read_file(kNotesImportDir / "chapters" / "pumps.tex")},
  };
  // Results come back in the order of the sources, so entry 0 is notes.tex with its chapter taken
  // in. The chapter's own conversion is a separate entry and is not compared here.
  const std::string markdown = import_latex_sources(sources).at(0).text;
  EXPECT_EQ(markdown, corvanel::testing::golden_file(markdown, kNotesImportDir / "notes.md"));
}

// With an empty source list no \input can resolve, so the tables below test conversion alone. Each
// call also starts with a fresh include budget, so rows do not affect one another.
std::string document(std::string_view latex) { return latex_to_markdown("main.tex", latex, {}); }

// Heading levels are relative to what the document holds. A title takes "#" and pushes \section to
// "##" and \subsection to "###". Without a title the highest heading present becomes "#", so
// \subsection with \subsubsection gives "#" and "##". Text before \begin{document} and after
// \end{document} is left out, but a text without that environment is all body.
TEST(LatexToMarkdown, DocumentStructure) {
  const std::vector<Row> rows = {
      {"no document environment: all body, title dropped", "\\title{T}Hello\n\nWorld", "Hello\n\nWorld\n"},
      {"title from the preamble, headings one deeper",
       "\\title[Short]{Long \\emph{title}}\\begin{document}\\section{A}\\subsection{B}\\end{document}tail",
       "# Long *title*\n\n## A\n\n### B\n"},
      {"\\titleformat is not a title", "\\titleformat{x}\\title{Real}\\begin{document}x\\end{document}", "# Real\n\nx\n"},
      {"subsection is the top level", "\\subsection{A}\\subsubsection*{B}", "# A\n\n## B\n"},
      {"no sections: section is level 2", "\\begin{document}\\section{S}\\end{document}", "# S\n"},
      {"a heading without its group writes nothing", "\\section text", "text\n"},
      {"empty document", "", "\n"},
      {"CRLF line endings", "a\r\nb\r\n\r\nc\rd", "a b\n\nc d\n"},
  };
  // EXPECT_EQ does not leave the loop on a mismatch, so one run reports every differing row by its
  // description.
  for (const Row& row : rows) EXPECT_EQ(document(row.latex), row.markdown) << row.what;
}

// A comment takes its line end and the next line's indentation with it, which is why "a%\n  b"
// gives "ab" and not "a b". Comments must be removed without touching \verb and verbatim, where
// the percent sign is text. After \end{comment} the rest of that line goes as well.
TEST(LatexToMarkdown, Comments) {
  const std::vector<Row> rows = {
      {"a comment joins the next line", "a%\n  b", "ab\n"},
      {"escaped percent", "50\\% off", "50% off\n"},
      {"verb keeps its percent", "\\verb|%| x % gone", "`%` x\n"},
      {"comment environment at line start",
       "a\n\\begin{comment}\nhidden % x\n\\end{comment} also gone\nb", "a b\n"},
      {"verbatim keeps percent", "\\begin{verbatim}\n50% kept\n\\end{verbatim}", "```\n50% kept\n```\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(document(row.latex), row.markdown) << row.what;
}

// Math environments take three routes: equation loses its wrapper, align* is kept whole inside the
// dollars, and flalign and eqnarray are rewritten as aligned and as an array with columns rcl.
// Verbatim text holding three backticks would close a backtick fence early, so it gets a fence of
// four tildes. An environment that is never closed runs to the end of the text, so nothing after
// it is lost.
TEST(LatexToMarkdown, Environments) {
  const std::vector<Row> rows = {
      {"equation loses its label", "\\begin{equation}x\\label{eq:1}\\end{equation}", "$$\nx\n$$\n"},
      {"align is kept inside display math", "\\begin{align*}a&=b\\end{align*}", "$$\n\\begin{align*}a&=b\\end{align*}\n$$\n"},
      {"flalign becomes aligned", "\\begin{flalign}a\\end{flalign}", "$$\n\\begin{aligned}a\\end{aligned}\n$$\n"},
      {"eqnarray becomes an array", "\\begin{eqnarray}a&=&b\\end{eqnarray}", "$$\n\\begin{array}{rcl}a&=&b\\end{array}\n$$\n"},
      {"inline math environment", "x \\begin{math}y\\end{math} z", "x $y$ z\n"},
      {"backticks in verbatim get a tilde fence", "\\begin{verbatim}\na ``` b\n\\end{verbatim}", "~~~~\na ``` b\n~~~~\n"},
      {"minted drops options and language", "\\begin{minted}[x]{python}\nprint(1)\n\\end{minted}", "```\nprint(1)\n```\n"},
      // alltt: commands work, "%" is typed; a typed group's braces are "\{" and "\}".
      {"alltt is fenced code", "\\begin{alltt}\n50% \\textbf{x} \\{y\\} a\\textbackslash{}b ~\n  z\n\\end{alltt}",
       "```\n50% x {y} a\\b ~\n  z\n```\n"},
      {"nested lists end at the right end",
       "\\begin{itemize}\\item a \\begin{itemize}\\item b\\end{itemize}\\item c\\end{itemize}after",
       "- a\n  - b\n- c\n\nafter\n"},
      {"an environment without end takes the rest", "\\begin{center}x\n\ny", "x\n\ny\n"},
      {"theorem with a note", "\\begin{theorem}[Main result] Every $x$.\\end{theorem}",
       "**Theorem (Main result).** Every $x$.\n"},
      {"proof without a note", "\\begin{proof}Trivial.\\end{proof}", "**Proof.** Trivial.\n"},
      {"pictures and title pages vanish", "a\\begin{tikzpicture}\\draw x;\\end{tikzpicture}\\begin{titlepage}T\\end{titlepage}b",
       "ab\n"},
      {"block quote of two paragraphs", "\\begin{quote}one\n\ntwo\\end{quote}", "> one\n>\n> two\n"},
      {"references", "\\begin{thebibliography}{9}\\bibitem{k} A. Book.\\bibitem[x]{l} B.\\end{thebibliography}",
       "## References\n\n- A. Book.\n\n- B.\n"},
      {"a caption is its own block", "\\begin{figure}[h]\\centering\\includegraphics{x.png}\\caption{A cell}\\end{figure}",
       "*A cell*\n"},
      {"a double star is generic", "\\begin{equation**}x\\end{equation**}", "x\n"},
      {"begin without a name disappears", "a \\begin b", "a b\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(document(row.latex), row.markdown) << row.what;
}

// A code span needs a delimiter that does not occur inside it as a run of the same length. "a``b"
// fits between single backticks, "a`b" needs double ones, and a lone backtick also needs a space
// on either side. The dollar of \$3 stays escaped in the Markdown so that it cannot open a
// formula.
TEST(LatexToMarkdown, InlineTextAndMacros) {
  // An accent becomes the base letter followed by a combining mark, so \'e expects e and U+0301,
  // not the single character. \ensuremath{\alpha} turns into plain text because one symbol stands
  // for it, while x^2 has to stay math. An unknown command loses its name but keeps the text of
  // each group, hence "2cTotal" from \multicolumn.
  const std::vector<Row> rows = {
      {"typewriter text as typed", "\\texttt{a~b \\textquotesingle{}c\\textquotesingle{} d-{}-e \\ensuremath{<}}", "`a b 'c' d--e <`\n"},
      {"empty code is nothing", "a \\texttt{} b", "a b\n"},
      {"the export's code points", "\\cvtt{U+1F600} and \\cvtt{U+FDD0}", "\U0001F600 and `U+FDD0`\n"},
      {"a code span keeps its spaces", "\\texttt{x  y}   and   z", "`x  y` and z\n"},
      {"code with a backtick run", "\\texttt{a\\textasciigrave{}\\textasciigrave{}b} \\texttt{\\textasciigrave{}}", "`a``b` `` ` ``\n"},
      {"a symbol set as math in text", "so \\ensuremath{\\alpha} and \\ensuremath{x^2}", "so \u03b1 and $x^2$\n"},
      {"highlighted text without its colour", "{\\sethlcolor{cvhlkey}\\hl{key idea}} here", "key idea here\n"},
      {"an address without its escapes", "\\url{https://e.org/a\\#b\\%20c} \\href{https://e.org/x\\_y}{t}",
       "<https://e.org/a#b%20c> [t](https://e.org/x_y)\n"},
      {"ligatures", "a---b -- c ``q''", "a—b – c “q”\n"},
      {"tie and stray ampersand", "x~y & z", "x y z\n"},
      {"inline math", "$a$ and $x\\label{e}$ and \\(b\\)", "$a$ and $x$ and $b$\n"},
      {"escaped dollar does not close", "$a\\$b$ c", "$a\\$b$ c\n"},
      {"display math", "\\[a\\] $$b$$", "$$\na\n$$\n\n$$\nb\n$$\n"},
      {"specials", "5\\% and \\$3 \\_", "5% and \\$3 \\_\n"},
      {"accents", "\\'e \\'{e} \\'{{e}} \\'{} \\\"{\\i}", "e\u0301 e\u0301 e\u0301 \\i\n"},
      {"emphasis", "\\emph{}x \\textbf{a \\emph{b}}", "x **a *b***\n"},
      {"inline code", "\\texttt{a\\_b} \\texttt{a`b} \\verb+x\\y+", "`a_b` ``a`b`` `x\\y`\n"},
      {"links", "\\href{ docs/a b.pdf }{site} \\url{ http://x }", "[site](docs/a%20b.pdf) <http://x>\n"},
      {"citations and references", "\\cite[p.~4]{k1, ,k2} \\cite{} \\ref{ x } \\eqref{e}", "[k1, k2] [] x (e)\n"},
      {"footnote", "a\\footnote{See \\ref{x}.}", "a (See x.)\n"},
      {"definitions disappear", "\\newcommand{\\R}{\\mathbb{R}}\\vspace*{1em}\\centering kept", "kept\n"},
      {"renewcommand with an argument count", "\\renewcommand{\\x}[1]{#1}after", "after\n"},
      {"symbols", "\\LaTeX{} is \\LaTeXe, \\textbackslash \\S\\ss", "LaTeX is LaTeX2e, \\\\ §ß\n"},
      {"line break with spacing", "a\\\\[2pt]b", "a b\n"},
      {"units stay TeX", "\\SI[per-mode=symbol]{3}{\\metre} \\ce{H2O}", "$\\SI[per-mode=symbol]{3}{\\metre}$ $\\ce{H2O}$\n"},
      {"unknown commands keep their groups", "\\textsuperscript{2} \\multicolumn{2}{c}{Total} \\em x", "2 2cTotal x\n"},
      {"colour", "\\textcolor{red}{warm}", "warm\n"},
      {"starred section", "\\section*{Intro}", "# Intro\n"},
      {"backslash at the end", "a\\", "a\n"},
      {"paragraph command", "a\\par b", "a\n\nb\n"},
      {"stray item", "a \\item b", "a\n\nb\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(document(row.latex), row.markdown) << row.what;
}

// Seventy groups are more than the import will parse as a tree. Past that depth the backslash and
// the braces go and the words stay, so \textbf{x} comes out as "textbf x" rather than in bold, and
// no text is dropped.
TEST(LatexToMarkdown, DeepNestingIsFlattened) {
  const std::string deep = std::string(70, '{') + "\\textbf{x}" + std::string(70, '}');
  EXPECT_EQ(document(deep), "textbf x\n");
}

// The width of a table comes from its longest row, not from the column spec: two cells above three
// give three columns with the first row padded, and the spec {l} still yields three cells. The
// first row becomes the header. Pipes in a cell are escaped, and an ampersand inside a formula or
// written \& does not split the cell.
TEST(LatexToMarkdown, ListsAndTables) {
  const std::vector<Row> rows = {
      {"two items", "\\begin{itemize}\\item a \\item b\\end{itemize}", "- a\n- b\n"},
      {"labelled items", "\\begin{description}\\item[Term] text\\item[] bare\\end{description}",
       "- **Term** text\n- bare\n"},
      {"second paragraph of an item", "\\begin{itemize}\\item one\n\ntwo\\end{itemize}", "- one\n\n  two\n"},
      {"itemsep is no item", "\\begin{itemize}\\itemsep0pt\\item a\\end{itemize}", "- a\n"},
      {"empty item", "\\begin{enumerate}\\item\\end{enumerate}", "1.\n"},
      {"table with rules", "\\begin{tabular}{|l|c|}a & b \\\\ \\hline c & d \\\\\\end{tabular}",
       "| a | b |\n| --- | --- |\n| c | d |\n"},
      {"short rows are padded", "\\begin{tabular}{ll}a & b \\\\ c & d & e\\end{tabular}",
       "| a | b |  |\n| --- | --- | --- |\n| c | d | e |\n"},
      {"cells escape pipes, keep math", "\\begin{tabular}{l}x|y & $a & b$ & \\& \\end{tabular}",
       "| x\\|y | $a & b$ | & |\n| --- | --- | --- |\n"},
      {"cmidrule rows vanish", "\\begin{tabularx}{\\linewidth}{XX}a & b\\\\\\cmidrule(lr){1-2}\\\\ c & d\\end{tabularx}",
       "| a | b |\n| --- | --- |\n| c | d |\n"},
      {"a list without items is nothing", "\\begin{itemize} x \\end{itemize}", "\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(document(row.latex), row.markdown) << row.what;
  // The \end is left off here because the string is used twice below, each time with it appended.
  std::string ten = "\\begin{enumerate}";
  for (int i = 0; i < 10; ++i) ten += "\\item x\n\ny";
  // A further paragraph of an item is indented by the width of its marker. "10. " is four
  // characters wide, so y needs four spaces; the three that suit "1. " would put it outside the
  // item.
  EXPECT_TRUE(document(ten + "\\end{enumerate}").ends_with("10. x\n\n    y\n")) << document(ten + "\\end{enumerate}");
}

// chap1 is found by file name in another directory and without its extension, and again by its
// full path without braces. main is already being expanded, \dir/x matches no source, and dup
// exists in two directories, so these three includes leave nothing rather than a guess. An
// included file brings in its body only, so its title is missing from the result.
TEST(ExpandLatexInputs, ResolvesAgainstTheImport) {
  const std::vector<LatexSource> sources = {
      {"main.tex", "A \\input{chap1} B \\input{main} C \\include{\\dir/x} D \\input{dup} E \\input chapters/chap1.tex"},
      {"chapters/chap1.tex", "\\title{Ignored}\\begin{document}one\\end{document}"},
      {"a/dup.tex", "x"},
      {"b/dup.tex", "y"},
  };
  EXPECT_EQ(latex_to_markdown("main.tex", sources[0].text, sources), "A one B C D E one\n");
  // Only harmless spelling is tidied: a leading "./" and a doubled slash.
  EXPECT_EQ(normalize_latex_path("./ch//a.tex"), "ch/a.tex");
  // A drive letter, a root, a blank name or any ".." gives nullopt. "a/../b" is refused too,
  // although it would stay inside the import, because ".." is rejected and not resolved.
  for (const char* bad : {"C:\\x.tex", "/x.tex", "../x.tex", "  ", "a/../b"}) EXPECT_EQ(normalize_latex_path(bad), std::nullopt) << bad;
}

TEST(ExpandLatexInputs, EightLevelsBelowTheDocument) {
  std::vector<LatexSource> sources;
  // Each file writes its number and includes the next. The list runs to f10, so f9 is there to be
  // found and the output ending at 8 shows the depth limit at work, not a missing file.
  for (int i = 0; i <= 10; ++i) sources.push_back({"f" + std::to_string(i) + ".tex", std::to_string(i) + " \\input{f" + std::to_string(i + 1) + "}"});
  EXPECT_EQ(latex_to_markdown("f0.tex", sources[0].text, sources), "0 1 2 3 4 5 6 7 8\n");
}

TEST(ExpandLatexInputs, RepeatedIncludesStopAtTheByteBudget) {
  // Ten includes per level, eight levels: 10^8 copies without a budget.
  const std::string chunk(4096, 'x');
  std::vector<LatexSource> sources;
  // f0 to f8 exist, and the includes of f9 in the last of them find nothing.
  for (int i = 0; i < 9; ++i) {
    std::string text = chunk;
    for (int k = 0; k < 10; ++k) text += " \\input{f" + std::to_string(i + 1) + "}";
    sources.push_back({"f" + std::to_string(i) + ".tex", text});
  }
  // The stack names the files being expanded. It has to start with the document itself, or the
  // document could include itself once before the cycle is noticed.
  std::vector<std::string> stack = {"f0.tex"};
  std::size_t budget = kLatexInputBudgetBytes;
  const std::string expanded = expand_latex_inputs(sources[0].text, sources, stack, budget);
  // The document's own text is not charged to the budget, so it is added to the bound. The extra
  // million leaves room for text the budget does not count.
  EXPECT_LE(expanded.size(), kLatexInputBudgetBytes + sources[0].text.size() + 1'000'000);
  EXPECT_GT(expanded.size(), kLatexInputBudgetBytes / 2);
  // A file here is 4,096 characters plus ten includes of 11, so 4,206 bytes. Less than about that
  // much left over means expansion went on until the next file no longer fitted, and did not stop
  // early.
  EXPECT_LT(budget, chunk.size() + 200);
}

TEST(ImportLatexSources, TheDocumentsOfAnImportShareOneIncludeBudget) {
  // Each document includes a file of a million bytes twelve times: together they may take in
  // sixteen copies, so the second gets four, not twelve.
  const std::string big = "BIGSTART " + std::string(1'000'000 - 9, 'w');
  std::string includer;
  for (int k = 0; k < 12; ++k) includer += "\\input{big}\n\n";
  // The "BIGSTART " at the head of big.tex is 9 characters, so the file is exactly 1,000,000 bytes
  // and the budget can be counted in whole copies.
  const std::vector<LatexSource> sources = {{"a.tex", includer}, {"b.tex", includer}, {"big.tex", big}};
  const auto converted = import_latex_sources(sources);
  const auto copies = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("BIGSTART"); at != std::string::npos; at = text.find("BIGSTART", at + 1)) ++n;
    return n;
  };
  // big.tex is a source like the others and gets its own result, hence three. ASSERT stops the
  // test here because the lines below index into the vector.
  ASSERT_EQ(converted.size(), 3u);
  EXPECT_EQ(copies(converted[0].text), 12u);
  EXPECT_EQ(copies(converted[1].text), 4u);
  // A document converted alone still has the whole budget.
  EXPECT_EQ(copies(latex_to_markdown("b.tex", includer, sources)), 12u);
}

// A file that is all preamble: macro definitions the import reads and never converts, and a
// short body.
std::string preamble_heavy(std::size_t bytes, std::string_view body) {
  std::string text;
  while (text.size() < bytes) text += "\\newcommand{\\macro}{\\mathbb{R}}\n";
  // The loop adds whole definitions of 32 bytes, so the preamble can run slightly past the size
  // asked for: 3,000 gives 94 of them, or 3,008 bytes, before the document environment is added.
  return text + "\\begin{document}" + std::string(body) + "\\end{document}";
}

// The search resumes one character after each hit, so overlapping matches would each count.
std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(ExpandLatexInputs, AFileIsChargedItsWholeTextWhenFirstReadAndItsBodyAfter) {
  // Ten files of 3,000 bytes of preamble each, one word of body: a budget of 10,000 bytes takes
  // in three of them, however short their bodies.
  std::vector<LatexSource> sources = {{"main.tex", ""}};
  for (int k = 0; k < 10; ++k) {
    sources[0].text += "\\input{f" + std::to_string(k) + "} ";
    sources.push_back({"f" + std::to_string(k) + ".tex", preamble_heavy(3'000, "WORD")});
  }
  std::vector<std::string> stack = {"main.tex"};
  // Each file is 3,008 bytes of preamble plus 34 for the environment and WORD, so 3,042. Three
  // cost 9,126 and leave 874, too little for a fourth.
  std::size_t budget = 10'000;
  EXPECT_EQ(occurrences(expand_latex_inputs(sources[0].text, sources, stack, budget), "WORD"), 3u);

  // One such file included a thousand times is read once: every include brings its body in.
  std::vector<LatexSource> repeated = {{"main.tex", ""}, {"big.tex", preamble_heavy(3'000, "WORD")}};
  for (int k = 0; k < 1'000; ++k) repeated[0].text += "\\input{big} ";
  // The stack and the budget are set afresh because the expansion above worked on both.
  stack = {"main.tex"};
  // The first include costs 3,042 bytes and the other 999 cost the four of WORD each, about 7,040
  // in all, which fits. Charged in full each time, the file would come in three times instead of a
  // thousand.
  budget = 10'000;
  EXPECT_EQ(occurrences(expand_latex_inputs(repeated[0].text, repeated, stack, budget), "WORD"), 1'000u);
}

TEST(ImportLatexSources, AThousandIncludesOfAPreambleOfAMegabyte) {
  // The upload of a notes import at its worst: every include named the whole file, so the
  // million bytes of preamble were read a thousand times over.
  std::vector<LatexSource> sources = {{"main.tex", "\\begin{document}"}, {"big.tex", preamble_heavy(1'000'000, "")}};
  for (int k = 0; k < 1'000; ++k) sources[0].text += "\\input{big}\n";
  sources[0].text += "END\\end{document}";
  const auto converted = import_latex_sources(sources);
  // The included bodies are empty, so a thousand includes leave only line ends, and those collapse
  // before END.
  EXPECT_EQ(converted.at(0).text, "END\n");
  EXPECT_EQ(converted.at(1).text, "\n");
}

// Documents whose conversion takes a while: paragraphs of commands, the last one marked.
std::vector<LatexSource> slow_documents(std::size_t count) {
  std::string body;
  while (body.size() < 4'000'000) body += "\\textbf{bold \\emph{and} more} $x^2$ -- \\cite{k}\n\n";
  std::vector<LatexSource> sources;
  // LAST follows a blank line and so forms the final paragraph: a conversion that ran to its end
  // finishes with "LAST\n".
  for (std::size_t k = 0; k < count; ++k) sources.push_back({"d" + std::to_string(k) + ".tex", body + "LAST"});
  return sources;
}

TEST(ImportLatexSources, ACancelledImportStopsAndLeavesTheRestAsItCame) {
  base::CancelSignal cancel;
  // Fired before the import begins, so not one document may be started.
  cancel.cancel();
  const std::vector<LatexSource> sources = {{"a.tex", "\\emph{x}"}, {"b.tex", "\\input{a} \\textbf{y}"}};
  const auto converted = import_latex_sources(sources, cancel);
  // A cancelled import still returns an entry for every source, in order. Their text is the raw
  // LaTeX, with \input not even expanded.
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(converted[0].text, "\\emph{x}");
  EXPECT_EQ(converted[1].text, "\\input{a} \\textbf{y}");
  // A signal that never fires changes nothing.
  EXPECT_EQ(import_latex_sources(sources, base::CancelSignal())[1].text, "*x* **y**\n");
}

TEST(ImportLatexSources, ASignalThatFiresDuringTheConversionStopsIt) {
  // Once the conversion has begun, another thread cancels it: the documents still ahead are
  // left as they came, and the one under way ends short of its end.
  const std::vector<LatexSource> sources = slow_documents(8);
  base::CancelSignal cancel;
  // set_value throws when called a second time, so this relies on the hook running once per
  // import.
  std::promise<void> started;
  detail::set_latex_import_hook_for_testing([&started] { started.set_value(); });
  // The future is moved into the thread, which waits until the conversion has begun. If the hook
  // were never called, the wait and the join below would not return.
  std::thread canceller([&cancel, begun = started.get_future()]() mutable {
    begun.wait();
    cancel.cancel();
  });
  const auto converted = import_latex_sources(sources, cancel);
  // The thread uses the local signal by reference, and destroying a std::thread that has not been
  // joined ends the program.
  canceller.join();
  // The hook refers to the local promise, so it must be cleared before this function returns or a
  // later import would call into a dead object.
  detail::set_latex_import_hook_for_testing({});
  ASSERT_EQ(converted.size(), sources.size());
  EXPECT_EQ(converted.back().text, sources.back().text);
  // Untouched sources end in "LAST" without a newline and the interrupted one stops earlier, so
  // only a completed conversion fails this. The four million bytes per document give the signal
  // time to arrive before the first one is done.
  for (const LatexSource& source : converted) EXPECT_FALSE(source.text.ends_with("LAST\n")) << source.name;
}

TEST(ImportLatexSources, OnlyTexSourcesChange) {
  const std::vector<LatexSource> sources = {{"a.md", "\\emph{x}  y"}, {"b.TEX", "\\emph{x}"}};
  const auto converted = import_latex_sources(sources);
  EXPECT_EQ(converted[0].text, "\\emph{x}  y");
  EXPECT_EQ(converted[1].name, "b.TEX");
  EXPECT_EQ(converted[1].text, "*x*\n");
}

TEST(CapitalizeFirst, FullMapping) {
  EXPECT_EQ(capitalize_first("theorem"), "Theorem");
  // The capital of ß is two letters, so the result can be longer than the input.
  EXPECT_EQ(capitalize_first("ßx"), "SSx");
  EXPECT_EQ(capitalize_first(""), "");
}

TEST(MarkdownBuilder, ParagraphsAndBlocks) {
  // Feeds the pieces to one builder in order, as a converter would. Leaving flush off shows what
  // is still held in pending and has not yet become a block.
  const auto blocks_of = [](std::initializer_list<std::string_view> texts, bool flush) {
    MarkdownBuilder b;
    for (const std::string_view text : texts) push_text_lines(b, text);
    if (flush) flush_paragraph(b);
    return std::pair{b.blocks, b.pending};
  };
  using Blocks = std::vector<std::string>;
  EXPECT_EQ(blocks_of({"alpha\nbeta"}, true).first, (Blocks{"alpha beta"}));
  EXPECT_EQ(blocks_of({"alpha\n\nbeta"}, false), (std::pair{Blocks{"alpha"}, std::string("beta")}));
  EXPECT_EQ(blocks_of({"alpha\n  \n\t\nbeta"}, false), (std::pair{Blocks{"alpha"}, std::string("beta")}));
  // Pieces join without a space between them, since a call may end in the middle of a word.
  EXPECT_EQ(blocks_of({"al", "pha"}, false).second, "alpha");
  EXPECT_EQ(blocks_of({"x", "\n\ny"}, false), (std::pair{Blocks{"x"}, std::string("y")}));
  // One line end becomes a space and the paragraph stays open, because the next piece may continue
  // it. Only a blank line, as in the next check, closes it.
  EXPECT_EQ(blocks_of({"a\n"}, false), (std::pair{Blocks{}, std::string("a ")}));
  EXPECT_EQ(blocks_of({"a\n\n"}, false), (std::pair{Blocks{"a"}, std::string()}));
  EXPECT_EQ(blocks_of({"a\r\n\r\nb"}, false), (std::pair{Blocks{"a"}, std::string("b")}));
  MarkdownBuilder b;
  // Set directly to show that flushing does the clean-up: runs of blanks, tabs and line ends
  // shrink to one space and both ends are trimmed, giving "a b c".
  b.pending = "  a \t b\n c  ";
  flush_paragraph(b);
  push_text_lines(b, " \t ");
  push_block(b, "   ");
  // A block keeps its leading spaces, unlike a flushed paragraph; one made of blanks alone, as
  // above, is dropped.
  push_block(b, "  ## kept");
  EXPECT_EQ(b.blocks, (Blocks{"a b c", "  ## kept"}));
  EXPECT_TRUE(b.pending.empty());
}

}  // namespace
}  // namespace corvanel::notebook::latex
