/*
 * Checks how one chat session is exported to Markdown and LaTeX, from the file name and attachment
 * paths to highlights, citations and complete documents. Sessions are parsed from JSON, either
 * written inline or read from the golden folder, and then passed to the export functions. The
 * small helpers are tested with tables of inputs and results, while whole documents are compared
 * with golden files or searched for the fragments that matter.
 */
#include "notebook/export_items.h"
#include "notebook/session_export.h"
#include "store/session/record_json.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace corvanel::notebook {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::write_file;

// Holds both sides of the golden tests: the session JSON that is read in and the Markdown and
// LaTeX files expected from it.
const fs::path kExportGoldenDir = CORVANEL_EXPORT_GOLDEN_DIR;

// On a parse failure the test is marked failed and an empty record is returned, so the caller can
// go on without touching a missing value.
store::session::SessionRecord export_session_from(const std::string& json) {
  auto record = store::session::parse_session_record(json);
  EXPECT_TRUE(record.has_value()) << record.error().text();
  return record.value_or(store::session::SessionRecord{});
}

void expect_export_golden(const std::string& actual, const std::string& name) {
  EXPECT_EQ(actual, corvanel::testing::golden_file(actual, kExportGoldenDir / name)) << name;
}

TEST(ExportFileSlug, LowerCaseAsciiWordsJoinedByOneDash) {
  struct Case {
    std::string title, slug;
  };
  // Each run of characters outside a-z and 0-9 becomes one dash, and dashes at the ends are
  // dropped. In "Qu\xC3\xA9 es ATP" the accented letter and the space form a single run, giving
  // "qu-es-atp". A title with nothing left, or an empty one, falls back to "session".
  const std::vector<Case> cases = {
      {"  Photosynthesis: Light Reactions (Part 2)!  ", "photosynthesis-light-reactions-part-2"},
      {"Cell Biology: Week 3!", "cell-biology-week-3"},
      {"Qu\xC3\xA9 es ATP", "qu-es-atp"},
      {"\xC3\x89tude", "tude"},  // lower-cased first: the accented capital is one "-"
      {"--a--b--", "a-b"},
      {"?!* ()", "session"},
      {"\xE5\x85\x89\xE5\x90\x88\xE4\xBD\x9C\xE7\x94\xA8", "session"},
      {"", "session"},
  };
  for (const Case& c : cases) EXPECT_EQ(export_file_slug(c.title), c.slug) << c.title;
}

struct NamedAttachment {
  std::string name;
  std::string kind;
  // Identifies the stored file: two attachments with equal paths count as the same file, while
  // equal names with different paths do not.
  std::string path;
  bool sent = true;
};

std::string session_with_attachments(const std::vector<NamedAttachment>& attachments) {
  Json list = Json::array();
  int n = 0;
  for (const NamedAttachment& a : attachments) {
    // Ids are numbered from att_1 in list order. Elements of a braced list are evaluated left to
    // right, so the increment happens once per attachment.
    list.push_back(Json{{"id", "att_" + std::to_string(++n)}, {"name", a.name}, {"kind", a.kind},
                        {"path", a.path}, {"sent", a.sent}});
  }
  return Json{{"id", "c"}, {"title", "t"}, {"attachments", list}}.dump();
}

