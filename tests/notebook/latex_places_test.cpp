// The LaTeX export of whole messages against pdfLaTeX and pdftotext: a formula compiles wherever
// a message can hold it (paragraph, table cell, list, quote, heading, emphasis, link), inline or
// displayed, with and without a highlight over it, and the typeset text keeps the chat's words
// and prints its characters as they were typed.
#include "notebook/latex/guard.h"
#include "notebook/session_export.h"
#include "store/session/record_json.h"
#include "support/files.h"
#include "support/latex_formulas.h"
#include "support/latex_places.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanel::notebook::latex::places {
namespace {

namespace fs = std::filesystem;
namespace lf = corvanel::testing::latex_formulas;
namespace lp = corvanel::testing::latex_places;
using corvanel::testing::read_file;
using corvanel::testing::write_file;

const fs::path kCorpusPath = fs::path(CORVANEL_LATEX_FIXTURES_DIR) / "export_corpus.json";

// The text pdftotext reads from `pdf`, its white space collapsed to single spaces.
std::string typeset_text(const fs::path& pdf) {
  const fs::path out = pdf.parent_path() / "typeset.txt";
  const std::string command = "pdftotext -enc UTF-8 '" + pdf.string() + "' '" + out.string() + "' < /dev/null";
  if (std::system(command.c_str()) != 0) return {};
  std::string collapsed;
  for (char c : read_file(out)) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
    if (blank && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += blank ? ' ' : c;
  }
  return collapsed;
}

struct Example {
  std::string text;       // one agent reply
  bool highlighted;       // a highlight over the whole reply, made as the learner makes one
  std::vector<std::string> words;  // what the typeset page must say
  std::string written = {};        // LaTeX the document must hold
};

// The replies of the issue that stopped the export or lost words, as one session with a
// highlight annotation over each reply that asks for one.
store::session::SessionRecord examples_session(const std::vector<Example>& examples) {
  Json messages = Json::array({Json{{"role", "user"}, {"id", "u1"}, {"content", "Show me"}}});
  Json annotations = Json::array();
  for (std::size_t n = 0; n < examples.size(); ++n) {
    const std::string id = "a" + std::to_string(n);
    messages.push_back(Json{{"role", "assistant"}, {"id", id}, {"content", Json::array({Json{{"type", "text"}, {"text", examples[n].text}}})}});
    if (!examples[n].highlighted) continue;
    annotations.push_back(Json{{"id", "h" + id}, {"kind", "highlight"}, {"color", "key"},
                               {"anchor", Json{{"messageId", id}, {"quote", examples[n].text}, {"prefix", ""}, {"suffix", ""},
                                               {"start", 0}, {"end", examples[n].text.size()}}},
                               {"createdAt", "2026-01-01T00:00:00.000Z"}});
  }
  auto record = store::session::parse_session_record(
      Json{{"id", "s"}, {"title", "Examples"}, {"messages", messages}, {"annotations", annotations}}.dump());
  EXPECT_TRUE(record.has_value());
  return record.value_or(store::session::SessionRecord{});
}

TEST(LatexPlaces, TheIssuesRepliesCompileAndSayWhatTheChatSays) {
  const std::vector<Example> examples = {
      // Highlights over formulas whose rows soul would take apart.
      {"The identity $I = \\begin{pmatrix}1 & 0\\\\0 & 1\\end{pmatrix}$ is neutral.", true, {"The identity", "is neutral."}},
      {"Then $f(x) = \\begin{cases}1 & x > 0\\\\0 & \\text{otherwise}\\end{cases}$ is a step.", true, {"Then", "is a step."}},
      {"Rows $\\begin{aligned}a &= b\\\\c &= d\\end{aligned}$ line up.", true, {"Rows", "line up."}},
      {"Gathered $\\begin{gathered}a = b\\\\c = d\\end{gathered}$ stay centred.", true, {"Gathered", "stay centred."}},
      {"A table $\\begin{array}{cc}a & b\\\\\\hline c & d\\end{array}$ with a rule.", true, {"A table", "with a rule."}},
      {"Small $\\left(\\begin{smallmatrix}a & b\\\\c & d\\end{smallmatrix}\\right)$ fits.", true, {"Small", "fits."}},
      {"Sum $\\sum_{\\substack{0<i<m\\\\0<j<n}} P(i,j)$ over both.", true, {"Sum", "over both."}},
      {"Broken $a\\\\b$ math.", true, {"Broken", "math."}},
      // Highlighted mid-line displays with a tag or a split.
      {"Energy $$E = mc^2 \\tag{1}$$ is conserved.", true, {"Energy", "is conserved.", "(1)"}},
      {"Untagged $$a = b \\notag$$ here.", true, {"Untagged", "here."}},
      {"Split $$\\begin{split}a &= b\\\\&= c\\end{split}$$ done.", true, {"Split", "done."}},
      // Display math and row breaks in table cells.
      {"| Quantity | Formula |\n|---|---|\n| Kinetic energy | $$E_k = \\frac{1}{2}mv^2$$ |", false, {"Kinetic energy"},
       "$\\displaystyle E_k = \\frac{1}{2}mv^2$"},
      {"| Rows | Formula |\n|---|---|\n| Two | $a \\\\ b$ |", false, {"Two", "$a \\\\ b$"}},
      {"| Align | Formula |\n|---|---|\n| Pair | $$\\begin{align}a &= b\\\\c &= d\\end{align}$$ |", false, {"Pair"}},
      {"| Highlighted | Formula |\n|---|---|\n| Energy | $$E = mc^2$$ |", true, {"Energy"}},
      // Words after a display written over three lines.
      {"$$\nE = mc^2\n$$ where $m$ is the mass.", false, {"where m is the mass."}},
      // Characters in a formula's text, printed as typed.
      {"So $\\text{x < y and |x| > 0}$ holds.", false, {"x < y and |x| > 0"}},
      {"Quoted $\\text{\"q\"}$ here.", false, {"\"q\""}},
      {"All $\\textit{a<b} \\textsf{c>d} \\hbox{e|f} \\fbox{g\"h}$ kinds.", false, {"a<b", "c>d", "e|f", "g\"h"}},
      {"He said \"hi\" to all.", false, {"He said \"hi\" to all."}},
  };
  const LatexExport exported = export_session_latex(examples_session(examples), tools::citation::CitationStyle::apa);
  corvanel::testing::TempDir dir;
  write_file(dir.path() / "examples.tex", exported.document);
  const std::string command = "cd '" + dir.path().string() +
                              "' && pdflatex -no-shell-escape -halt-on-error -interaction=nonstopmode examples.tex"
                              " > pdflatex.txt 2>&1 < /dev/null";
  const int status = std::system(command.c_str());
  const std::string log = read_file(dir.path() / "pdflatex.txt");
  ASSERT_EQ(status, 0) << log.substr(log.find("\n!") == std::string::npos ? 0 : log.find("\n!"), 1500);
  const std::string text = typeset_text(dir.path() / "examples.pdf");
  for (const Example& example : examples) {
    for (const std::string& word : example.words) EXPECT_NE(text.find(word), std::string::npos) << word << "\nof: " << example.text;
    if (!example.written.empty()) {
      EXPECT_NE(exported.document.find(example.written), std::string::npos) << example.written;
    }
  }
  // Every formula but the cell's row break stays a formula: only that one is shown as source.
  std::size_t sources = 0;
  for (std::size_t at = exported.document.find("\\texttt{\\$"); at != std::string::npos;
       at = exported.document.find("\\texttt{\\$", at + 1)) {
    ++sources;
  }
  EXPECT_EQ(sources, 1u) << exported.document;
}

// The formulas the issue names, each placed in every place, inline and displayed, with and
// without a highlight.
std::vector<std::string> issue_formulas() {
  return {
      "I = \\begin{pmatrix}1 & 0\\\\0 & 1\\end{pmatrix}",
      "\\begin{cases}1 & x > 0\\\\0 & \\text{otherwise}\\end{cases}",
      "\\begin{aligned}a &= b\\\\c &= d\\end{aligned}",
      "\\begin{gathered}a\\\\b\\end{gathered}",
      "\\begin{array}{cc}a & b\\\\\\hline c & d\\end{array}",
      "\\begin{smallmatrix}a & b\\\\c & d\\end{smallmatrix}",
      "\\sum_{\\substack{i<m\\\\j<n}} x",
      "a\\\\b",
      "E = mc^2 \\tag{1}",
      "a = b \\notag",
      "\\begin{split}a &= b\\\\&= c\\end{split}",
      "\\begin{align}a &= b\\\\c &= d\\end{align}",
      "E_k = \\frac{1}{2}mv^2",
      "\\text{x < y and |x| > 0}",
      "\\text{\"q\"} \\textit{<} \\hbox{|} \\fbox{>} \\textsf{\"}",
      "\\text{if $x>0$ then } x",
      "\\ce{A ->[\\frac{1}{2}] B}",
      "\\SI{286}{\\kilo\\joule\\per\\mole}",
      "\\sideset{}{'}\\sum_{n} a_n",
      "\\vec F = q(\\vec E + \\vec v \\times \\vec B)",
  };
}

// Whether `word` (a marker: letters and a number) is in the text, not as the start of a longer
// number.
bool holds_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
  }
  return false;
}

