// The LaTeX import reads back what the session export writes: a reply exported, imported and
// exported again keeps its fenced code, its code spans and its links' addresses, highlighted or
// not.
#include "notebook/latex/blocks.h"
#include "notebook/latex/highlight.h"
#include "notebook/latex/import.h"
#include "notebook/session_export.h"
#include "store/session/record_json.h"
#include "support/latex_places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::notebook::latex {
namespace {

std::string imported(std::string_view latex) {
  std::string markdown = latex_to_markdown("reply.tex", latex, {});
  if (markdown.ends_with('\n')) markdown.pop_back();
  return markdown;
}

// The reply as the export writes it, highlighted whole when asked.
std::string exported(const std::string& markdown, bool highlighted) {
  std::unordered_map<std::string, std::vector<HighlightSpan>> spans;
  if (highlighted) spans["m"] = {{0, markdown.size(), HighlightColor::key}};
  return render_highlighted_latex(spans, ExportItem{ExportItemKind::tutor, markdown, "m", 0}, markdown);
}

struct Case {
  std::string markdown;
  std::string read_back = {};  // when the import gives other Markdown than typed (which exports the same)
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Fenced code: typed backslashes, braces, "%", quotes, a typed \end{alltt}, a line longer
      // than the page (wrapped after an arrow); a tab comes back as the spaces to its stop.
      {"```\nif (a) { b(\"c\\n\"); }  % not a comment\n  '~' & $ # ^ _ -- ,, `q` \\end{alltt}\n```"},
      {"```python\ndef f(x):\n    return {'k': x}  # " + std::string(90, 'x') + " end\n```",
       "```\ndef f(x):\n    return {'k': x}  # " + std::string(90, 'x') + " end\n```"},
      {"```\nint\tx = 1;\n\tif (a) b();\n```", "```\nint     x = 1;\n        if (a) b();\n```"},
      {"~~~\nfence ``` inside\n~~~", "~~~~\nfence ``` inside\n~~~~"},
      // Code spans: every character latex_escape_code writes otherwise than typed.
      {"Run `git commit --amend` and `i--` then `a,,b`."},
      {"Quotes `'q'` and `` `x` `` and ``` `` ``` stay.", "Quotes `'q'` and `` `x` `` and ` `` ` stay."},
      {"Paths `C:\\Users\\me` and `\\alpha{}` and `{a}` here."},
      {"Signs `a<b>c|d` and `x^2 ~y` and `\"s\"` and `100% & #1 $5 _u`."},
      {"Spaces `x  y` and `a   b` are kept."},
      {"Symbols `\u03b1 \u2192 \u2264` and `\u00b0C` and `\u2212 1` and `\u00c5` stay."},
      {"Letters `\u0133` and an emoji `\U0001F600` and a long `abcdefghijklmnopqrstuvwxyz_0123456789.field` word.",
       "Letters `ij` and an emoji `\U0001F600` and a long `abcdefghijklmnopqrstuvwxyz_0123456789.field` word."},
      {"Ligatures `<<x>>` and `` !` ?` `` and `a``b` stay."},
      // Links and addresses.
      {"See [the page](https://e.org/p%20q#frag) and [query](https://e.org/a_b?x=1&y=2#part%41)."},
      // \href ends an address at its second "#": the later ones are written "%23".
      {"Two [marks](https://e.org/x#y#z) and <https://e.org/a#b#c> and <https://e.org/~u/c''d>.",
       "Two [marks](https://e.org/x#y%23z) and <https://e.org/a#b#c> and <https://e.org/~u/c''d>."},
      {"Odd [braces](https://e.org/%7Ba%7D%5Eb~c) and [wiki](https://en.wikipedia.org/wiki/Entropy_(physics))."},
  };
  return table;
}

TEST(LatexRoundTrip, TheImportReadsBackFencesCodeSpansAndAddressesAsTheExportWroteThem) {
  for (const bool highlighted : {false, true}) {
    for (const Case& c : cases()) {
      const std::string first = exported(c.markdown, highlighted);
      const std::string markdown = imported(first);
      const std::string& expected = c.read_back.empty() ? c.markdown : c.read_back;
      EXPECT_EQ(markdown, expected) << (highlighted ? "highlighted" : "plain") << "\nwritten\n" << first;
      // Exported again, the same LaTeX.
      EXPECT_EQ(exported(markdown, highlighted), first) << markdown;
    }
  }
}

