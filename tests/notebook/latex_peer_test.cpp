// The LaTeX export against the real programs: pdfLaTeX (TeX Live, with the flags the download
// test uses) defines every control word the guard admits and compiles the export of a corpus of
// awkward sessions, with and without the figures converted to PDF by rsvg-convert; KaTeX (the
// page's renderer, with mhchem) renders every corpus formula the guard admits.
#include "notebook/latex/guard.h"
#include "notebook/latex/inline.h"
#include "notebook/session_export.h"
#include "store/session/record_json.h"
#include "support/files.h"
#include "support/latex_formulas.h"
#include "support/latex_places.h"
#include "support/node_peer.h"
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

const fs::path kCorpusPath = fs::path(CORVANEL_LATEX_FIXTURES_DIR) / "export_corpus.json";

struct Built {
  bool ok;
  std::string log;
};

Built pdflatex(const fs::path& folder, const std::string& tex) {
  const std::string command = "cd '" + folder.string() +
                              "' && pdflatex -no-shell-escape -halt-on-error -interaction=nonstopmode '" + tex +
                              "' > pdflatex.txt 2>&1 < /dev/null";
  const int status = std::system(command.c_str());
  // The first error and the lines after it, where TeX shows the input it stopped at.
  std::string log = read_file(folder / "pdflatex.txt");
  const auto error = log.find("\n!");
  log = error == std::string::npos ? log.substr(log.size() > 2000 ? log.size() - 2000 : 0) : log.substr(error, 1500);
  return {status == 0, log};
}

std::string preamble() {
  const std::string document = export_session_latex(store::session::SessionRecord{}, tools::citation::CitationStyle::apa).document;
  return document.substr(0, document.find("\\begin{document}"));
}

TEST(LatexPeer, EveryAdmittedControlWordIsDefinedUnderThePreamble) {
  corvanel::testing::TempDir dir;
  std::string body = "\\makeatletter\n";
  for (auto names : {latex_guard_macros(), latex_guard_unit_names()}) {
    for (std::string_view name : names) {
      body += "\\@ifundefined{" + std::string(name) + "}{\\typeout{UNDEFINED:" + std::string(name) + "}}{}\n";
    }
  }
  write_file(dir.path() / "names.tex", preamble() + "\\begin{document}\n" + body + "\\makeatother\nx\n\\end{document}\n");
  const Built built = pdflatex(dir.path(), "names.tex");
  ASSERT_TRUE(built.ok) << built.log;
  EXPECT_EQ(read_file(dir.path() / "names.log").find("UNDEFINED:"), std::string::npos) << read_file(dir.path() / "names.log");
}

// A session of the corpus messages as agent replies, each highlighted over its first line,
// with a learner message, a bookmark and one figure.
store::session::SessionRecord corpus_session() {
  const Json corpus = Json::parse(read_file(kCorpusPath));
  Json messages = Json::array({Json{{"role", "user"}, {"id", "u1"}, {"content", "Explain [this] with 100% $x$ & \\ce{H2O}"}}});
  Json annotations = Json::array();
  int n = 0;
  for (const auto& text : corpus["messages"]) {
    const std::string id = "a" + std::to_string(++n);
    messages.push_back(Json{{"role", "assistant"}, {"id", id}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}});
    const std::string first_line = text.get<std::string>().substr(0, text.get<std::string>().find('\n'));
    annotations.push_back(Json{{"id", "h" + id}, {"kind", "highlight"}, {"color", n % 3 == 0 ? "key" : n % 3 == 1 ? "exam" : "confusing"},
                               {"anchor", Json{{"messageId", id}, {"quote", first_line}, {"prefix", ""}, {"suffix", ""}, {"start", 0},
                                               {"end", 0}}},
                               {"note", "note on " + id + " 50%"}, {"createdAt", "2026-01-01T00:00:00.000Z"}});
  }
  messages.push_back(Json{{"role", "custom"}, {"id", "steer-j1"}, {"customType", "subagent-steer"}, {"content", "figure"},
                          {"details", Json{{"kind", "visual"},
                                           {"result", Json{{"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
                                                                   "<rect width=\"40\" height=\"20\" fill=\"teal\"/></svg>"}}}}}});
  annotations.push_back(Json{{"id", "b1"}, {"kind", "bookmark"}, {"label", "Odd {label} \xF0\x9F\x98\x80 \xEE\x80\x81mark"},
                             {"anchor", Json{{"messageId", "a7"}, {"quote", ""}, {"prefix", ""}, {"suffix", ""}, {"start", 0}, {"end", 0}}},
                             {"createdAt", "2026-01-01T00:00:00.000Z"}});
  const Json session{{"id", "corpus"}, {"title", "Corpus: % & \xD0\xB4 \xF0\x9F\x98\x80 \xEE\x80\x80"}, {"messages", messages}, {"annotations", annotations}};
  auto record = store::session::parse_session_record(session.dump());
  EXPECT_TRUE(record.has_value());
  return record.value_or(store::session::SessionRecord{});
}

