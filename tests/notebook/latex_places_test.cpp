// The LaTeX export of whole messages against pdfLaTeX and pdftotext: a formula compiles wherever
// a message can hold it (paragraph, table cell, list, quote, heading, emphasis, link), inline or
// displayed, with and without a highlight over it, and the typeset text keeps the chat's words
// and prints its characters as they were typed.
#include "base/unicode.h"
#include "notebook/latex/guard.h"
#include "notebook/session_export.h"
#include "store/session/record_json.h"
#include "support/files.h"
#include "support/latex_formulas.h"
#include "support/latex_places.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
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

// The text pdftotext reads from `pdf`, its white space collapsed to single spaces; in the page's
// layout when asked (a line stretched wide reads as columns otherwise).
std::string typeset_text(const fs::path& pdf, bool layout = false) {
  const fs::path out = pdf.parent_path() / "typeset.txt";
  const std::string command =
      std::string("pdftotext ") + (layout ? "-layout " : "") + "-enc UTF-8 '" + pdf.string() + "' '" + out.string() + "' < /dev/null";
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
  for (std::size_t at = exported.document.find("\\cvtt{\\$"); at != std::string::npos;
       at = exported.document.find("\\cvtt{\\$", at + 1)) {
    ++sources;
  }
  EXPECT_EQ(sources, 1u) << exported.document;
}

// The typeset text of `document`, compiled in `dir`, with the hyphens that break a word at a
// line's end taken out; empty when it does not compile (the failure added).
std::string compiled_words(const fs::path& dir, const std::string& document) {
  write_file(dir / "words.tex", document);
  const std::string command = "cd '" + dir.string() +
                              "' && pdflatex -no-shell-escape -halt-on-error -interaction=nonstopmode words.tex"
                              " > pdflatex.txt 2>&1 < /dev/null";
  if (std::system(command.c_str()) != 0) {
    const std::string log = read_file(dir / "pdflatex.txt");
    ADD_FAILURE() << log.substr(log.find("\n!") == std::string::npos ? 0 : log.find("\n!"), 1500);
    return {};
  }
  std::string text = typeset_text(dir / "words.pdf");
  for (std::size_t at = text.find("- "); at != std::string::npos; at = text.find("- ", at)) text.erase(at, 2);
  return text;
}

TEST(LatexPlaces, EveryWordOfALongCellAndOfCodeIsOnThePage) {
  // A cell of one long sentence lost 11 of its 27 words off the line ("Overfull \hbox (576pt
  // too wide)"): an "l" column never wraps. Short columns stay "l".
  const std::string sentence =
      "Entropy measures how many arrangements of the particles in a system agree with the "
      "state we observe from outside, which is why it grows when heat spreads";
  const std::vector<Example> examples = {
      {"| Term | Meaning |\n|---|---|\n| Entropy | " + sentence + " |", false, {}},
      {"| A | B | C |\n|---|---|---|\n| " + sentence + " | " + sentence + " | short |", false, {}},
      {"```\n\xCE\xB1 \xE2\x86\x92 \xCE\xB2 \xE2\x89\xA4 \xCE\xB3\n```", false, {"\xCE\xB1", "\xE2\x86\x92", "\xCE\xB2", "\xE2\x89\xA4", "\xCE\xB3"}},
      {"Typed a~b and x^2 stay.", false, {"a~b", "x^2"}},
      {"Water is \xE6\xB0\xB4 here.", false, {"U+6C34"}},
      // mhchem's triple bond under a highlight and in a link, whose macros read a "#" as a
      // parameter.
      {"Ethyne \\ce{HC#CH} and $\\ce{N#N}$ in [\\ce{HC#CH}](https://example.org/e).", true,
       {"Ethyne HC\xE2\x89\xA1" "CH and N\xE2\x89\xA1" "N in HC\xE2\x89\xA1" "CH."}},
  };
  const LatexExport exported = export_session_latex(examples_session(examples), tools::citation::CitationStyle::apa);
  EXPECT_NE(exported.document.find("\\begin{tabular}{lp{0."), std::string::npos) << exported.document;
  EXPECT_NE(exported.document.find("% pdfLaTeX has no font here for scripts other than Latin and Greek (CJK,"), std::string::npos);
  corvanel::testing::TempDir dir;
  const std::string text = compiled_words(dir.path(), exported.document);
  ASSERT_FALSE(text.empty());
  std::size_t words = 0;
  for (std::size_t start = 0; start < sentence.size();) {
    std::size_t end = sentence.find(' ', start);
    if (end == std::string::npos) end = sentence.size();
    const std::string word = sentence.substr(start, end - start);
    ++words;
    // Each table holds the sentence; every word is on the page as often.
    std::size_t seen = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++seen;
    EXPECT_GE(seen, 3u) << word << " in:\n" << text;
    start = end + 1;
  }
  EXPECT_EQ(words, 27u);
  for (const Example& example : examples) {
    for (const std::string& word : example.words) EXPECT_NE(text.find(word), std::string::npos) << word << " in:\n" << text;
  }
  EXPECT_EQ(text.find("U+03B1"), std::string::npos) << text;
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
      "\\ce{HC#CH} + \\ce{N#N}",
      // Forms each refused at first, which compile on their own.
      "\\SI{+-5}{\\percent}",
      "\\num[group-separator={,}]{1234567}",
      "\\ce{H2O ->[\\text{heat}] H2 + O2}",
      "\\ce{A ->[\\Delta][-H2O] B}",
      "a\\hspace{1em plus 2pt minus 1pt}b",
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

// Writes each message, compiles them in batches of `batch` (halving a failing one down to the
// message, which fails the test) and hands `check` the typeset text of each batch that compiled,
// the batch's first index and its written messages.
void for_each_compiled_batch(
    const std::vector<lp::PlacedMessage>& messages, std::size_t batch,
    const std::function<void(const std::string& text, std::size_t start, const std::vector<std::string>& pieces)>& check) {
  corvanel::testing::TempDir dir;
  for (std::size_t start = 0; start < messages.size(); start += batch) {
    const std::size_t end = std::min(messages.size(), start + batch);
    std::vector<std::string> pieces;
    for (std::size_t k = start; k < end; ++k) pieces.push_back(lp::written_message(messages[k]));
    const auto failing = lf::failing_piece(dir.path(), pieces);
    if (failing) {
      ADD_FAILURE() << failing->first << "\n" << failing->second;
      continue;
    }
    check(typeset_text(dir.path() / "batch.pdf"), start, pieces);
  }
}

// Checks that every marker word of the messages is in the typeset text of its batch.
void expect_placed_messages_compile(const std::vector<lp::PlacedMessage>& messages, const std::vector<std::size_t>& numbers) {
  for_each_compiled_batch(messages, 40, [&](const std::string& text, std::size_t start, const std::vector<std::string>& pieces) {
    for (std::size_t k = start; k < start + pieces.size(); ++k) {
      for (const std::string& word : {lp::before_word(numbers[k]), lp::after_word(numbers[k])}) {
        EXPECT_TRUE(holds_word(text, word)) << word << " of\n" << messages[k].text;
      }
    }
  });
}

// The addresses of the links of `pdf`, read from its annotations by qpdf.
std::vector<std::string> pdf_link_targets(const fs::path& pdf) {
  const fs::path out = pdf.parent_path() / "links.json";
  const std::string command = "qpdf --json=2 '" + pdf.string() + "' > '" + out.string() + "' 2> /dev/null < /dev/null";
  std::vector<std::string> targets;
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "qpdf could not read " << pdf;
    return targets;
  }
  const auto collect = [&targets](const auto& self, const Json& value) -> void {
    if (value.is_array()) {
      for (const Json& element : value) self(self, element);
    } else if (value.is_object()) {
      for (const auto& [key, element] : value.items()) {
        if (key == "/URI" && element.is_string()) {
          // qpdf writes a text string as "u:" and its characters.
          const std::string uri = element.template get<std::string>();
          targets.push_back(uri.starts_with("u:") ? uri.substr(2) : uri);
        } else {
          self(self, element);
        }
      }
    }
  };
  collect(collect, Json::parse(read_file(out), nullptr, false));
  return targets;
}