TEST(ExportAttachmentNames, UniqueArchivePathsForSentAttachments) {
  struct Case {
    std::vector<NamedAttachment> attachments;
    std::vector<std::string> expected;  // display name, archive path, "first" or "again"
  };
  // A taken name gets the lowest free number from 2. In the second case "a (2).pdf" is already
  // used by a real file, so the repeated "a.pdf" becomes "a (3).pdf". The number goes before the
  // last extension, but a leading dot does not start one, hence ".env (2)". Folders are shown with
  // a trailing slash that the archive path lacks. A name of just ".." becomes "file".
  const std::vector<Case> cases = {
      {{{"notes.pdf", "file", "p1/notes.pdf"}, {"notes.pdf", "file", "p2/notes.pdf"}},
       {"notes.pdf attachments/notes.pdf first", "notes.pdf attachments/notes (2).pdf first"}},
      {{{"a.pdf", "file", "p1/a.pdf"}, {"a (2).pdf", "file", "p2/a (2).pdf"}, {"a.pdf", "file", "p3/a.pdf"}},
       {"a.pdf attachments/a.pdf first", "a (2).pdf attachments/a (2).pdf first", "a.pdf attachments/a (3).pdf first"}},
      {{{".env", "file", "p1/.env"}, {".env", "file", "p2/.env"}},
       {".env attachments/.env first", ".env attachments/.env (2) first"}},
      {{{"archive.tar.gz", "file", "p1/x"}, {"archive.tar.gz", "file", "p2/x"}},
       {"archive.tar.gz attachments/archive.tar.gz first", "archive.tar.gz attachments/archive.tar (2).gz first"}},
      {{{"data", "folder", "p1/data"}, {"data.v1", "folder", "p2/data.v1"}, {"data", "folder", "p3/data"}},
       {"data/ attachments/data first", "data.v1/ attachments/data.v1 first", "data/ attachments/data (2) first"}},
      // The same stored file listed twice is packed once, under its first path.
      {{{"same.txt", "file", "p1/same.txt"}, {"other", "file", "p2/other"}, {"same.txt", "file", "p1/same.txt"}},
       {"same.txt attachments/same.txt first", "other attachments/other first", "same.txt attachments/same.txt again"}},
      // Unsent attachments take no name.
      {{{"x.txt", "file", "p1/x.txt", false}, {"x.txt", "file", "p2/x.txt"}}, {"x.txt attachments/x.txt first"}},
      // A name that would climb out of attachments/ is cleaned.
      {{{"..", "file", "p1/f"}, {"a/../../b", "file", "p2/f"}}, {".. attachments/file first", "a/../../b attachments/b first"}},
  };
  for (const Case& c : cases) {
    const auto record = export_session_from(session_with_attachments(c.attachments));
    std::vector<std::string> got;
    for (const ExportAttachment& a : export_attachment_names(record)) {
      // Joins the three results into one string, so that a mismatch prints readable lines and a
      // missing or extra entry shows up in the same comparison.
      got.push_back(a.display_name + " " + a.archive_path + (a.first_use ? " first" : " again"));
    }
    EXPECT_EQ(got, c.expected) << c.attachments.front().name;
  }
}

TEST(ExportItems, FiguresAndPracticeThinkingInMessageOrder) {
  const auto record = export_session_from(read_file(kExportGoldenDir / "export_session.json"));
  std::vector<std::string> got;
  for (const ExportItem& item : collect_export_items(record)) {
    // Items without a message id print as "-", and the text is cut to 12 bytes, enough to tell the
    // items apart.
    const char* kind = item.kind == ExportItemKind::learner ? "learner" : item.kind == ExportItemKind::tutor ? "tutor" : "figure";
    got.push_back(std::string(kind) + " " + item.message_id.value_or("-") + " " + std::to_string(item.offset) + " " +
                  item.text.substr(0, 12));
  }
  // Message a1 appears twice because its text is split into pieces; the second starts at byte 63
  // of the message. Practice thinking comes out as a learner item without a message id, and u2
  // keeps its place although its text is empty.
  const std::vector<std::string> expected = {
      "learner u1 0 What does AT",  "tutor a1 0 ## Energy\n\nA", "tutor a1 63 A figure fol",
      "figure - 0 <svg xmlns=\"", "learner - 0 It stores en", "learner u2 0 ", "tutor a3 0 ### Rates\n\nT",
  };
  EXPECT_EQ(got, expected);
}

TEST(SessionExport, MarkdownAndLatexDocuments) {
  const auto record = export_session_from(read_file(kExportGoldenDir / "export_session.json"));
  expect_export_golden(export_session_markdown(record), "export_session.md");
  const LatexExport latex = export_session_latex(record, tools::citation::CitationStyle::apa);
  expect_export_golden(latex.document, "export_session.tex");
  // The figure travels beside the LaTeX document, not inside it, so its path and content are
  // checked separately. The ASSERT protects the index below.
  ASSERT_EQ(latex.figures.size(), 1u);
  EXPECT_EQ(latex.figures[0].path, "figures/figure-1.svg");
  EXPECT_TRUE(latex.figures[0].svg.starts_with("<svg"));
}