// Writes each message, compiles them in batches (halving a failing one down to the message) and
// checks that every marker word is in the typeset text of its batch.
void expect_placed_messages_compile(const std::vector<lp::PlacedMessage>& messages, const std::vector<std::size_t>& numbers) {
  corvanel::testing::TempDir dir;
  constexpr std::size_t kBatch = 40;
  for (std::size_t start = 0; start < messages.size(); start += kBatch) {
    const std::size_t end = std::min(messages.size(), start + kBatch);
    std::vector<std::string> pieces;
    for (std::size_t k = start; k < end; ++k) pieces.push_back(lp::written_message(messages[k]));
    const auto failing = lf::failing_piece(dir.path(), pieces);
    if (failing) {
      ADD_FAILURE() << failing->first << "\n" << failing->second;
      continue;
    }
    const std::string text = typeset_text(dir.path() / "batch.pdf");
    for (std::size_t k = start; k < end; ++k) {
      for (const std::string& word : {lp::before_word(numbers[k]), lp::after_word(numbers[k])}) {
        EXPECT_TRUE(holds_word(text, word)) << word << " of\n" << messages[k].text;
      }
    }
  }
}

TEST(LatexPlaces, TheIssuesFormulasCompileInEveryPlaceAndUnderAHighlight) {
  std::vector<lp::PlacedMessage> messages;
  std::vector<std::size_t> numbers;
  for (const std::string& formula : issue_formulas()) {
    for (lp::Place place : lp::kPlaces) {
      for (const bool display : {false, true}) {
        for (const bool highlighted : {false, true}) {
          numbers.push_back(messages.size());
          messages.push_back(lp::placed_message(formula, numbers.back(), place, display, highlighted));
        }
      }
    }
  }
  expect_placed_messages_compile(messages, numbers);
}