TEST(LatexRoundTrip, AHighlightedAutolinkComesBackAsAnAutolink) {
  // A highlight writes an autolink as \href with the address shown in typewriter type.
  const std::string markdown = "Read <https://e.org/a#b#c?x=1&y=2> now.";
  const std::string written = exported(markdown, true);
  ASSERT_NE(written.find("\\href{https://e.org/a\\#b\\%23c?x=1&y=2}"), std::string::npos) << written;
  EXPECT_EQ(imported(written), markdown) << written;
}

TEST(LatexRoundTrip, GeneratedHighlightedRepliesKeepTheirCodeSpansAndAddresses) {
  // Tutor replies with highlights at random edges, as the places test writes them: each code
  // span and each link's address comes back as typed.
  namespace lp = corvanel::testing::latex_places;
  corvanel::testing::latex_formulas::Choices choices(121);
  std::size_t spans = 0;
  std::size_t addresses = 0;
  for (int n = 0; n < 300; ++n) {
    const lp::HighlightedReply reply = lp::highlighted_reply(choices, 1);
    const std::string written = lp::written_reply(reply);
    const std::string markdown = imported(written);
    for (std::size_t at = reply.text.find("`code_span(x * y)`"); at != std::string::npos; at = reply.text.find("`code_span", at + 1)) ++spans;
    const auto count = [](std::string_view text, std::string_view what) {
      std::size_t found = 0;
      for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++found;
      return found;
    };
    EXPECT_EQ(count(markdown, "`code_span(x * y)`"), count(reply.text, "`code_span(x * y)`")) << reply.text << "\n\n" << written;
    for (const std::string_view target : lp::kLinkTargets) {
      for (const std::string_view form : {"(", "<"}) {
        const std::string link = std::string(form) + std::string(target) + (form == "(" ? ")" : ">");
        addresses += count(reply.text, link);
        EXPECT_EQ(count(markdown, link), count(reply.text, link)) << link << "\n" << reply.text << "\n\n" << written << "\n\n" << markdown;
      }
    }
  }
  EXPECT_GT(spans, 50u);
  EXPECT_GT(addresses, 50u);
}

TEST(LatexRoundTrip, AWholeExportedSessionImportsWithItsRepliesAsTyped) {
  // The document's preamble, headings and highlights leave no words of their own in the notes
  // ("cvhlkey" was the colour's name read as text).
  std::string reply;
  for (const Case& c : cases()) reply += (c.read_back.empty() ? c.markdown : c.read_back) + "\n\n";
  reply.resize(reply.size() - 2);
  const Json messages = Json::array({Json{{"role", "user"}, {"id", "u1"}, {"content", "Show me"}},
                                     Json{{"role", "assistant"}, {"id", "a1"},
                                          {"content", Json::array({Json{{"type", "text"}, {"text", reply}}})}}});
  const Json annotations = Json::array({Json{{"id", "h1"}, {"kind", "highlight"}, {"color", "exam"},
                                             {"anchor", Json{{"messageId", "a1"}, {"quote", reply}, {"prefix", ""}, {"suffix", ""},
                                                             {"start", 0}, {"end", reply.size()}}},
                                             {"createdAt", "2026-01-01T00:00:00.000Z"}}});
  const auto record = store::session::parse_session_record(
      Json{{"id", "s"}, {"title", "Round trip"}, {"messages", messages}, {"annotations", annotations}}.dump());
  ASSERT_TRUE(record.has_value());
  const LatexExport exported = export_session_latex(*record, tools::citation::CitationStyle::apa);
  const std::string markdown = imported(exported.document);
  EXPECT_NE(markdown.find(reply), std::string::npos) << markdown << "\n\nof\n\n" << exported.document;
  EXPECT_EQ(markdown.find("cvhl"), std::string::npos) << markdown;
}

}  // namespace
}  // namespace corvanel::notebook::latex