TEST(SessionExport, EmptySessionIsTitleOnly) {
  const auto record = export_session_from(R"({"id": "c", "title": ""})");
  EXPECT_EQ(export_session_markdown(record), "# Untitled session\n\n");
  const LatexExport latex = export_session_latex(record, tools::citation::CitationStyle::apa);
  EXPECT_TRUE(latex.figures.empty());
  // The note about shipped figures must be absent when there are none, and the body between
  // \maketitle and the end stays blank.
  EXPECT_EQ(latex.document.find("% Figures ship"), std::string::npos);
  EXPECT_TRUE(latex.document.ends_with("\\title{Untitled session}\n\\date{}\n\\begin{document}\n\\maketitle\n\n\n\n\\end{document}\n"))
      << latex.document;
}

TEST(CitationToLatex, StarPairsAreItalicAndTheRestEscaped) {
  // Stars switch italics on and off, and LaTeX special characters are escaped both inside and
  // outside the italic parts.
  EXPECT_EQ(citation_to_latex("Smith. *Title* & *More*."), "Smith. \\textit{Title} \\& \\textit{More}.");
  // An unmatched "*" sets the rest in italics.
  EXPECT_EQ(citation_to_latex("A *open 50%"), "A \\textit{open 50\\%}");
  // A pair with nothing between the stars leaves no empty \textit{} behind.
  EXPECT_EQ(citation_to_latex("**"), "");
}

TEST(MarkHighlightsMarkdown, SpansAreClippedAndShiftedToThePiece) {
  // The piece starts at byte 10 of its message's display text.
  const ExportItem item{ExportItemKind::tutor, "second piece", "m", 10};
  // The span covers bytes 4 to 16 of the message and the piece covers 10 to 22. They overlap from
  // 10 to 16, which is 0 to 6 within the piece: the word "second".
  const std::unordered_map<std::string, std::vector<HighlightSpan>> spans = {{"m", {{4, 16, HighlightColor::key}}}};
  EXPECT_EQ(mark_highlights_markdown(spans, item), "==second== piece");
  EXPECT_EQ(mark_highlights_markdown({}, item), "second piece");
  // The same text without a message id stays unmarked, since spans are looked up by message.
  const ExportItem thinking{ExportItemKind::learner, "second piece", std::nullopt, 0};
  EXPECT_EQ(mark_highlights_markdown(spans, thinking), "second piece");
}

TEST(SessionExport, LearnerAttachmentsAndWholeMessageBookmarks) {
  // The message has no text of its own, so its heading and attachment line must come from the
  // attachments alone. The bookmark has an empty quote and a range of 0 to 0, which stands for the
  // whole message.
  const auto record = export_session_from(R"({"id": "c", "title": "T & %", "messages": [
      {"role": "user", "id": "u1", "content": "", "attachmentIds": ["x", "y"]}],
    "attachments": [{"id": "x", "name": "a.txt", "kind": "file", "path": "x/a.txt", "size": 1, "sent": true},
                    {"id": "y", "name": "b_c.md", "kind": "file", "path": "y/b_c.md", "size": 1, "sent": true}],
    "annotations": [{"id": "b", "kind": "bookmark", "anchor": {"messageId": "u1", "quote": "", "prefix": "", "suffix": "", "start": 0, "end": 0}}]})");
  const std::string markdown = export_session_markdown(record, tools::citation::CitationStyle::apa);
  // The underscore in "b_c.md" is escaped, since it could otherwise be read as Markdown emphasis.
  EXPECT_NE(markdown.find("## You\n\n*Attached: a.txt, b\\_c.md*\n\n"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("## Bookmarks\n\n- whole message: \"\"\n"), std::string::npos) << markdown;
  const std::string latex = export_session_latex(record, tools::citation::CitationStyle::apa).document;
  EXPECT_NE(latex.find("\\title{T \\& \\%}"), std::string::npos);
  EXPECT_NE(latex.find("\\textit{Attached:} a.txt, b\\_c.md"), std::string::npos);
  // The archive path is escaped for LaTeX as well, because a bare underscore in running text is an
  // error there.
  EXPECT_NE(latex.find("\\texttt{attachments/b\\_c.md}"), std::string::npos);
  EXPECT_NE(latex.find("\\item whole message: ``''"), std::string::npos) << latex;
}

}  // namespace
}  // namespace corvanel::notebook
