// End-to-end: a session downloaded as Markdown and as LaTeX from the real server, checked by the
// programs a learner would use on the files: curl saves each under the name the server gives,
// cmark-gfm renders the Markdown, pdfLaTeX builds the LaTeX and pdftotext reads the PDF back,
// unzip and zipinfo check the archives, whose files must equal the stored copies.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/files.h"
#include "support/patterns.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace corvanel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using corvanel::testing::read_file;
using corvanel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// Contains no final newline, because it is compared byte for byte after travelling through JSON,
// then base64 in Markdown or a zip entry in LaTeX.
const std::string kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill="teal"/></svg>)";
// A raw string, so the backslash is a single character. The title must survive in headings, while
// the download name keeps only lower-cased letters and digits joined by single hyphens:
// cell-biology-week-3.
const std::string kSpecialTitle = R"(Cell Biology: # $ % & { } \ Week 3!)";

// A tool from PATH; the test fails when it is missing (CI installs them with scripts/deps).
fs::path export_tool(const std::string& name) {
  // command -v is built into the shell, hence /bin/sh. The name is pasted in unquoted, so pass
  // plain program names only.
  const auto found = run("/bin/sh", {"-c", "command -v " + name});
  // A fatal assertion cannot be used in a function that returns a value, so after a failure the
  // caller carries on with whatever path was printed, possibly an empty one.
  EXPECT_EQ(found.code, 0) << name << " is not installed (scripts/deps installs it)";
  // The shell ends the path with a newline, which would otherwise become part of the program name
  // given to run.
  std::string path = found.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// Each record gets size 12 whatever its copy holds; "alpha\n", for one, has 6 bytes. The path is
// relative to the session's folder under attachments, as in att_1/notes.pdf.
Json export_attachment(const std::string& id, const std::string& name, const std::string& kind, bool sent = true) {
  return Json{{"id", id}, {"name", name}, {"kind", kind}, {"mime", nullptr}, {"size", 12}, {"fileCount", nullptr},
              {"skipped", Json::array()}, {"sent", sent}, {"importToNotes", false},
              {"createdAt", "2026-01-01T00:00:00.000Z"}, {"path", id + "/" + name}};
}

class SessionExports : public ::testing::Test {
 protected:
  // Sessions and copies are on disk before the server starts. Tests that write more data
  // afterwards rely on the running server picking it up at the next request.
  void SetUp() override {
    token = pair_device(data, "tester");
    ASSERT_FALSE(token.empty());  // pair_device has said why

    // The order matters: the other two sessions take only messages 0 and 1, which leaves out the
    // figure in message 2. The user's text is made of characters that LaTeX or Markdown would
    // treat as markup.
    const Json messages = Json::array({
        Json{{"role", "user"}, {"id", "u1"}, {"content", "Why does ATP cost 5$ & 10% of {energy}? \\ #1"},
             {"attachmentIds", Json::array({"att_1", "att_3"})}},
        Json{{"role", "assistant"}, {"id", "a1"},
             {"content", Json::array({Json{{"type", "text"}, {"text", "ATP stores energy in its bonds."}}})}},
        Json{{"role", "custom"}, {"id", "steer-j1"}, {"customType", "subagent-steer"}, {"content", "figure"},
             {"details", Json{{"jobId", "j1"}, {"kind", "visual"}, {"result", Json{{"svg", kSvg}}}}}},
    });
    write_file(data / "chats" / "chat_plain.json",
               Json{{"id", "chat_plain"}, {"title", kSpecialTitle}, {"messages", messages}}.dump());
    // The empty title leads to the heading "Untitled session" and the file name session. Its first
    // message still names attachment ids, but the session has no attachment records, so its export
    // stays a bare document.
    write_file(data / "chats" / "chat_text.json",
               Json{{"id", "chat_text"}, {"title", ""}, {"messages", Json::array({messages[0], messages[1]})}}.dump());
    // Each attachment covers one case: att_1 and att_2 share a name, att_3 is a folder, att_4 was
    // sent but has no copy below, att_5 has a copy but was not sent, and att_6 has a non-ASCII
    // name.
    write_file(data / "chats" / "chat_files.json",
               Json{{"id", "chat_files"},
                    {"title", "Lab week: notes"},
                    {"messages", Json::array({messages[0], messages[1]})},
                    {"attachments", Json::array({export_attachment("att_1", "notes.pdf", "file"),
                                                 export_attachment("att_2", "notes.pdf", "file"),
                                                 export_attachment("att_3", "lab", "folder"),
                                                 export_attachment("att_4", "gone.txt", "file"),
                                                 export_attachment("att_5", "draft.txt", "file", false),
                                                 export_attachment("att_6", "r\xC3\xA9sum\xC3\xA9.txt", "file")})}}
                   .dump());
    const fs::path copies = data / "attachments" / "chat_files";
    write_file(copies / "att_1" / "notes.pdf", "%PDF-1.4 first notes");
    write_file(copies / "att_2" / "notes.pdf", "%PDF-1.4 second notes");
    write_file(copies / "att_3" / "lab" / "a.txt", "alpha\n");
    write_file(copies / "att_3" / "lab" / "sub" / "b.txt", "beta\n");
    write_file(copies / "att_5" / "draft.txt", "never sent");
    write_file(copies / "att_6" / "r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9\n");

    server.emplace(data);
    ASSERT_TRUE(server->ready()) << server->child().stderr_text();
  }

  // curl -OJ into a fresh folder: the name the file was saved under and the answer's
  // Content-Type, as "name type".
  std::string download(const std::string& target, const fs::path& into) {
    // The folder must hold nothing beforehand, since the saved name is found by listing it and
    // exactly one entry is expected.
    fs::create_directories(into);
    // -O with -J saves the body under the name from the Content-Disposition header, so standard
    // output carries only the content type asked for with -w. --fail turns an HTTP error status
    // into a non-zero exit code.
    const auto got = run(export_tool("curl"),
                         {"-sS", "--fail", "-OJ", "--output-dir", into.string(), "-w", "%{content_type}", "-H",
                          "Authorization: Bearer " + token,
                          "http://127.0.0.1:" + std::to_string(server->port()) + target});
    EXPECT_EQ(got.code, 0) << got.err << server->child().stderr_text();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(into)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names.size(), 1u);
    // With nothing saved the answer starts with a space, which matches no expected "name type"
    // string, so the caller's comparison fails too.
    return (names.empty() ? "" : names.front()) + " " + got.out;
  }

  // The && keeps the command from running in another directory when cd fails. The folder stands in
  // single quotes, so its path must not contain one.
  Outcome in_folder(const fs::path& folder, const std::string& command) {
    // A learner's UTF-8 locale, for the names unzip writes.
    return run("/bin/sh", {"-c", "cd '" + folder.string() + "' && " + command}, {{"LC_ALL", "C.UTF-8"}},
               std::chrono::seconds(120));
  }

  // Builds the LaTeX file with pdfLaTeX and answers the PDF's text.
  std::string pdf_text_of(const fs::path& folder, const std::string& tex) {
    // These two calls only give a clear message when a tool is missing; the commands below are
    // found through PATH by the shell.
    export_tool("pdflatex");
    export_tool("pdftotext");
    // nonstopmode keeps pdfLaTeX from waiting for input, and -halt-on-error makes the first error
    // end the run with a failing exit code.
    const auto built = in_folder(folder, "pdflatex -no-shell-escape -halt-on-error -interaction=nonstopmode '" + tex + "'");
    // pdfLaTeX reports errors on standard output, near the end. Of 10000 characters the last 3000
    // are shown, from 7000 on; the condition keeps the unsigned subtraction from wrapping for
    // shorter output.
    EXPECT_EQ(built.code, 0) << built.out.substr(built.out.size() > 3000 ? built.out.size() - 3000 : 0);
    const std::string pdf = fs::path(tex).replace_extension(".pdf").string();
    const auto text = in_folder(folder, "pdftotext -layout '" + pdf + "' -");
    EXPECT_EQ(text.code, 0) << text.err;
    return text.out;
  }

  std::string html_of(const fs::path& markdown) {
    // Without --unsafe cmark-gfm blanks data addresses of SVG images, and the figure check would
    // find no source to decode.
    const auto html = run(export_tool("cmark-gfm"), {"--unsafe", markdown.string()});
    EXPECT_EQ(html.code, 0) << html.err;
    return html.out;
  }

  // Declaration order counts: data is initialised from dir, and the server, declared last, is
  // destroyed before the directory it works in.
  corvanel::testing::TempDir dir;
  fs::path data = dir.path() / "data";
  std::string token;
  std::optional<Server> server;
};