// The message with a highlight as `kind` says: none, the whole line, or a stretch from a third
// of the line to two thirds, whose edges fall where they fall (inside a code span, a link, an
// address) and which the export widens to the constructs it cuts.
lp::PlacedMessage highlighted_as(lp::PlacedMessage message, int kind) {
  message.highlighted = kind != 0;
  if (kind == 2) {
    const std::size_t length = message.highlight_end - message.highlight_start;
    message.highlight_end = message.highlight_start + 2 * length / 3;
    message.highlight_start += length / 3;
  }
  return message;
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

TEST(LatexPlaces, CodeAndSourcePrintAsTypedInEveryPlaceAndUnderHighlights) {
  // The typewriter font joins "--", ",,", "''", "``", "<<", ">>", "!`" and "?`" into one glyph
  // and curls "'" and "`": a learner who copies "--amend" from the page must get two hyphens.
  struct Code {
    std::string markdown;
    std::string shown;
  };
  const std::vector<Code> codes = {
      {"`git commit --amend`", "git commit --amend"},
      {"`i--`", "i--"},
      {"`a,,b`", "a,,b"},
      {"`''`", "''"},
      {"``` `` ```", "``"},
      {"`<<x>>`", "<<x>>"},
      {"`` !` ?` ``", "!` ?`"},
      {"`echo 'hi' --- x`", "echo 'hi' --- x"},
      // A span closes only at a run of its opener's length.
      {"`a``b`", "a``b"},
      // The typewriter font has no ĳ or Ĳ.
      {"`\u0133 \u0132`", "ij IJ"},
      // Refused (a "%"), written as its source.
      {"$a -- b,,c % ''d$", "$a -- b,,c % ''d$"},
      {"\\ce{A -- B % ``C}", "\\ce{A -- B % ``C}"},
  };
  std::vector<lp::PlacedMessage> messages;
  std::vector<std::string> expected;
  for (const Code& code : codes) {
    for (lp::Place place : lp::kPlaces) {
      // Unhighlighted, and highlighted whole in half the places, in part in the others.
      for (const int highlight : {0, static_cast<int>(place) % 2 == 0 ? 1 : 2}) {
        const std::size_t n = messages.size();
        messages.push_back(highlighted_as(lp::placed_line(lp::before_word(n) + " " + code.markdown + " " + lp::after_word(n), place, false),
                                          highlight));
        expected.push_back(lp::before_word(n) + " " + code.shown + " " + lp::after_word(n));
      }
    }
  }
  // Fenced code, whose verbatim has no ligatures but the font's curled quotes and no ĳ.
  for (const int highlight : {0, 1}) {
    const std::size_t n = messages.size();
    const std::string line = lp::before_word(n) + " echo 'hi' `x` -- ĳĲ " + lp::after_word(n);
    lp::PlacedMessage fenced;
    fenced.text = "Intro line.\n\n```\n" + line + "\n```\n\nClosing line.";
    fenced.highlighted = highlight != 0;
    fenced.highlight_start = fenced.text.find(line);
    fenced.highlight_end = fenced.highlight_start + line.size();
    messages.push_back(fenced);
    expected.push_back(lp::before_word(n) + " echo 'hi' `x` -- ijIJ " + lp::after_word(n));
  }
  for_each_compiled_batch(messages, 64, [&](const std::string& text, std::size_t start, const std::vector<std::string>& pieces) {
    for (std::size_t k = start; k < start + pieces.size(); ++k) {
      EXPECT_NE(text.find(expected[k]), std::string::npos) << expected[k] << "\nof\n" << messages[k].text << "\nwritten\n" << pieces[k - start];
    }
  });
}

TEST(LatexPlaces, LinkAddressesReachThePdfAsWrittenInEveryPlaceAndUnderHighlights) {
  struct Link {
    std::string markdown;
    std::string shown;
    std::string target;  // what the PDF's link holds
  };
  const std::vector<Link> links = {
      {"[entropy](https://en.wikipedia.org/wiki/Entropy_(information_theory))", "entropy",
       "https://en.wikipedia.org/wiki/Entropy_(information_theory)"},
      {"![a plot](https://example.org/plot_(1)_(b).png)", "Figure: a plot", "https://example.org/plot_(1)_(b).png"},
      {"[the page](https://example.org/~user/notes.html)", "the page", "https://example.org/~user/notes.html"},
      {"<https://example.org/x=1&y=2>", "https://example.org/x=1&y=2", "https://example.org/x=1&y=2"},
      {"[query](https://example.org/a_b?x=1&y=2#part%41)", "query", "https://example.org/a_b?x=1&y=2#part%41"},
      {"[braces](https://example.org/{a}^b~c)", "braces", "https://example.org/%7Ba%7D%5Eb~c"},
      {"<https://example.org/~a_(b)?c=1&d=2#e>", "https://example.org/~a_(b)?c=1&d=2#e", "https://example.org/~a_(b)?c=1&d=2#e"},
      // A bracket after the link, which a reader of command arguments takes for another one.
      {"[the page](https://example.org/~u/a.html)[x] on", "the page[x] on", "https://example.org/~u/a.html"},
      {"[`a--b` and _c_](https://example.org/~d&e)", "a--b and c", "https://example.org/~d&e"},
  };
  constexpr std::string_view kOuterTarget = "https://example.org/page";  // the link around the line in a link's text
  for (const int highlight : {0, 1, 2}) {
    std::vector<lp::PlacedMessage> messages;
    std::vector<std::string> expected;
    std::vector<std::string> pieces;
    std::map<std::string, std::size_t> wanted;  // how many links to each address the page must hold at least
    for (const Link& link : links) {
      for (lp::Place place : lp::kPlaces) {
        const std::size_t n = messages.size();
        messages.push_back(highlighted_as(lp::placed_line(lp::before_word(n) + " " + link.markdown + " " + lp::after_word(n), place, false),
                                          highlight));
        expected.push_back(without_spaces(lp::before_word(n) + " " + link.shown + " " + lp::after_word(n)));
        pieces.push_back(lp::written_message(messages.back()));
        // A link inside a link's text is the outer link's text.
        if (place != lp::Place::link) ++wanted[link.target];
        // A highlight over a link keeps its highlight, whatever its address holds.
        if (highlight != 0) {
          EXPECT_NE(pieces.back().find("\\hl{"), std::string::npos) << messages.back().text << "\n" << pieces.back();
        }
      }
    }
    corvanel::testing::TempDir dir;
    const auto failing = lf::failing_piece(dir.path(), pieces);
    ASSERT_FALSE(failing) << failing->first << "\n" << failing->second;
    const std::string text = without_spaces(typeset_text(dir.path() / "batch.pdf"));
    for (std::size_t k = 0; k < messages.size(); ++k) {
      EXPECT_NE(text.find(expected[k]), std::string::npos) << expected[k] << "\nof\n" << messages[k].text << "\nwritten\n" << pieces[k];
    }
    std::map<std::string, std::size_t> found;
    for (const std::string& target : pdf_link_targets(dir.path() / "batch.pdf")) {
      ++found[target];
      const bool known = target == kOuterTarget || std::ranges::any_of(links, [&](const Link& link) { return link.target == target; });
      EXPECT_TRUE(known) << "a link to " << target << " (highlight " << highlight << ")";
    }
    for (const auto& [target, count] : wanted) EXPECT_GE(found[target], count) << target << " (highlight " << highlight << ")";
  }
}

TEST(LatexPlaces, HighlightsWithEdgesAnywhereOverLinksAndCodeKeepAddressesAndWords) {
  // One line of the links and code that lost their highlight or their address, highlighted from
  // every fifth byte for three lengths, in a paragraph and in a table cell.
  const std::string middle =
      " [entropy](https://en.wikipedia.org/wiki/Entropy_(information_theory)) and <https://example.org/x=1&y=2> with "
      "`git commit --amend` and [the page](https://example.org/~user/notes.html) ";
  const std::vector<std::string> targets = {"https://en.wikipedia.org/wiki/Entropy_(information_theory)",
                                            "https://example.org/x=1&y=2", "https://example.org/~user/notes.html"};
  std::vector<lp::PlacedMessage> messages;
  std::vector<std::string> pieces;
  for (const lp::Place place : {lp::Place::paragraph, lp::Place::table_cell}) {
    for (std::size_t start = 0; start < middle.size(); start += 5) {
      for (const std::size_t length : {3, 29, 90}) {
        const std::size_t n = messages.size();
        lp::PlacedMessage message = lp::placed_line(lp::before_word(n) + middle + lp::after_word(n), place, true);
        const std::size_t from = message.highlight_start + lp::before_word(n).size() + start;
        message.highlight_start = from;
        message.highlight_end = std::min(from + length, message.highlight_end);
        messages.push_back(message);
        pieces.push_back(lp::written_message(message));
        // No highlight vanishes: an "&" of an address is no cell's end.
        EXPECT_NE(pieces.back().find("\\hl{"), std::string::npos) << message.text.substr(from, length) << "\n" << pieces.back();
      }
    }
  }
  corvanel::testing::TempDir dir;
  const auto failing = lf::failing_piece(dir.path(), pieces);
  ASSERT_FALSE(failing) << failing->first << "\n" << failing->second;
  const std::string text = without_spaces(typeset_text(dir.path() / "batch.pdf", true));
  for (std::size_t n = 0; n < messages.size(); ++n) {
    const std::string shown = lp::before_word(n) + "entropyandhttps://example.org/x=1&y=2withgitcommit--amendandthepage" + lp::after_word(n);
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\nof\n" << messages[n].text << "\nwritten\n" << pieces[n];
  }
  std::map<std::string, std::size_t> found;
  for (const std::string& target : pdf_link_targets(dir.path() / "batch.pdf")) {
    ++found[target];
    EXPECT_NE(std::ranges::find(targets, target), targets.end()) << "a link to " << target;
  }
  for (const std::string& target : targets) EXPECT_GE(found[target], messages.size()) << target;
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

// The UTF-16 offset of byte `at` of `text`, as the annotation route stores offsets.
std::size_t utf16_offset(std::string_view text, std::size_t at) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < at;) units += base::next_scalar(text, i) < 0x10000 ? 1 : 2;
  return units;
}