TEST(LatexPeer, CorpusAndGoldenDocumentsCompileWithAndWithoutFigurePdfs) {
  corvanel::testing::TempDir dir;
  const LatexExport exported = export_session_latex(corpus_session(), tools::citation::CitationStyle::apa);
  ASSERT_EQ(exported.figures.size(), 1u);
  // Marks typed into the title and a label are not left for pdfLaTeX.
  EXPECT_EQ(exported.document.find("\xEE\x80"), std::string::npos);
  write_file(dir.path() / "corpus.tex", exported.document);
  write_file(dir.path() / "golden.tex", read_file(fs::path(CORVANEL_EXPORT_GOLDEN_DIR) / "export_session.tex"));
  for (const char* tex : {"corpus.tex", "golden.tex"}) {
    const Built built = pdflatex(dir.path(), tex);
    EXPECT_TRUE(built.ok) << tex << "\n" << built.log;
  }
  EXPECT_NE(read_file(dir.path() / "corpus.log").find("Output written"), std::string::npos);

  fs::create_directories(dir.path() / "figures");
  write_file(dir.path() / exported.figures[0].path, exported.figures[0].svg);
  const std::string convert = "rsvg-convert -f pdf -o '" + (dir.path() / "figures" / "figure-1.pdf").string() + "' '" +
                              (dir.path() / exported.figures[0].path).string() + "'";
  ASSERT_EQ(std::system(convert.c_str()), 0) << "rsvg-convert (scripts/deps installs librsvg2-bin)";
  for (const char* tex : {"corpus.tex", "golden.tex"}) {
    const Built built = pdflatex(dir.path(), tex);
    EXPECT_TRUE(built.ok) << tex << "\n" << built.log;
    const std::string log = read_file(dir.path() / (std::string(tex, std::string_view(tex).find('.')) + ".log"));
    EXPECT_NE(log.find("figure-1.pdf"), std::string::npos) << tex << ": the figure PDF is used";
  }
}

// A session of agent replies holding `paragraphs`, a few hundred to a reply.
store::session::SessionRecord reply_session(const std::vector<std::string>& paragraphs) {
  Json messages = Json::array({Json{{"role", "user"}, {"id", "u1"}, {"content", "Show me"}}});
  std::string reply;
  int n = 0;
  auto flush = [&] {
    messages.push_back(Json{{"role", "assistant"}, {"id", "a" + std::to_string(++n)}, {"content", Json::array({Json{{"type", "text"}, {"text", reply}}})}});
    reply.clear();
  };
  for (std::size_t k = 0; k < paragraphs.size(); ++k) {
    reply += paragraphs[k] + "\n\n";
    if (k % 300 == 299) flush();
  }
  if (!reply.empty()) flush();
  auto record = store::session::parse_session_record(Json{{"id", "s"}, {"title", "T"}, {"messages", messages}}.dump());
  EXPECT_TRUE(record.has_value());
  return record.value_or(store::session::SessionRecord{});
}

Built compile_export(const fs::path& folder, const store::session::SessionRecord& session) {
  write_file(folder / "export.tex", export_session_latex(session, tools::citation::CitationStyle::apa).document);
  return pdflatex(folder, "export.tex");
}