// How many central-directory records carry the UTF-8 name flag (bit 11).
std::size_t utf8_flagged_names(const std::string& archive) {
  std::size_t flagged = 0;
  // These four bytes open a central-directory record; local headers start differently, so each
  // entry counts once. Stored contents are searched as well, so fixture files must not contain
  // this sequence.
  for (auto at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4)) {
    // The flags are two bytes at offset 8, low byte first: 00 08 gives 0x0800, which is bit 11.
    // The casts stop bytes above 0x7F from being sign-extended.
    const auto flags = static_cast<unsigned char>(archive.at(at + 8)) | (static_cast<unsigned char>(archive.at(at + 9)) << 8);
    if ((flags & 0x0800) != 0) ++flagged;
  }
  return flagged;
}

// The figure of the Markdown export is an image whose data address decodes to the SVG.
void expect_figure_decodes_to_svg(const std::string& html, const fs::path& scratch) {
  const auto match = corvanel::testing::search(html, R"re(<img src="data:image/svg\+xml;base64,([^"]+)" alt="Figure 1")re");
  // This leaves only the helper, not the calling test, which goes on with its remaining checks.
  ASSERT_TRUE(match) << html;
  write_file(scratch, (*match)[1]);
  const auto decoded = run("/usr/bin/base64", {"-d", scratch.string()});
  EXPECT_EQ(decoded.out, kSvg);
}

TEST_F(SessionExports, APlainSessionDownloadsAsItsDocuments) {
  const fs::path md_dir = dir.path() / "md";
  // Fatal, because the following steps open the file by this very name.
  ASSERT_EQ(download("/api/chats/chat_plain/markdown", md_dir), "cell-biology-week-3.md text/markdown; charset=utf-8");
  const std::string html = html_of(md_dir / "cell-biology-week-3.md");
  // cmark-gfm itself turns & into &amp;; all other characters must come out as typed, with no
  // escape from the Markdown left visible.
  EXPECT_THAT(html, HasSubstr("<h1>Cell Biology: # $ % &amp; { } \\ Week 3!</h1>"));
  EXPECT_THAT(html, HasSubstr("<h2>You</h2>"));
  EXPECT_THAT(html, HasSubstr("<p>ATP stores energy in its bonds.</p>"));
  expect_figure_decodes_to_svg(html, dir.path() / "figure.b64");

  // The LaTeX of a session with a figure is an archive of the document and the figure's SVG.
  const fs::path tex_dir = dir.path() / "tex";
  ASSERT_EQ(download("/api/chats/chat_plain/latex", tex_dir), "cell-biology-week-3.zip application/zip");
  // -Z1 prints bare entry names in archive order and -q unpacks silently, so the output is exactly
  // the listing compared below.
  const auto listed = in_folder(tex_dir, "unzip -Z1 cell-biology-week-3.zip && unzip -q cell-biology-week-3.zip");
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "session.tex\nfigures/figure-1.svg\n");
  EXPECT_EQ(read_file(tex_dir / "figures" / "figure-1.svg"), kSvg);
  const std::string text = pdf_text_of(tex_dir, "session.tex");
  EXPECT_THAT(text, HasSubstr(kSpecialTitle));
  EXPECT_THAT(text, HasSubstr("Why does ATP cost 5$ & 10% of {energy}? \\ #1"));
  EXPECT_THAT(text, HasSubstr("Figure 1: see figures/figure-1.svg"));
}

TEST_F(SessionExports, WithoutFiguresTheLatexDownloadIsTheBareDocument) {
  const fs::path folder = dir.path() / "text";
  ASSERT_EQ(download("/api/chats/chat_text/latex", folder), "session.tex application/x-tex");
  const std::string text = pdf_text_of(folder, "session.tex");
  EXPECT_THAT(text, HasSubstr("Untitled session"));
  EXPECT_THAT(text, HasSubstr("Why does ATP cost 5$ & 10% of {energy}? \\ #1"));
  EXPECT_THAT(text, HasSubstr("ATP stores energy in its bonds."));
  const fs::path md = dir.path() / "text-md";
  ASSERT_EQ(download("/api/chats/chat_text/markdown", md), "session.md text/markdown; charset=utf-8");
  const std::string html = html_of(md / "session.md");
  EXPECT_THAT(html, HasSubstr("<h1>Untitled session</h1>"));
}

TEST_F(SessionExports, SentAttachmentsShipInAStoredZipBesideTheDocument) {
  export_tool("unzip");
  export_tool("zipinfo");
  // Runs parallel to copies below: the same index names an archive entry and its stored source.
  // The second notes.pdf gets " (2)" before its extension so that it does not replace the first.
  const std::vector<std::string> attachment_entries = {"attachments/notes.pdf", "attachments/notes (2).pdf",
                                                       "attachments/lab/a.txt", "attachments/lab/sub/b.txt",
                                                       "attachments/r\xC3\xA9sum\xC3\xA9.txt"};
  const std::vector<std::string> copies = {"att_1/notes.pdf", "att_2/notes.pdf", "att_3/lab/a.txt", "att_3/lab/sub/b.txt",
                                           "att_6/r\xC3\xA9sum\xC3\xA9.txt"};
  for (const std::string format : {"markdown", "latex"}) {
    SCOPED_TRACE(format);
    const fs::path folder = dir.path() / format;
    ASSERT_EQ(download("/api/chats/chat_files/" + format, folder), "lab-week-notes.zip application/zip");
    const std::string document = format == "markdown" ? "session.md" : "session.tex";

    const auto tested = in_folder(folder, "unzip -t lab-week-notes.zip");
    EXPECT_EQ(tested.code, 0) << tested.out;
    const auto names = in_folder(folder, "unzip -Z1 lab-week-notes.zip");
    std::string expected_names = document + "\n";
    for (const std::string& entry : attachment_entries) expected_names += entry + "\n";
    // The exact listing fixes the order, document first, and also rules out entries for the unsent
    // and the missing attachment.
    EXPECT_EQ(names.out, expected_names);
    const auto details = in_folder(folder, "zipinfo -v lab-week-notes.zip");
    const std::string& v = details.out;
    auto count = [&v](const std::string& text) {
      std::size_t n = 0;
      for (auto at = v.find(text); at != std::string::npos; at = v.find(text, at + 1)) ++n;
      return n;
    };
    // The text must match zipinfo's column spacing exactly. Six is the document plus the five
    // attachment files.
    EXPECT_EQ(count("compression method:                             none (stored)"), 6u) << v;
    // The earliest date a zip entry can hold, so entry times do not depend on when the export
    // runs.
    EXPECT_EQ(count("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"), 6u) << v;
    EXPECT_EQ(utf8_flagged_names(read_file(folder / "lab-week-notes.zip")), 6u);

    const auto extracted = in_folder(folder, "unzip -q lab-week-notes.zip");
    ASSERT_EQ(extracted.code, 0) << extracted.err;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      EXPECT_EQ(read_file(folder / attachment_entries[i]), read_file(data / "attachments" / "chat_files" / copies[i]))
          << attachment_entries[i];
    }
    EXPECT_FALSE(fs::exists(folder / "attachments" / "gone.txt"));
    EXPECT_FALSE(fs::exists(folder / "attachments" / "draft.txt"));

    if (format == "markdown") {
      const std::string html = html_of(folder / "session.md");
      EXPECT_THAT(html, HasSubstr("<h1>Lab week: notes</h1>"));
      // The space is percent-encoded in the address while the label keeps the original name. No
      // message lists att_2 in its attachmentIds, yet the document links to it.
      EXPECT_THAT(html, HasSubstr("<a href=\"attachments/notes%20(2).pdf\">notes.pdf</a>"));
    } else {
      const std::string text = pdf_text_of(folder, "session.tex");
      EXPECT_THAT(text, HasSubstr("attachments/lab"));
      // Comes from the first message's ids att_1 and att_3; a folder is shown with a trailing
      // slash.
      EXPECT_THAT(text, HasSubstr("Attached: notes.pdf, lab/"));
    }
  }
}