struct HighlightedExample {
  std::string text;
  std::vector<std::string> highlighted;  // quotes of the text, each highlighted where it first stands
  std::vector<std::string> words;        // what the typeset page must say
  bool learner = false;                  // the learner's own message rather than a reply
};

// One session holding each example as a message with its highlights, made as the learner makes
// them through the annotation route (a quote and its UTF-16 offsets).
store::session::SessionRecord highlighted_session(const std::vector<HighlightedExample>& examples) {
  Json messages = Json::array();
  Json annotations = Json::array();
  for (std::size_t n = 0; n < examples.size(); ++n) {
    const HighlightedExample& example = examples[n];
    const std::string id = "m" + std::to_string(n);
    if (example.learner) {
      messages.push_back(Json{{"role", "user"}, {"id", id}, {"content", example.text}});
    } else {
      messages.push_back(Json{{"role", "assistant"}, {"id", id}, {"content", Json::array({Json{{"type", "text"}, {"text", example.text}}})}});
    }
    for (std::size_t k = 0; k < example.highlighted.size(); ++k) {
      const std::string& quote = example.highlighted[k];
      const std::size_t at = example.text.find(quote);
      EXPECT_NE(at, std::string::npos) << quote;
      if (at == std::string::npos) continue;
      annotations.push_back(Json{{"id", "h" + id + "_" + std::to_string(k)}, {"kind", "highlight"}, {"color", k % 2 ? "exam" : "key"},
                                 {"anchor", Json{{"messageId", id}, {"quote", quote}, {"prefix", ""}, {"suffix", ""},
                                                 {"start", utf16_offset(example.text, at)},
                                                 {"end", utf16_offset(example.text, at + quote.size())}}},
                                 {"createdAt", "2026-01-01T00:00:00.000Z"}});
    }
  }
  auto record = store::session::parse_session_record(
      Json{{"id", "s"}, {"title", "Highlights"}, {"messages", messages}, {"annotations", annotations}}.dump());
  EXPECT_TRUE(record.has_value());
  return record.value_or(store::session::SessionRecord{});
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t k = 0; k < times; ++k) out += piece;
  return out;
}

// Compiles the session's export and checks that the page says each example's words.
void expect_export_compiles_with_words(const std::vector<HighlightedExample>& examples) {
  const LatexExport exported = export_session_latex(highlighted_session(examples), tools::citation::CitationStyle::apa);
  corvanel::testing::TempDir dir;
  write_file(dir.path() / "highlights.tex", exported.document);
  const std::string command = "cd '" + dir.path().string() +
                              "' && pdflatex -no-shell-escape -halt-on-error -interaction=nonstopmode highlights.tex"
                              " > pdflatex.txt 2>&1 < /dev/null";
  const int status = std::system(command.c_str());
  const std::string log = read_file(dir.path() / "pdflatex.txt");
  ASSERT_EQ(status, 0) << log.substr(log.find("\n!") == std::string::npos ? 0 : log.find("\n!"), 1500);
  const std::string text = typeset_text(dir.path() / "highlights.pdf");
  for (const HighlightedExample& example : examples) {
    for (const std::string& word : example.words) {
      EXPECT_NE(text.find(word), std::string::npos) << word << "\nof: " << example.text.substr(0, 300) << "\npage: " << text.substr(0, 3000);
    }
  }
}

TEST(LatexPlaces, HighlightsWhoseEdgesFallInsideConstructsCompileAndKeepTheWords) {
  const std::string paragraphs =
      "We log with math_log first.\n\nEntropy grows in every closed system.\n\n$\\Delta S = S_2 - S_1$ is the change.";
  const std::vector<HighlightedExample> examples = {
      {"The variable my_value holds $x_1$ here.", {"The variable my_value holds"}, {"The variable my_value holds x1 here."}},
      {"The variable my_value holds $x_1$ here.", {"value holds $x"}, {"The variable my_value holds x1 here."}},
      {"The mass is 2 * 18 g of water in \\ce{CuSO4 * 5H2O} crystals.", {"The mass is 2 * 18 g of water in \\ce{CuSO4"},
       {"The mass is 2 * 18 g of water in", "crystals."}},
      {paragraphs, {"Entropy grows in every closed system."}, {"math_log first. Entropy grows in every closed system.", "is the change."}},
      {paragraphs, {"Entropy grows in every closed system."}, {"math_log first. Entropy grows in every closed system.", "is the change."}, true},
      {"See snake_case names and [the law](https://en.wikipedia.org/wiki/Second_law_of_thermodynamics) here.", {"names"},
       {"See snake_case names and the law here."}},
      {"See [the law](https://example.org/x) and `a_b` here.", {"law](https://exa", "`a_"}, {"See the law and a_b here."}},
      {"Starred *one* and __two__ and *three", {"e* and __t", "three"}, {"Starred one and two and *three"}},
      {"Typed \uE000 marks \uE001 in \uE002 text \uE003 here.", {"marks \uE001 in", "\uE003 here"}, {"U+E000", "U+E001", "U+E003", "here."}},
      {"Typed \uE000x\uE001 and \uFDD0y\uFDD1 too.", {"\uE000x\uE001 and \uFDD0"}, {"U+E000", "U+E001", "too."}},
      {"Typed \uFDD1only\uFDD0 here.", {}, {"only", "here."}},
      // Typed braces: the text fonts set them as math, which soul cannot rebuild.
      {"Braces {}}{}a and {}}{} typed.", {"Braces {}}{}a and {}}{} typed."}, {"Braces", "typed."}},
      // A "$" before a space opens no formula, whose math would drop the spaces.
      {"Costs $ 5 and 7 $8 here.", {"and 7"}, {"Costs", "5 and 7", "here."}},
  };
  expect_export_compiles_with_words(examples);
}

TEST(LatexPlaces, HighlightedLongRunsAndLongConstructsBreakAndKeepTheWords) {
  std::string link = "Read [";
  for (int k = 1; k <= 30; ++k) link += "word" + std::to_string(k) + " ";
  link += "end](https://example.org/a%20b) today.";
  std::string sum = "Sum $";
  for (int k = 1; k <= 60; ++k) sum += std::string(k > 1 ? " + " : "") + "\\mathrm{Term" + std::to_string(k) + "}";
  sum += "$ closes.";
  const std::string dna = "Sequence " + repeated("ACGT", 750) + " ends.";
  const std::string lefts = "Deep $" + repeated("\\left(", 300) + "x" + repeated("\\right)", 300) + "$ done.";
  const std::string roots = "Roots $" + repeated("\\sqrt{", 500) + "x" + repeated("}", 500) + "$ done.";
  const std::string braces = "Braces $" + repeated("\\underbrace{", 200) + "x" + repeated("}_{y}", 200) + "$ done.";
  const std::vector<HighlightedExample> examples = {
      {link, {link}, {"word27 word28 word29 word30 end", "today."}},
      {sum, {sum}, {"Term60", "closes."}},
      {dna, {dna}, {"Sequence", "ends."}},
      {lefts, {lefts}, {"Deep", "done."}},
      {roots, {roots}, {"Roots", "done."}},
      {braces, {braces}, {"Braces", "done."}},
  };
  expect_export_compiles_with_words(examples);
}

}  // namespace
}  // namespace corvanel::notebook::latex::places