TEST(LatexPlaces, CorpusAndGeneratedFormulasTheGuardAdmitsCompileInRandomPlaces) {
  // The corpus formulas and formulas made from the guard's alphabet with a fixed seed, each
  // the guard admits in a place drawn from the same seed, inline or displayed, highlighted or
  // not.
  lf::Choices choices(20261228);
  lf::Generator generator(choices);
  std::vector<std::string> formulas;
  const Json corpus = Json::parse(read_file(kCorpusPath));
  for (const auto& formula : corpus["formulas"]) formulas.push_back(formula.get<std::string>());
  for (int k = 0; k < 1200; ++k) formulas.push_back(generator.formula(1 + choices.below(4)));
  std::vector<lp::PlacedMessage> messages;
  std::vector<std::size_t> numbers;
  for (const std::string& formula : formulas) {
    const bool display = choices.chance(40);
    const bool admitted = display ? latex_guard(formula, false, GuardPlace::display_math) : lf::written_inline(formula).has_value();
    if (!admitted) continue;
    numbers.push_back(messages.size());
    messages.push_back(lp::placed_message(formula, numbers.back(), lp::kPlaces[choices.below(lp::kPlaces.size())], display,
                                          choices.chance(50)));
  }
  EXPECT_GT(messages.size(), 250u) << "of " << formulas.size();
  expect_placed_messages_compile(messages, numbers);
}

}  // namespace
}  // namespace corvanel::notebook::latex::places