// The annotated fixture session (highlights, notes, moved passages, bookmarks, references, a
// figure, attachments without copies) downloads as the golden documents, in the citation style
// of the settings.
TEST_F(SessionExports, AnnotatedSessionDownloadsAsTheGoldenDocuments) {
  const fs::path golden = CORVANEL_EXPORT_GOLDEN_DIR;
  write_file(data / "chats" / "chat_gold.json", read_file(golden / "export_session.json"));
  const fs::path md = dir.path() / "gold-md";
  ASSERT_EQ(download("/api/chats/chat_gold/markdown", md), "cell-biology-week-3.md text/markdown; charset=utf-8");
  EXPECT_EQ(read_file(md / "cell-biology-week-3.md"), read_file(golden / "export_session.md"));
  const std::string html = html_of(md / "cell-biology-week-3.md");
  EXPECT_THAT(html, HasSubstr("<h2>Bookmarks</h2>"));

  const fs::path tex = dir.path() / "gold-tex";
  ASSERT_EQ(download("/api/chats/chat_gold/latex", tex), "cell-biology-week-3.zip application/zip");
  ASSERT_EQ(in_folder(tex, "unzip -q cell-biology-week-3.zip").code, 0);
  EXPECT_EQ(read_file(tex / "session.tex"), read_file(golden / "export_session.tex"));
  const std::string text = pdf_text_of(tex, "session.tex");
  EXPECT_THAT(text, HasSubstr("Notes on highlights"));
  EXPECT_THAT(text, HasSubstr("Moved passages"));
  EXPECT_THAT(text, HasSubstr("Biology 2e"));

  // The learner's citation style from the settings.
  write_file(data / "settings.json", R"({"agent":{"citationStyle":"mla"}})");
  const fs::path mla = dir.path() / "gold-mla";
  ASSERT_EQ(download("/api/chats/chat_gold/markdown", mla), "cell-biology-week-3.md text/markdown; charset=utf-8");
  const std::string styled = read_file(mla / "cell-biology-week-3.md");
  // Session and server are the same as before and only the settings file changed, so the
  // difference comes from the citation style.
  EXPECT_NE(styled, read_file(golden / "export_session.md"));
  EXPECT_THAT(styled, HasSubstr("## References"));
  EXPECT_THAT(styled, Not(HasSubstr("(n.d.)")));
}