namespace corvanel::notebook::latex::places {
namespace {

// What the page of a compiled export shows: its text, each word's right edge, and how many
// lines TeX set wider than the text ("Overfull \hbox").
struct PageWord {
  std::string text;
  double right = 0;  // the word's right edge, in points from the page's left edge
  double left = 0;
  double top = 0;    // from the page's top
  std::size_t page = 0;
};
struct Page {
  bool compiled = false;
  std::string error;
  std::string text;
  std::vector<PageWord> words;
  double margin = 0;  // the text's right edge, measured on a justified paragraph
  std::size_t overfull = 0;
  std::size_t pages = 0;
};

// A justified paragraph of one word: its lines end at the right margin.
constexpr std::string_view kMarginWord = "Mqrgin";
std::string margin_paragraph() {
  std::string out = "\n\n";
  for (int k = 0; k < 80; ++k) out += std::string(kMarginWord) + " ";
  return out + "\n\n";
}

// The decoded text of one pdftotext -bbox word.
std::string html_text(std::string_view html) {
  std::string out;
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '&') {
      out += html[i];
      continue;
    }
    const std::size_t end = html.find(';', i);
    const std::string_view entity = html.substr(i, end - i + 1);
    out += entity == "&amp;" ? "&" : entity == "&lt;" ? "<" : entity == "&gt;" ? ">" : entity == "&quot;" ? "\"" : "'";
    i = end;
  }
  return out;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads the words of `pdf` with their boxes, and the margin from the margin paragraph.
void read_page_words(const fs::path& pdf, Page& page) {
  const fs::path html_path = pdf.parent_path() / "words.html";
  const std::string command = "pdftotext -bbox -enc UTF-8 '" + pdf.string() + "' '" + html_path.string() + "' < /dev/null";
  if (std::system(command.c_str()) != 0) return;
  const std::string html = read_file(html_path);
  for (std::size_t at = html.find("<page "); at != std::string::npos; at = html.find("<page ", at + 1)) ++page.pages;
  std::size_t page_number = 0;
  std::size_t next_page = html.find("<page ");
  for (std::size_t at = html.find("<word "); at != std::string::npos; at = html.find("<word ", at + 1)) {
    for (; next_page < at; next_page = html.find("<page ", next_page + 1)) ++page_number;
    const std::size_t y_min = html.find("yMin=\"", at);
    const std::size_t x_min = html.find("xMin=\"", at);
    const std::size_t x_max = html.find("xMax=\"", at);
    const std::size_t open_end = html.find('>', at);
    const std::size_t close = html.find("</word>", open_end);
    if (x_min == std::string::npos || x_max == std::string::npos || open_end == std::string::npos || close == std::string::npos) break;
    PageWord word{html_text(std::string_view(html).substr(open_end + 1, close - open_end - 1)), std::strtod(html.c_str() + x_max + 6, nullptr),
                  std::strtod(html.c_str() + x_min + 6, nullptr), std::strtod(html.c_str() + y_min + 6, nullptr), page_number};
    if (word.text == kMarginWord) page.margin = std::max(page.margin, word.right);
    page.words.push_back(std::move(word));
  }
}

// Compiles `document` in `dir` with a margin paragraph at its end.
Page compile_page(const fs::path& dir, std::string document) {
  Page page;
  document.insert(document.rfind("\\end{document}"), margin_paragraph());
  write_file(dir / "page.tex", document);
  const std::string command = "cd '" + dir.string() +
                              "' && ulimit -t 60 && pdflatex -no-shell-escape -halt-on-error -interaction=nonstopmode page.tex"
                              " > pdflatex.txt 2>&1 < /dev/null";
  page.compiled = std::system(command.c_str()) == 0;
  const std::string log = read_file(dir / "pdflatex.txt");
  page.overfull = count_of(log, "Overfull \\hbox");
  if (!page.compiled) {
    page.error = log.substr(log.find("\n!") == std::string::npos ? 0 : log.find("\n!"), 1500);
    return page;
  }
  page.text = typeset_text(dir / "page.pdf");
  read_page_words(dir / "page.pdf", page);
  return page;
}

// How far a word may pass the margin: a few points (TeX lets a line be 0.1pt too wide, and an
// italic correction or a highlight's edge stands a little beyond the glyphs).
constexpr double kMarginSlack = 3;

// The words that pass the margin by more than the slack.
std::vector<std::string> words_past_margin(const Page& page) {
  std::vector<std::string> past;
  for (const PageWord& word : page.words) {
    if (word.right > page.margin + kMarginSlack) past.push_back(word.text + " (" + std::to_string(word.right - page.margin) + " pt)");
  }
  return past;
}

Page compiled_session(const std::vector<HighlightedExample>& examples, std::string* document = nullptr) {
  const LatexExport exported = export_session_latex(highlighted_session(examples), tools::citation::CitationStyle::apa);
  if (document != nullptr) *document = exported.document;
  corvanel::testing::TempDir dir;
  return compile_page(dir.path(), exported.document);
}

TEST(LatexPage, OneHighlightLeavesTheReplysOtherChemistryTypeset) {
  // Twenty reactions under one highlight on the first word: the highlight's cost is that of
  // "Start" in \hl, not six times the reply's chemistry.
  const std::string reaction = "\\ce{CH4 + 2O2 -> CO2 + 2H2O}";
  std::string reply = "Start";
  for (int k = 0; k < 20; ++k) reply += " " + reaction;
  reply += " end.";
  std::string document;
  Page page = compiled_session({{reply, {"Start"}, {"Start", "end."}}}, &document);
  ASSERT_TRUE(page.compiled) << page.error;
  EXPECT_EQ(count_of(document, reaction), 20u) << document;
  EXPECT_EQ(count_of(page.text, "ce{"), 0u) << page.text;
  EXPECT_NE(document.find("\\hl{Start}"), std::string::npos) << document;

  // Forty replies each highlighted whole: each reaction stands beside \hl in a box set once.
  std::vector<HighlightedExample> forty;
  for (int k = 0; k < 40; ++k) forty.push_back({"Reply " + std::to_string(k) + " " + reaction + " done.", {}, {"done."}});
  for (HighlightedExample& example : forty) example.highlighted = {example.text};
  page = compiled_session(forty, &document);
  ASSERT_TRUE(page.compiled) << page.error;
  EXPECT_EQ(count_of(document, reaction), 40u);
  EXPECT_EQ(count_of(page.text, "ce{"), 0u) << page.text;
  EXPECT_EQ(count_of(document, "\\hl{Reply"), 40u);
}

TEST(LatexPage, LongHighlightedRunsOfCaretsGiveADocumentWithEveryWord) {
  std::string runs;
  for (int k = 0; runs.size() < 60'000; ++k) runs += std::string(40 + k % 23, '^') + " ";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"Carets " + runs + "Finis.", 3900},
      {"Carets " + std::string(20'000, '^') + " Finis.", 3900},
      {"Carets " + std::string(10'000, '^') + " Finis.", 3900},
  };
  for (const auto& [text, piece] : cases) {
    // Highlighted whole in pieces, each given by its offsets (a quote of carets alone would be
    // found at the first run).
    const LatexExport exported = [&] {
      Json messages = Json::array({Json{{"role", "assistant"}, {"id", "m"}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}});
      Json annotations = Json::array();
      for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::size_t end = std::min(text.size(), at + piece);
        annotations.push_back(Json{{"id", "h" + std::to_string(at)}, {"kind", "highlight"}, {"color", "key"},
                                   {"anchor", Json{{"messageId", "m"}, {"quote", text.substr(at, end - at)}, {"prefix", ""},
                                                   {"suffix", ""}, {"start", at}, {"end", end}}},
                                   {"createdAt", "2026-01-01T00:00:00.000Z"}});
      }
      auto record = store::session::parse_session_record(
          Json{{"id", "s"}, {"title", "Carets"}, {"messages", messages}, {"annotations", annotations}}.dump());
      EXPECT_TRUE(record.has_value());
      return export_session_latex(record.value_or(store::session::SessionRecord{}), tools::citation::CitationStyle::apa);
    }();
    EXPECT_GT(count_of(exported.document, "\\hl{"), 0u);
    corvanel::testing::TempDir dir;
    const Page page = compile_page(dir.path(), exported.document);
    ASSERT_TRUE(page.compiled) << text.size() << ": " << page.error;
    EXPECT_NE(page.text.find("Carets"), std::string::npos);
    EXPECT_NE(page.text.find("Finis."), std::string::npos) << text.size();
    EXPECT_EQ(count_of(page.text, "^"), count_of(text, "^"));
    EXPECT_EQ(words_past_margin(page).size(), 0u) << text.size() << " " << (words_past_margin(page).empty() ? "" : words_past_margin(page).front());
  }
}

TEST(LatexPage, AHighlightedAddressBreaksAtTheMargin) {
  const std::string text =
      "See the article <https://en.example.org/wiki/Second_law_of_thermodynamics_and_entropy_in_closed_systems_ENDURL> for "
      "more about it.";
  for (const bool highlighted : {false, true}) {
    std::string document;
    const Page page = compiled_session({{text, highlighted ? std::vector<std::string>{text.substr(0, 30)} : std::vector<std::string>{}, {}}},
                                       &document);
    ASSERT_TRUE(page.compiled) << page.error;
    if (highlighted) {
      EXPECT_NE(document.find("\\hl{"), std::string::npos);
    }
    // The address, broken across lines, reads whole once the breaks are taken out.
    std::string joined;
    for (const char c : page.text) {
      if (c != ' ') joined += c;
    }
    EXPECT_NE(joined.find("https://en.example.org/wiki/Second_law_of_thermodynamics_and_entropy_in_closed_systems_ENDURLfor"),
              std::string::npos)
        << page.text;
    EXPECT_NE(page.text.find("more about it."), std::string::npos);
    const auto past = words_past_margin(page);
    EXPECT_TRUE(past.empty()) << (past.empty() ? "" : past.front()) << "\n" << document.substr(document.find("See the"));
  }
}

TEST(LatexPage, CodePrintsEveryCharacterAsTyped) {
  const std::string code = "x = a \u2014 b \u2013 c \u201Cq\u201D \u2018s\u2019 \u00AB\u00BB <>|\"^~\\_{}#$%&";
  const std::vector<std::string> texts = {
      "In code `x = a \u2014 b \u2013 c` and text a \u2014 b \u2013 c",
      "Fenced:\n\n```\n" + code + "\n```\n\nafter.",
      "Span `" + code + "` after.",
      "Quotes \u00ABbonjour\u00BB in prose.",
  };
  for (const bool highlighted : {false, true}) {
    std::vector<HighlightedExample> examples;
    for (const std::string& text : texts) examples.push_back({text, highlighted ? std::vector<std::string>{text} : std::vector<std::string>{}, {}});
    std::string document;
    const Page page = compiled_session(examples, &document);
    ASSERT_TRUE(page.compiled) << page.error;
    EXPECT_NE(page.text.find("In code x = a \u2014 b \u2013 c and text a \u2014 b \u2013 c"), std::string::npos) << page.text;
    EXPECT_EQ(count_of(page.text, code), 2u) << page.text;
    EXPECT_NE(page.text.find("Quotes \u00ABbonjour\u00BB in prose."), std::string::npos) << page.text;
    EXPECT_EQ(document.find("U+00AB"), std::string::npos);
  }
}

TEST(LatexPage, ACodeSpanEndsAtItsBacktickWhateverStandsBefore) {
  const std::string text = "The path `C:\\` and commands start with `\\` always.";
  for (const bool highlighted : {false, true}) {
    const Page page = compiled_session({{text, highlighted ? std::vector<std::string>{text} : std::vector<std::string>{}, {}}});
    ASSERT_TRUE(page.compiled) << page.error;
    EXPECT_NE(page.text.find("The path C:\\ and commands start with \\ always."), std::string::npos) << page.text;
  }
}

TEST(LatexPage, TildesStarsAndAHydrateInEmphasisPrintAsTheChatShowsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Text x ~~~~~~~~ y", "Text x ~~~~~~~~ y"},
      {"Then ***x*** here", "Then x here"},
      {"So *emph \\ce{CuSO4*5H2O} emph* here", "So emph CuSO4"},
  };
  for (const bool highlighted : {false, true}) {
    std::vector<HighlightedExample> examples;
    for (const auto& [text, shown] : cases) examples.push_back({text, highlighted ? std::vector<std::string>{text} : std::vector<std::string>{}, {shown}});
    std::string document;
    const Page page = compiled_session(examples, &document);
    ASSERT_TRUE(page.compiled) << page.error;
    for (const auto& [text, shown] : cases) EXPECT_NE(page.text.find(shown), std::string::npos) << shown << "\n" << page.text;
    EXPECT_EQ(page.text.find("ce{"), std::string::npos) << page.text;
    EXPECT_EQ(page.text.find("*"), std::string::npos) << page.text;
    EXPECT_NE(document.find("\\textbf{\\emph{"), std::string::npos);
  }
}

TEST(LatexPage, LongCodeSpansAddressesAndWordsBreakAtTheMargin) {
  std::string long_word;
  for (int k = 0; long_word.size() < 400; ++k) long_word += "segment" + std::to_string(k);
  std::string long_code = "`";
  for (int k = 0; k < 30; ++k) long_code += "call_" + std::to_string(k) + "(x)->";
  long_code += "`";
  const std::vector<std::string> texts = {
      "A word " + long_word + " ends.",
      "Code " + long_code + " ends.",
      "Short code `some_function_name(argument_one, argument_two)` in a line that is long enough to reach the margin of the page.",
      "See <https://example.org/a/very/long/path/that/goes/on/and/on/without/end/for/quite/a/while/index.html?query=1&other=2> now.",
      "Chemistry \\ce{CH3CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2CH2OH} ends.",
  };
  for (const bool highlighted : {false, true}) {
    std::vector<HighlightedExample> examples;
    for (const std::string& text : texts) examples.push_back({text, highlighted ? std::vector<std::string>{text} : std::vector<std::string>{}, {"ends."}});
    std::string document;
    const Page page = compiled_session(examples, &document);
    ASSERT_TRUE(page.compiled) << page.error;
    const auto past = words_past_margin(page);
    EXPECT_TRUE(past.empty()) << past.size() << " words, the first " << (past.empty() ? "" : past.front());
  }
}

TEST(LatexPage, WordsWrittenAsCodePointsBreakAtTheMargin) {
  // Each character becomes "U+XXXX", six wide: a 21-letter Cyrillic word is 126 wide in print.
  const std::string cyrillic = "\u0434\u043E\u0441\u0442\u043E\u043F\u0440\u0438\u043C\u0435\u0447\u0430\u0442\u0435\u043B\u044C"
                               "\u043D\u043E\u0441\u0442\u044C";
  const std::string cjk = "\u6C34\u662F\u751F\u547D\u4E4B\u6E90\uFF0C\u6211\u4EEC\u6BCF\u5929\u90FD\u9700\u8981\u559D\u8DB3\u591F"
                          "\u7684\u6C34\u3002";
  std::vector<std::string> texts;
  for (const std::string& word : {cyrillic, cjk}) {
    texts.push_back("Word " + word + " ends.");
    texts.push_back("- Item " + word + " ends.");
    texts.push_back("## Heading " + word + " ends");
    texts.push_back("> Quote **" + word + "** ends.");
    texts.push_back("So *" + word + "* and [" + word + "](https://example.org/w) and `" + word + "` ends.");
    texts.push_back("| Term | Word |\n|---|---|\n| one | " + word + " ends |");
  }
  for (const bool highlighted : {false, true}) {
    std::vector<HighlightedExample> examples;
    for (const std::string& text : texts) examples.push_back({text, highlighted ? std::vector<std::string>{text} : std::vector<std::string>{}, {"ends"}});
    std::string document;
    const Page page = compiled_session(examples, &document);
    ASSERT_TRUE(page.compiled) << page.error;
    EXPECT_NE(without_spaces(page.text).find("U+0434U+043EU+0441"), std::string::npos) << page.text;
    EXPECT_NE(without_spaces(page.text).find("U+6C34U+662F"), std::string::npos) << page.text;
    const auto past = words_past_margin(page);
    EXPECT_TRUE(past.empty()) << past.size() << " words, the first " << (past.empty() ? "" : past.front());
  }
}

// A pipe table of `rows` rows whose note column wraps, each row's note ending in its marker
// ("Row7"), the lines prefixed by `prefix` (a quote's "> ").
std::string tall_table(std::size_t rows, std::string_view prefix = "") {
  std::string table = std::string(prefix) + "| Term | Note |\n" + std::string(prefix) + "|---|---|\n";
  for (std::size_t k = 1; k <= rows; ++k) {
    table += std::string(prefix) + "| Term " + std::to_string(k) +
             " | The note says what the term means, where the course first uses it and why it matters "
             "for the exam, long enough to wrap Row" + std::to_string(k) + " |\n";
  }
  return table;
}

// The word of the page that is `text`, first found; none when absent.
const PageWord* page_word(const Page& page, std::string_view text) {
  for (const PageWord& word : page.words) {
    if (word.text == text) return &word;
  }
  return nullptr;
}

TEST(LatexPage, AddressesKeepTheirLaterHashesAndQuotesAndCodeItsRunsOfSpaces) {
  // \href ended an address at its second "#" (x#y#z went to x#y), also where a highlight turns
  // an autolink into \href; \url set "'" and "`" curly; TeX set a code span's two spaces as one.
  const std::string text =
      "See [the page](https://e.org/x#y#z) and <https://e.org/a#b#c> and <https://e.org/c''d`e> here. "
      "Code `Xq  Yq` and `Xr   Yr` and `Xs Ys` end.";
  for (const bool highlighted : {false, true}) {
    const LatexExport exported = export_session_latex(
        highlighted_session({{text, highlighted ? std::vector<std::string>{text} : std::vector<std::string>{}, {}}}),
        tools::citation::CitationStyle::apa);
    corvanel::testing::TempDir dir;
    const Page page = compile_page(dir.path(), exported.document);
    ASSERT_TRUE(page.compiled) << page.error;
    const std::vector<std::string> targets = pdf_link_targets(dir.path() / "page.pdf");
    // The fragment's later "#" as %23, or as typed where \url keeps it.
    EXPECT_NE(std::ranges::find(targets, "https://e.org/x#y%23z"), targets.end()) << ::testing::PrintToString(targets);
    EXPECT_TRUE(std::ranges::any_of(targets, [](const std::string& t) { return t == "https://e.org/a#b#c" || t == "https://e.org/a#b%23c"; }))
        << ::testing::PrintToString(targets);
    EXPECT_NE(std::ranges::find(targets, "https://e.org/c''d`e"), targets.end()) << ::testing::PrintToString(targets);
    EXPECT_NE(page.text.find("https://e.org/a#b#c and https://e.org/c''d`e here."), std::string::npos) << page.text;
    // Two spaces as wide as two, three as three: the gap of one space is the width of a letter.
    const auto gap = [&](std::string_view left, std::string_view right) {
      const PageWord* a = page_word(page, left);
      const PageWord* b = page_word(page, right);
      return a != nullptr && b != nullptr ? b->left - a->right : 0.0;
    };
    const double one = gap("Xs", "Ys");
    ASSERT_GT(one, 0) << page.text;
    EXPECT_NEAR(gap("Xq", "Yq"), 2 * one, one / 4) << (highlighted ? "highlighted" : "plain");
    EXPECT_NEAR(gap("Xr", "Yr"), 3 * one, one / 4) << (highlighted ? "highlighted" : "plain");
  }
}

TEST(LatexPage, HighlightsOfTwoColoursMeetingInCodeOrALinkKeepTheirColours) {
  // The learner's two selections meet inside the code span (or the link's text); both widen
  // over it, and the second kept no colour of its own.
  const std::vector<HighlightedExample> examples = {
      {"Use the `git commit --amend` flag to fix it.", {"Use the `git com", "mit --amend` flag to fix it."}, {"Use the git commit --amend flag to fix it."}},
      {"Read [the page](https://e.org/p) and learn.", {"Read [the pa", "ge](https://e.org/p) and learn."}, {"Read the page and learn."}},
  };
  std::string document;
  const Page page = compiled_session(examples, &document);
  ASSERT_TRUE(page.compiled) << page.error;
  for (const HighlightedExample& example : examples) EXPECT_NE(page.text.find(example.words[0]), std::string::npos) << page.text;
  EXPECT_EQ(count_of(document, "\\sethlcolor{cvhlexam}\\hl{flag to fix it.}"), 1u) << document.substr(document.find("Use the"));
  EXPECT_EQ(count_of(document, "\\sethlcolor{cvhlexam}\\hl{and learn.}"), 1u) << document.substr(document.find("Read"));
}

TEST(LatexPage, WhereTheBudgetLeavesHighlightsOutTheDocumentSaysSo) {
  // 1,000 replies with two highlights each: soul's work on some few hundred fills the budget,
  // and the rest were written without their colour with nothing said.
  std::vector<HighlightedExample> examples;
  for (int n = 0; n < 1000; ++n) {
    const std::string first = "Reply " + std::to_string(n) + " opens with a sentence a learner marks as the key idea of the step";
    const std::string second = "and closes with one they mark for the exam, since it is asked every year";
    examples.push_back({first + ", then " + second + ".", {first, second}, {}});
  }
  std::string document;
  const Page page = compiled_session(examples, &document);
  ASSERT_TRUE(page.compiled) << page.error;
  constexpr std::string_view kNote = "From here on, some highlights are shown without their colour";
  EXPECT_EQ(count_of(document, kNote), 1u);
  EXPECT_NE(page.text.find(kNote), std::string::npos);
  // It stands before the first reply whose highlight has no colour, after every one before it.
  const std::size_t note = document.find(kNote);
  ASSERT_NE(note, std::string::npos);
  const std::size_t next = document.find("Reply ", note);
  ASSERT_NE(next, std::string::npos);
  const std::size_t reply_end = document.find("\n\n", next);
  EXPECT_NE(document.substr(next, reply_end - next).find("year."), std::string::npos);
  const std::string_view before = std::string_view(document).substr(0, note);
  EXPECT_EQ(count_of(before, "\\hl{"), 2 * count_of(before, "opens with"));
  EXPECT_GT(count_of(before, "opens with"), 50u);
  EXPECT_LT(count_of(before, "opens with"), 900u);
  const std::string_view reply = std::string_view(document).substr(next, reply_end - next);
  EXPECT_LT(count_of(reply, "\\hl{"), 2u) << reply;
}

TEST(LatexPage, ATallRuleInACellLeavesItsRowsWordsOnThePage) {
  // An 800pt rule made its row 800pt tall: the row's other words stood past the page's foot.
  // In a cell such a formula is written as its source; a strut's height stays a formula.
  const std::vector<HighlightedExample> examples = {
      {"| Name | Value |\n|---|---|\n| Zq1 | Zq2 $\\rule{1pt}{800pt}$ Qz2 |\n| Zq3 | Zq4 $x\\rule{0pt}{14pt}$ Qz4 |", {}, {}},
      {"| Name | Value |\n|---|---|\n| Zq5 | Zq6 $\\begin{array}{c}a\\\\[400pt]b\\end{array}$ Qz6 |", {}, {}},
  };
  std::string document;
  const Page page = compiled_session(examples, &document);
  ASSERT_TRUE(page.compiled) << page.error;
  for (const std::string_view word : {"Zq1", "Zq2", "Qz2", "Zq3", "Zq4", "Qz4", "Zq5", "Zq6", "Qz6"}) {
    EXPECT_NE(page_word(page, word), nullptr) << word << "\n" << page.text;
  }
  EXPECT_NE(page.text.find("$\\rule{1pt}{800pt}$"), std::string::npos) << page.text;
  EXPECT_NE(document.find("$x\\rule{0pt}{14pt}$"), std::string::npos);
}

// Words of one line of the page that stand over one another (one past its column into the
// next), as "left / right".
std::vector<std::string> overprinted_words(const Page& page) {
  std::vector<std::string> over;
  for (std::size_t k = 0; k < page.words.size(); ++k) {
    for (std::size_t j = k + 1; j < page.words.size(); ++j) {
      const PageWord& a = page.words[k];
      const PageWord& b = page.words[j];
      if (a.page != b.page || std::abs(a.top - b.top) > 2) continue;
      if (b.left < a.right - 0.5 && a.left < b.right - 0.5) over.push_back(a.text + " / " + b.text);
    }
  }
  return over;
}

TEST(LatexPage, AManyColumnedTableSharesTheLineByWhatEachColumnHolds) {
  // Eight columns of thirty rows: each long column had the same narrow width (every column a
  // tenth of the line), words overprinted their neighbours and each row took a page. Columns
  // take the line by what they hold, no narrower than their longest word, in smaller type
  // when those words do not fit; a first word that still does not fit is hyphenated.
  std::string table = "| Term | Definition | Example | Formula | Units | Source | Notes | Status |\n|---|---|---|---|---|---|---|---|\n";
  for (int r = 1; r <= 30; ++r) {
    const std::string n = std::to_string(r);
    table += "| Entropy" + n + " | The thermodynamic quantity measuring how many microscopic arrangements agree with what we observe, row" + n +
             " | Melting ice in a warm room spreads energy | $S = k \\ln W$ | joules per kelvin | Openstax chemistry chapter sixteen"
             " | Characteristically misunderstood by beginners | ok |\n";
  }
  std::string document;
  const Page page = compiled_session({{table, {}, {}}}, &document);
  ASSERT_TRUE(page.compiled) << page.error;
  for (int r = 1; r <= 30; ++r) {
    EXPECT_NE(page.text.find("row" + std::to_string(r)), std::string::npos) << r << "\n" << page.text.substr(0, 2000);
  }
  const auto over = overprinted_words(page);
  EXPECT_TRUE(over.empty()) << over.size() << " overprinted, as " << over.front() << "\n" << document.substr(document.find("\\begin{longtable}"), 400);
  const auto past = words_past_margin(page);
  EXPECT_TRUE(past.empty()) << past.size() << " past the margin, as " << past.front();
  // About four lines a row: a few pages, not one a row.
  EXPECT_LE(page.pages, 6u) << document.substr(document.find("\\begin{longtable}"), 400);
}

TEST(LatexPage, TallTablesFencedCodeAndLongHeadingsKeepEveryWordOnThePage) {
  // A 70-row table lost 42 rows past the page's foot ("Overfull \vbox (1138.2pt too high)"):
  // a tabular cannot break. Here alone, in a quote, and highlighted over some of its cells.
  const std::string table = tall_table(70);
  const std::string quoted = tall_table(70, "> ");
  std::string wide_line = "LongA = call(";
  for (int k = 0; k < 24; ++k) wide_line += "argument_" + std::to_string(k) + ", ";
  wide_line += "LongZ)";
  const std::string unbroken = "Run" + repeated("0123456789", 20) + "End";
  std::string heading = "##";
  for (int k = 1; k <= 1200; ++k) heading += " Hw" + std::to_string(k);
  std::vector<HighlightedExample> examples = {
      {table, {}, {}},
      {quoted, {"Term 5", "where the course first uses it", "Row70"}, {}},
      {"```\nIfX:\n\tTabA\tTabB\n  \tTabC\n```", {}, {}},
      {"```\nprint(\"\\end{verbatim} \\end{alltt} \\begin{document}\")\n```", {}, {"\\end{verbatim} \\end{alltt} \\begin{document}"}},
      {"```\n" + wide_line + "\n" + unbroken + "\n```", {}, {}},
      {heading + "\n\nAfter the heading.", {}, {"After the heading."}},
  };
  // The wide line in quotes one to seven deep, each narrower than the last (past six, LaTeX's
  // own levels, they stand in the sixth).
  for (std::size_t depth = 1; depth <= 7; ++depth) {
    std::string quote;
    for (std::size_t k = 0; k < depth; ++k) quote += "> ";
    examples.push_back({quote + "```\n" + quote + wide_line + "\n" + quote + "```", {}, {}});
  }
  std::string document;
  const Page page = compiled_session(examples, &document);
  ASSERT_TRUE(page.compiled) << page.error;
  EXPECT_EQ(count_of(document, "\\begin{longtable}"), 2u);
  for (std::size_t k = 1; k <= 70; ++k) {
    EXPECT_EQ(count_of(page.text, "Row" + std::to_string(k) + " "), 2u) << k;
  }
  EXPECT_NE(document.find("\\hl{where the course first uses it}"), std::string::npos);
  for (const HighlightedExample& example : examples) {
    for (const std::string& word : example.words) EXPECT_NE(page.text.find(word), std::string::npos) << word;
  }
  // The tabs stand at stops of eight columns (5.25pt each); two spaces and a tab are one tab.
  const PageWord* if_x = page_word(page, "IfX:");
  const PageWord* tab_a = page_word(page, "TabA");
  const PageWord* tab_b = page_word(page, "TabB");
  const PageWord* tab_c = page_word(page, "TabC");
  ASSERT_TRUE(if_x && tab_a && tab_b && tab_c);
  EXPECT_NEAR(tab_a->left - if_x->left, 8 * 5.25, 0.5);
  EXPECT_NEAR(tab_b->left - if_x->left, 16 * 5.25, 0.5);
  EXPECT_NEAR(tab_c->left - if_x->left, 8 * 5.25, 0.5);
  // The wide lines wrap: what follows each arrow joins the line it continues, as typed (the
  // page numbers, which a page's end sets between two lines, taken out).
  std::string joined;
  for (std::size_t start = 0; start < page.text.size();) {
    const std::size_t end = std::min(page.text.find(' ', start), page.text.size());
    const std::string_view token = std::string_view(page.text).substr(start, end - start);
    if (!std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; })) joined += token;
    start = end + 1;
  }
  for (std::size_t at = joined.find(",\u2192"); at != std::string::npos; at = joined.find(",\u2192", at)) joined.erase(at, 4);
  std::string typed = wide_line;
  std::erase(typed, ' ');
  EXPECT_EQ(count_of(joined, typed), 8u) << page.text;
  EXPECT_NE(joined.find(unbroken), std::string::npos) << page.text;
  for (int k = 1; k <= 1200; ++k) EXPECT_TRUE(holds_word(page.text, "Hw" + std::to_string(k))) << k;
  const auto past = words_past_margin(page);
  EXPECT_TRUE(past.empty()) << past.size() << " words, the first " << (past.empty() ? "" : past.front());
}

// A session of one message per text, each highlighted whole in pieces of `piece` bytes given
// by their offsets, as the annotation route takes a long selection.
store::session::SessionRecord pieces_session(const std::vector<std::string>& texts, std::size_t piece) {
  Json messages = Json::array();
  Json annotations = Json::array();
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const std::string id = "m" + std::to_string(n);
    const std::string& text = texts[n];
    messages.push_back(Json{{"role", "assistant"}, {"id", id}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}});
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const std::size_t end = std::min(text.size(), at + piece);
      annotations.push_back(Json{{"id", id + "h" + std::to_string(at)}, {"kind", "highlight"}, {"color", "key"},
                                 {"anchor", Json{{"messageId", id}, {"quote", text.substr(at, end - at)}, {"prefix", ""},
                                                 {"suffix", ""}, {"start", at}, {"end", end}}},
                                 {"createdAt", "2026-01-01T00:00:00.000Z"}});
    }
  }
  auto record = store::session::parse_session_record(
      Json{{"id", "s"}, {"title", "Long"}, {"messages", messages}, {"annotations", annotations}}.dump());
  EXPECT_TRUE(record.has_value());
  return record.value_or(store::session::SessionRecord{});
}