TEST(LatexPeer, CutAndGeneratedFormulasCompileInlineAndDisplayed) {
  // Whatever the guard admits compiles and whatever it refuses is written as source: every cut
  // of every corpus formula (a reply stopped mid-formula), and every admitted control word
  // alone, as a script, as a lone argument and before arguments.
  const Json corpus = Json::parse(read_file(kCorpusPath));
  std::vector<std::string> formulas = {"\\frac", "x = \\sqrt", "\\frac{1}", "\\sqrt[3", "\\left(\\right", "x^", "\\big"};
  for (const auto& formula : corpus["formulas"]) {
    const std::string text = formula.get<std::string>();
    for (std::size_t cut = 1; cut <= text.size(); ++cut) formulas.push_back(text.substr(0, cut));
  }
  // The options of the unit macros are siunitx's keys, a grammar of their own.
  constexpr std::string_view kUnitMacros[] = {"SI", "SIrange", "ang", "num", "numrange", "qty", "qtyrange", "si", "unit"};
  for (std::string_view name : latex_guard_macros()) {
    const std::string word = "\\" + std::string(name);
    for (const std::string& formula : {word, "x^" + word, "x_" + word + " y", "\\frac" + word + "2", "\\sqrt" + word,
                                       word + " x", word + "{1}{2}"}) {
      formulas.push_back(formula);
    }
    if (std::ranges::find(kUnitMacros, name) == std::end(kUnitMacros)) formulas.push_back(word + "[2]{1}");
  }
  std::vector<std::string> paragraphs = {"$x^$ and $y_$ cut short, then $$\\frac{1}$$"};
  std::size_t admitted = 0;
  for (const std::string& formula : formulas) {
    paragraphs.push_back("Inline $" + formula + "$ here.");
    paragraphs.push_back("$$" + formula + "$$");
    admitted += latex_guard(formula, false, GuardPlace::display_math) ? 1 : 0;
  }
  EXPECT_GT(admitted, formulas.size() / 3);
  EXPECT_LT(admitted, formulas.size());
  corvanel::testing::TempDir dir;
  const Built built = compile_export(dir.path(), reply_session(paragraphs));
  EXPECT_TRUE(built.ok) << built.log;
}