// The export date is the day of the request; the goldens were written on 2026-04-02.
std::string with_golden_export_date(std::string text, const std::string& prefix) {
  const auto at = text.find(prefix);
  // Replaces the ten characters of a YYYY-MM-DD date right after the first occurrence of the
  // prefix. If the prefix is missing the text stays unchanged.
  if (at != std::string::npos) text.replace(at + prefix.size(), 10, "2026-04-02");
  return text;
}

TEST_F(SessionExports, TheNotebookDownloadsAsTheGoldenDocuments) {
  const fs::path fixture = fs::path(CORVANEL_EXPORT_GOLDEN_DIR) / "notebook_data";
  // Merges the fixture into the running server's data; the sessions from SetUp stay beside it
  // unless a fixture file has the same name.
  fs::copy(fixture / "graph", data / "graph", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy(fixture / "chats", data / "chats", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path md = dir.path() / "notebook-md";
  ASSERT_EQ(download("/api/notebook/markdown", md), "notebook.md text/markdown; charset=utf-8");
  EXPECT_EQ(with_golden_export_date(read_file(md / "notebook.md"), "*Exported "),
            read_file(fs::path(CORVANEL_EXPORT_GOLDEN_DIR) / "notebook.md"));
  EXPECT_THAT(html_of(md / "notebook.md"), HasSubstr("<h2>Imported notes</h2>"));

  // The JSON is read from curl's standard output instead of a saved file, so download is not used
  // here.
  const auto document = run(export_tool("curl"), {"-sS", "--fail", "-H", "Authorization: Bearer " + token,
                                                  "http://127.0.0.1:" + std::to_string(server->port()) +
                                                      "/api/notebook/document"});
  ASSERT_EQ(document.code, 0) << document.err;
  // The golden file ends with a newline that the response lacks, so one is added before comparing.
  EXPECT_EQ(with_golden_export_date(document.out, R"("exportedAt":")") + "\n",
            read_file(fs::path(CORVANEL_EXPORT_GOLDEN_DIR) / "notebook.json"));
}

TEST_F(SessionExports, UnknownSessionsAreRefused) {
  // A direct request instead of curl, whose --fail would discard the error body checked below.
  auto answer = http_request(server->port(), {"GET", "/api/chats/chat_none/markdown", {{"Authorization", "Bearer " + token}}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, R"({"error":"unknown session","code":"not_found"})");
}

// The archive's length and checksums come from a first reading; a file that differs by the time
// it is sent cannot be sent as announced, and the download ends short instead.
TEST_F(SessionExports, AFileChangedDuringTheDownloadEndsItUnfinished) {
  const fs::path big = data / "attachments" / "chat_files" / "att_1" / "notes.pdf";
  // 64 << 20 is 67108864 bytes, far more than socket buffers usually take, so the server is still
  // sending when the file changes. The later rewrite has the same length, so only the contents
  // differ.
  write_file(big, std::string(64 << 20, 'a'));
  auto stream = HttpStream::open(server->port(),
                                 {"GET", "/api/chats/chat_files/markdown", {{"Authorization", "Bearer " + token}}},
                                 std::chrono::seconds(30));
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ(stream->head().status, 200);
  // A missing header counts as 0, and no body is shorter than that, so the comparison below would
  // fail.
  const auto length = std::stoull(stream->head().header("Content-Length").value_or("0"));
  // Nothing is read yet: the connection's buffers hold back most of the file.
  write_file(big, std::string(64 << 20, 'b'));
  stream->wait_end(std::chrono::seconds(60));
  EXPECT_LT(stream->raw_body().size(), length);
  // The warning is written before the connection ends, but the test reads the server's output
  // on a thread of its own, so it may arrive a moment after the end of the download.
  EXPECT_TRUE(server->child().wait_for_stdout("attachment changed during the export", 10s))
      << server->child().stdout_text() << server->child().stderr_text();
}

}  // namespace
}  // namespace corvanel::e2e