TEST(LatexPage, ALongHighlightedParagraphAndTableStayWithinTheBudget) {
  // One 100 KB paragraph of "x ~y ~z " in 26 highlighted pieces compiled in 88 s (9 pieces in
  // \hl, each item soul sets costing more the longer its paragraph), and a 100 KB table
  // highlighted whole exhausted TeX's main memory (a tabular is one box). Unhighlighted, such a
  // paragraph, and one of thousands of code spans, took time quadratic in its length (\texttt
  // after a space walked the paragraph from its start).
  std::string tildes = "Start ";
  while (tildes.size() < 100'000) tildes += "x ~y ~z ";
  tildes += "Finis.";
  std::string codes = "Code ";
  while (codes.size() < 60'000) codes += "x `a^b` ";
  codes += "Done.";
  std::string table = tall_table(1);
  for (std::size_t k = 2; table.size() < 100'000; ++k) table = tall_table(k);
  const std::size_t rows = count_of(table, "\n") - 2;
  const LatexExport tildes_only = export_session_latex(pieces_session({tildes}, 3900), tools::citation::CitationStyle::apa);
  EXPECT_LE(count_of(tildes_only.document, "\\hl{"), 1u);
  const LatexExport exported =
      export_session_latex(pieces_session({tildes, codes, table}, table.size()), tools::citation::CitationStyle::apa);
  const std::size_t highlighted_cells = count_of(exported.document, "\\hl{");
  EXPECT_GT(highlighted_cells, 100u);
  EXPECT_LT(highlighted_cells, 2 * rows);
  corvanel::testing::TempDir dir;
  const Page page = compile_page(dir.path(), exported.document);
  ASSERT_TRUE(page.compiled) << page.error;
  EXPECT_NE(page.text.find("Start x ~y ~z"), std::string::npos);
  EXPECT_NE(page.text.find("Finis."), std::string::npos);
  EXPECT_EQ(count_of(page.text, "~"), count_of(tildes, "~"));
  EXPECT_EQ(count_of(page.text, "a^b"), count_of(codes, "a^b"));
  EXPECT_NE(page.text.find("Done."), std::string::npos);
  for (std::size_t k = 1; k <= rows; ++k) EXPECT_TRUE(holds_word(page.text, "Row" + std::to_string(k))) << k;
}

TEST(LatexPlaces, GeneratedRepliesWithHighlightsAtRandomEdgesCompileAndKeepTheirWords) {
  lf::Choices choices(20261229);
  std::vector<std::string> pieces;
  std::vector<lp::HighlightedReply> replies;
  std::size_t word = 0;
  for (int k = 0; k < 300; ++k) {
    replies.push_back(lp::highlighted_reply(choices, word));
    word += replies.back().words.size();
  }
  corvanel::testing::TempDir dir;
  // A reply holds several pieces (about one mhchem call, some 30 ms of pdfLaTeX, on average):
  // twenty keep a batch within the processor time its count allows, as thirty did not.
  constexpr std::size_t kBatch = 20;
  std::size_t overfull = 0;
  std::vector<std::string> past;
  for (std::size_t start = 0; start < replies.size(); start += kBatch) {
    const std::size_t end = std::min(replies.size(), start + kBatch);
    std::vector<std::string> batch;
    for (std::size_t k = start; k < end; ++k) batch.push_back(lp::written_reply(replies[k]));
    batch.push_back(margin_paragraph());
    const auto failing = lf::failing_piece(dir.path(), batch);
    if (failing) {
      ADD_FAILURE() << failing->first << "\n" << failing->second;
      continue;
    }
    const std::string text = typeset_text(dir.path() / "batch.pdf");
    Page page;
    read_page_words(dir.path() / "batch.pdf", page);
    overfull += count_of(read_file(dir.path() / "batch.log"), "Overfull \\hbox");
    for (const std::string& word : words_past_margin(page)) past.push_back(word);
    for (std::size_t k = start; k < end; ++k) {
      for (const std::string& marker : replies[k].words) EXPECT_TRUE(holds_word(text, marker)) << marker << " of\n" << replies[k].text;
    }
    // Every link of the page leads where the reply's link does, highlighted or not.
    for (const std::string& target : pdf_link_targets(dir.path() / "batch.pdf")) {
      EXPECT_NE(std::ranges::find(lp::kLinkTargets, target), std::end(lp::kLinkTargets)) << "a link to " << target;
    }
  }
  // No code span, address, call or word runs off the page (778 lines did, 882 words by more
  // than a few points, when code, sources and addresses could not break).
  std::printf("generated replies: %zu overfull lines, %zu words past the margin\n", overfull, past.size());
  std::string listed;
  for (std::size_t k = 0; k < past.size() && k < 20; ++k) listed += past[k] + "\n";
  EXPECT_TRUE(past.empty()) << past.size() << " words past the margin, among them:\n" << listed;
}

// Lists, items and quotes as the chat reads them, compiled and read back: numbered steps apart
// keep their numbers (and a list its first number), an item deeper than its sibling is kept,
// a fence, table or quote inside an item is one, and a highlight over a quote leaves the table,
// display or fence it holds as it stands. Each case's page text lies between two separators.
TEST(LatexPlaces, BlocksInListsAndQuotesCompileAsTheChatShowsThem) {
  struct Case {
    std::string text;
    bool highlighted;
    std::vector<std::string> in_order;  // what the page says, in this order
    std::vector<std::string> absent;    // what it must not print
    std::vector<std::string> written;   // what the LaTeX holds
    std::vector<std::string> present = {};  // what the page says anywhere (a table's cells)
  };
  const std::vector<Case> cases = {
      {"1. first step\n\n2. second step\n\n3. third step", false, {"1. first step", "2. second step", "3. third step"}, {}, {}},
      {"1. first step\n\n   ```\n   x = 1\n   ```\n\n2. second step\n3. third step", false,
       {"1. first step", "x = 1", "2. second step", "3. third step"}, {}, {}},
      // A fence at the margin ends the list; the next one starts at its own number.
      {"1. first step\n\n```\nx = 2\n```\n\n2. second step", false, {"1. first step", "x = 2", "2. second step"}, {}, {}},
      {"3. gamma step\n4. delta step", false, {"3. gamma step", "4. delta step"}, {"1. gamma"}, {}},
      {"- top item alpha\n    - deep item beta gamma\n  - middle item delta\n- last item epsilon", false,
       {"top item alpha", "deep item beta gamma", "middle item delta", "last item epsilon"}, {}, {}},
      {"- define it\n\n  ```python\n  def f(x):\n      return x\n  ```\n- call it", false, {"define it", "def f(x):", "return x", "call it"},
       {}, {"\\begin{alltt}\ndef f(x):\n    return x\n\\end{alltt}"}},
      {"- see the table\n\n  | aa | bb |\n  |---|---|\n  | cc | dd |\n- then the quote\n\n  > quoted words here", false,
       {"see the table", "then the quote", "quoted words here"}, {"|", ">"}, {"\\begin{tabular}", "\\begin{quote}"}, {"aa", "bb", "cc", "dd"}},
      {"> Intro\n>\n> | aa | bb |\n> |---|---|\n> | cc | dd |", true, {"Intro"}, {"|"}, {"\\begin{tabular}", "\\hl{"}, {"aa", "bb", "cc", "dd"}},
      {"> Before\n> $$\n> x^2 + y^2\n> $$\n> After", true, {"Before", "After"}, {"$$", "x^2"}, {"\\[", "\\hl{"}},
      {"> Run it\n>\n> ```\n> print(1)\n> ```", true, {"Run it", "print(1)"}, {"```", "\u201C"}, {"\\begin{alltt}\nprint(1)\n", "\\hl{"}},
      {"> | k | v |\n> |---|---|\n" + [] {
         std::string rows;
         for (int row = 1; row <= 30; ++row) rows += "> | row" + std::to_string(row) + " | value" + std::to_string(row) + " |\n";
         return rows;
       }(),
       true, {}, {"|"}, {"\\begin{longtable}"}, {"row1", "row15", "row30", "value1", "value15", "value30"}},
  };
  std::vector<std::string> pieces;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::unordered_map<std::string, std::vector<HighlightSpan>> spans;
    if (cases[k].highlighted) spans["m"] = {{0, cases[k].text.size(), HighlightColor::key}};
    const ExportItem item{ExportItemKind::tutor, cases[k].text, "m", 0};
    pieces.push_back("Qsep" + std::to_string(k) + "start");
    pieces.push_back(render_highlighted_latex(spans, item, cases[k].text));
    for (const std::string& written : cases[k].written) EXPECT_NE(pieces.back().find(written), std::string::npos) << written << "\nin\n" << pieces.back();
  }
  pieces.push_back("Qsepend");
  corvanel::testing::TempDir dir;
  const auto failing = lf::failing_piece(dir.path(), pieces);
  ASSERT_FALSE(failing) << failing->first << "\n" << failing->second;
  const std::string text = typeset_text(dir.path() / "batch.pdf");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::size_t from = text.find("Qsep" + std::to_string(k) + "start");
    const std::size_t to = text.find(k + 1 < cases.size() ? "Qsep" + std::to_string(k + 1) + "start" : "Qsepend");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << text;
    const std::string page = text.substr(from, to - from);
    std::size_t at = 0;
    for (const std::string& words : cases[k].in_order) {
      const std::size_t found = page.find(words, at);
      EXPECT_NE(found, std::string::npos) << "\"" << words << "\" of\n" << cases[k].text << "\npage: " << page;
      if (found != std::string::npos) at = found + words.size();
    }
    for (const std::string& words : cases[k].present) EXPECT_NE(page.find(words), std::string::npos) << words << " of\n" << cases[k].text << "\npage: " << page;
    for (const std::string& absent : cases[k].absent) EXPECT_EQ(page.find(absent), std::string::npos) << absent << " in\n" << page;
  }
}

}  // namespace
}  // namespace corvanel::notebook::latex::places