TEST(LatexPeer, LongLinesAndDeepNestingCompile) {
  // TeX reads a line into a buffer of 200,000 bytes and allows 255 groups: replies that pass
  // either are written so that they compile.
  const auto repeated = [](std::string_view piece, std::size_t n) {
    std::string text;
    text.reserve(piece.size() * n);
    for (std::size_t k = 0; k < n; ++k) text += piece;
    return text;
  };
  // Each line past the buffer (the figures of replies that once stopped the run), without a space
  // where a break must fall between tokens.
  const std::vector<std::string> paragraphs = {
      repeated("word ", 50'000),
      repeated("x", 210'000),
      repeated("\u00e9\u00e8", 40'000),
      "$" + repeated("{", 100'000) + "x" + repeated("}", 100'000) + "$",
      repeated(">", 100'000) + " deep",
      "$" + repeated("\\left(", 20'000) + "x" + repeated("\\right)", 20'000) + "$",
      "$$" + repeated("\\frac{", 5'000) + "1" + repeated("}{2}", 5'000) + "$$",
      "$$" + repeated("\\phantom{", 12) + "1" + repeated("}", 12) + "$$",
      "```\n" + repeated("y", 210'000) + "\n" + repeated("z\u00e9", 70'000) + "\n```",
      "[link](https://example.org/" + repeated("a", 5'000) + ") and " + repeated("\\#", 5'000),
      // Links of 300 KB: an autolink, a link and an image.
      "<https://example.org/" + repeated("b", 300'000) + ">",
      "[x](https://example.org/" + repeated("c%", 150'000) + ") ![d](https://example.org/" + repeated("d", 300'000) + ")",
  };

  corvanel::testing::TempDir dir;
  const Built built = compile_export(dir.path(), reply_session(paragraphs));
  EXPECT_TRUE(built.ok) << built.log;
}

TEST(LatexPeer, AChatOfAThousandChemistryCallsCompilesWithinTheDocumentsBudget) {
  // mhchem reads some 6 ms a character: 1,200 admitted \ce in one chat took 113 s to compile,
  // one formula of 3,000 \ce{H2O} 90 s. The document's formulas share one budget; past it they
  // are written as source.
  std::vector<std::string> paragraphs;
  for (int k = 0; k < 1200; ++k) paragraphs.push_back("Step " + std::to_string(k) + ": \\ce{H2O} and $\\ce{H2O}$.");
  std::string bomb = "$$";
  for (int k = 0; k < 3000; ++k) bomb += "\\ce{H2O}";
  paragraphs.insert(paragraphs.begin(), bomb + "$$");
  const std::string document = export_session_latex(reply_session(paragraphs), tools::citation::CitationStyle::apa).document;
  std::size_t set = 0;
  for (std::size_t at = document.find("\\ce{H2O}"); at != std::string::npos; at = document.find("\\ce{H2O}", at + 1)) ++set;
  EXPECT_GT(set, 100u);
  ASSERT_LT(set, 400u) << "of 2,400 calls and the formula of 3,000";
  // The source is one long word, with places to break.
  EXPECT_NE(document.find("\\textbackslash{}ce\\{H2O\\}\\allowbreak{}\\textbackslash{}ce"), std::string::npos)
      << "the formula of 3,000 as source";
  corvanel::testing::TempDir dir;
  write_file(dir.path() / "export.tex", document);
  const Built built = pdflatex(dir.path(), "export.tex");
  EXPECT_TRUE(built.ok) << built.log;
}

TEST(LatexPeer, WhatLengthsMakeStaysWithinTheDocumentsBudget) {
  // 83,328 admitted copies of $\rule{1000pt}{1000pt}$ made 83,344 pages (99 s, 21 MB): a rule,
  // a space and a row's extra space cost the page or the lines they fill. Of 2,000 of each,
  // about fifty rules and rows and some 1,500 spaces are set; the rest is written as source.
  std::vector<std::string> paragraphs;
  for (int k = 0; k < 2000; ++k) paragraphs.push_back("Rule $\\rule{1000pt}{1000pt}$ wide $\\hspace{1000pt}$ tall $$x \\\\[1000pt] y$$");
  const std::string document = export_session_latex(reply_session(paragraphs), tools::citation::CitationStyle::apa).document;
  std::size_t rules = 0;
  for (std::size_t at = document.find("$\\rule{"); at != std::string::npos; at = document.find("$\\rule{", at + 1)) ++rules;
  EXPECT_GT(rules, 5u);
  EXPECT_LT(rules, 120u);
  corvanel::testing::TempDir dir;
  write_file(dir.path() / "export.tex", document);
  const Built built = pdflatex(dir.path(), "export.tex");
  ASSERT_TRUE(built.ok) << built.log;
  const std::string log = read_file(dir.path() / "export.log");
  const auto written = log.find("Output written on export.pdf (");
  ASSERT_NE(written, std::string::npos);
  EXPECT_LT(std::atoi(log.c_str() + written + 30), 300) << log.substr(written, 80);
}

TEST(LatexPeer, HighlightedChemistryInItsBoxDrawsFromTheBudgetOnce) {
  // A highlighted \ce stands beside \hl in a box of the highlight's colour, set once: 600 of
  // them under one highlight cost what 600 plain ones do (drawn six times over, 7 of 20 in a
  // reply were written as source although the boxes compile faster than the plain calls).
  std::string line;
  for (int k = 0; k < 600; ++k) line += "\\ce{H2O} ";
  const auto exported = [&](bool highlighted) {
    const Json messages = Json::array({Json{{"role", "user"}, {"id", "u1"}, {"content", "Show me"}},
                                       Json{{"role", "assistant"}, {"id", "a1"}, {"content", Json::array({Json{{"type", "text"}, {"text", line}}})}}});
    Json annotations = Json::array();
    if (highlighted) {
      annotations.push_back(Json{{"id", "h1"}, {"kind", "highlight"}, {"color", "key"},
                                 {"anchor", Json{{"messageId", "a1"}, {"quote", line}, {"prefix", ""}, {"suffix", ""},
                                                 {"start", 0}, {"end", 0}}},
                                 {"createdAt", "2026-01-01T00:00:00.000Z"}});
    }
    auto record = store::session::parse_session_record(
        Json{{"id", "s"}, {"title", "T"}, {"messages", messages}, {"annotations", annotations}}.dump());
    EXPECT_TRUE(record.has_value());
    return export_session_latex(record.value_or(store::session::SessionRecord{}), tools::citation::CitationStyle::apa).document;
  };
  const auto calls_set = [](const std::string& document) {
    std::size_t set = 0;
    for (std::size_t at = document.find("\\ce{H2O}"); at != std::string::npos; at = document.find("\\ce{H2O}", at + 1)) ++set;
    return set;
  };
  const std::string document = exported(true);
  ASSERT_NE(document.find("\\colorbox{cvhlkey}{\\ce{H2O}}"), std::string::npos);
  const std::size_t set = calls_set(document);
  const std::size_t plain = calls_set(exported(false));
  EXPECT_LE(set, plain);
  EXPECT_GE(set + 2, plain);
  EXPECT_GT(set, 100u);
  ASSERT_LT(set, 600u);
  corvanel::testing::TempDir dir;
  write_file(dir.path() / "export.tex", document);
  const Built built = pdflatex(dir.path(), "export.tex");
  EXPECT_TRUE(built.ok) << built.log;
}

TEST(LatexPeer, ProbedFormulasCompileOrAreWrittenAsSource) {
  // Replies that once stopped pdfLaTeX, each inline, displayed and as a display block: the
  // guard reads them as TeX does (alignment tabs, groups, text accents, limits, scripts,
  // generalised fractions, argument contents, lengths, row rules, tags, nesting cost), so each
  // either compiles or is written as its source.
  const auto nested = [](std::string_view open, int n, std::string_view inner, std::string_view close) {
    std::string text;
    for (int k = 0; k < n; ++k) text += open;
    text += inner;
    for (int k = 0; k < n; ++k) text += close;
    return text;
  };
  const std::vector<std::string> formulas = {
      "a & b", "\\text{a & b}", " {\\left( a } \\right) ", "\\left( {\\middle|} \\right)",
      "{\\begin{matrix} a } \\end{matrix}", "\\^{x}", "\\'a", "\\\"a", "\\~a", "\\=a", "\\.a", "\\`a", "a\\<b",
      "\\alpha\\limits^2", "x^a^b", "x_a_b", "a\\atop b\\atop c", "a\\over b\\over c", "x^2'", "x'_a^b",
      "\\num{abc}", "\\SI{abc}{\\meter}", "\\ang{x}", "\\si{\\per}", "\\genfrac{}{}{x}{}{a}{b}",
      "\\begin{alignat}{x}a&b\\end{alignat}", "\\begin{array}{x}a\\end{array}", "\\begin{array}a\\end{array}",
      "\\hspace{99999pt}", "\\rule{1pt}{20000pt}", "\\begin{array}{cc}a \\hline & b\\end{array}",
      "\\tag{1}\\tag{2} x", "\\begin{align}a\\tag{1}\\tag{2}\\end{align}", "\\begin{matrix}a&b&c&d&e&f&g&h&i&j&k\\end{matrix}",
      "\\begin{cases}a&b&c\\end{cases}", "a \\\\ [x] b", "\\begin{align}a\\tag{1}\\end{align}",
      nested("\\sqrt[{}]{", 10, "x", "}"), nested("\\sqrt[{}]{", 12, "x", "}"), nested("\\overset{a}{", 14, "x", "}"),
      nested("\\xrightarrow{", 18, "x", "}"), nested("\\text{\\textbf{", 6, "x", "}}"),
  };
  std::vector<std::string> paragraphs;
  for (const std::string& formula : formulas) {
    paragraphs.push_back("Inline $" + formula + "$ and \\(" + formula + "\\) here.");
    paragraphs.push_back("$$" + formula + "$$");
    paragraphs.push_back("Units \\SI{3}{" + formula + "} and \\ce{" + formula + "}.");
  }
  corvanel::testing::TempDir dir;
  const Built built = compile_export(dir.path(), reply_session(paragraphs));
  EXPECT_TRUE(built.ok) << built.log;
  for (const char* refused : {"a & b", "x^a^b", "\\^{x}", "\\alpha\\limits^2", "\\hspace{99999pt}", "\\num{abc}"}) {
    EXPECT_FALSE(latex_guard(refused, false, GuardPlace::display_math)) << refused;
  }
}

TEST(LatexPeer, GeneratedFormulasTheGuardAdmitsCompileInBatches) {
  // Formulas made from the guard's own alphabet with a fixed seed: every one it admits, written
  // as the export writes it, compiles (each batch within its time; a failing batch is halved
  // down to the formula).
  namespace lf = corvanel::testing::latex_formulas;
  lf::Choices choices(20260101);
  lf::Generator generator(choices);
  std::vector<std::string> pieces;
  std::size_t generated = 0;
  for (int k = 0; k < 800; ++k) {
    const std::string formula = generator.formula(1 + choices.below(4));
    ++generated;
    if (auto written = lf::written_inline(formula)) pieces.push_back(*written);
    if (auto written = lf::written_display(formula)) pieces.push_back(*written);
    if (k % 3 == 0) {
      if (auto written = lf::written_text(generator.text_call())) pieces.push_back(*written);
    }
  }
  EXPECT_GT(pieces.size(), 150u) << "of " << generated;
  corvanel::testing::TempDir dir;
  for (std::size_t start = 0; start < pieces.size(); start += 50) {
    const std::vector<std::string> batch(pieces.begin() + start, pieces.begin() + std::min(pieces.size(), start + 50));
    const auto failing = lf::failing_piece(dir.path(), batch);
    EXPECT_FALSE(failing.has_value()) << failing->first << "\n" << failing->second;
  }
}

TEST(LatexPeer, ABatchTypesetsUnderTheDumpedPreambleAsUnderTheWrittenOne) {
  // The batches load the export's preamble from a format dumped once: a package that behaved
  // otherwise when preloaded would make them prove something of another document. Formulas,
  // chemistry, units, tables and highlighted replies typeset to the same words and lines both ways.
  namespace lf = corvanel::testing::latex_formulas;
  namespace lp = corvanel::testing::latex_places;
  ASSERT_TRUE(lf::PreambleFormat::get().path().has_value()) << "the preamble did not dump as a format";
  lf::Choices choices(20261229);
  lf::Generator generator(choices);
  std::vector<std::string> pieces;
  std::size_t word = 0;
  for (int k = 0; k < 40; ++k) {
    const std::string formula = generator.formula(1 + choices.below(4));
    if (auto written = lf::written_inline(formula)) pieces.push_back(*written);
    if (auto written = lf::written_display(formula)) pieces.push_back(*written);
    if (auto written = lf::written_text(generator.text_call())) pieces.push_back(*written);
    if (k % 4 == 0) {
      const lp::HighlightedReply reply = lp::highlighted_reply(choices, word);
      word += reply.words.size();
      pieces.push_back(lp::written_reply(reply));
    }
  }
  corvanel::testing::TempDir dir;
  const auto typeset = [&](bool preloaded) {
    const lf::Compiled compiled = lf::compile_pieces(dir.path(), pieces, lf::batch_seconds(pieces.size()), preloaded);
    EXPECT_TRUE(compiled.ok) << compiled.log;
    const std::string command = "pdftotext -layout -enc UTF-8 '" + (dir.path() / "batch.pdf").string() + "' '" +
                                (dir.path() / "batch.txt").string() + "' < /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(dir.path() / "batch.txt");
  };
  const std::string written = typeset(false);
  const std::string preloaded = typeset(true);
  EXPECT_GT(written.size(), 2000u);
  EXPECT_EQ(preloaded, written);
}

TEST(LatexPeer, KatexRendersEveryCorpusFormulaTheGuardAdmits) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("tests/peers/node_modules missing (scripts/deps installs it)");
  const Json corpus = Json::parse(read_file(kCorpusPath));
  // Each formula as the export writes it: between dollars (display environments rewritten) and
  // as a display block.
  Json admitted = Json::array();
  std::size_t refused = 0;
  for (const auto& formula : corpus["formulas"]) {
    const std::string text = formula.get<std::string>();
    const std::string rewritten = math_env_to_latex(text);
    const bool inline_ok = latex_guard(text, false, GuardPlace::inline_math) &&
                           !holds_display_environment(rewritten, GuardPlace::inline_math);
    const bool display_ok = latex_guard(text, false, GuardPlace::display_math);
    if (!inline_ok && !display_ok) ++refused;
    // siunitx has no KaTeX counterpart: unit calls are checked by pdfLaTeX alone.
    if (text.find("\\SI") != std::string::npos || text.find("\\qty") != std::string::npos) continue;
    if (inline_ok) admitted.push_back(Json{{"latex", rewritten}, {"display", false}});
    if (display_ok) admitted.push_back(Json{{"latex", text}, {"display", true}});
  }
  ASSERT_GT(admitted.size(), 15u);
  EXPECT_GT(refused, 8u);
  std::string failure;
  const auto answer = corvanel::testing::run_node_peer("katex_parse.mjs", Json{{"formulas", admitted}}, &failure);
  ASSERT_TRUE(answer.has_value()) << failure;
  EXPECT_EQ((*answer)["version"], "0.16.21");
  for (const auto& failed : (*answer)["failures"]) {
    ADD_FAILURE() << failed["formula"].dump() << "\n  " << failed["message"].get<std::string>();
  }
}

}  // namespace
}  // namespace corvanel::notebook::latex
