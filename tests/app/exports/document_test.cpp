/*
 * Follows a session export from the stored record to the bytes of a download. The first tests take
 * the steps one at a time: the file slug, archive names for attachments, the ordered items, and
 * the Markdown and LaTeX documents, which are compared with golden files. The later ones store a
 * session and its attachment copies in a temporary directory and call prepare_session_download,
 * which yields either bare text or an archive to stream. Preparing measures the files and
 * streaming reads them afterwards, so a file can change in between; the last test does exactly
 * that.
 */
#include "app/exports/items.h"
#include "app/exports/download.h"
#include "app/exports/document.h"
#include "base/async/runtime.h"
#include "base/zip_writer.h"
#include "store/attachments/store.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::write_file;

const fs::path kExportGoldenDir = CORVANEL_APP_GOLDEN_DIR;

store::session::SessionRecord export_session_from(const std::string& json) {
  auto record = store::session::parse_session_record(json);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a parse
  // error the test is marked failed and goes on with an empty record. The streamed error() is
  // evaluated only on failure, when there is an error to read.
  EXPECT_TRUE(record.has_value()) << record.error().text();
  return record.value_or(store::session::SessionRecord{});
}

// Compares with the golden file; CORVANEL_UPDATE_GOLDEN=1 rewrites it instead (then read the
// difference before committing it).
void expect_export_golden(const std::string& actual, const std::string& name) {
  const fs::path path = kExportGoldenDir / name;
  // Only the presence of the variable counts, so even 0 turns rewriting on. The comparison below
  // then reads back what was just written and passes.
  if (std::getenv("CORVANEL_UPDATE_GOLDEN") != nullptr) write_file(path, actual);
  EXPECT_EQ(actual, read_file(path)) << name;
}

TEST(ExportFileSlug, LowerCaseAsciiWordsJoinedByOneDash) {
  struct Case {
    std::string title, slug;
  };
  // A run of other characters, non-ASCII bytes included, becomes one dash; dashes at the ends are
  // dropped, and a title with nothing left becomes "session". In the third title two non-ASCII
  // bytes and the space after them give the single dash in "qu-es".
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
  std::string path;
  bool sent = true;
};

std::string session_with_attachments(const std::vector<NamedAttachment>& attachments) {
  Json list = Json::array();
  int n = 0;
  for (const NamedAttachment& a : attachments) {
    // Ids differ even when two entries share a path, so a repeated file can be recognised by its
    // path but not by its id.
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
  // A taken name gets the first free number from 2 up: with a.pdf and a (2).pdf used, the next
  // a.pdf becomes a (3).pdf. In files the number goes before the last extension, as in archive.tar
  // (2).gz, and the leading dot of .env does not start one. Folders are numbered at the end, and
  // only their display name gets a slash.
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
      got.push_back(a.display_name + " " + a.archive_path + (a.first_use ? " first" : " again"));
    }
    EXPECT_EQ(got, c.expected) << c.attachments.front().name;
  }
}

TEST(ExportItems, FiguresAndPracticeThinkingInMessageOrder) {
  const auto record = export_session_from(read_file(kExportGoldenDir / "export_session.json"));
  std::vector<std::string> got;
  for (const ExportItem& item : collect_export_items(record)) {
    const char* kind = item.kind == ExportItemKind::learner ? "learner" : item.kind == ExportItemKind::tutor ? "tutor" : "figure";
    // "-" stands for an item without a message id. An empty text is fine here, since substr from 0
    // is valid on an empty string.
    got.push_back(std::string(kind) + " " + item.message_id.value_or("-") + " " + std::to_string(item.offset) + " " +
                  item.text.substr(0, 12));
  }
  // Message a1 gives two tutor items, told apart by the offsets 0 and 63, and the empty message u2
  // still gives one.
  const std::vector<std::string> expected = {
      "learner u1 0 What does AT",  "tutor a1 0 ## Energy\n\nA", "tutor a1 63 A figure fol",
      "figure - 0 <svg xmlns=\"", "learner - 0 It stores en", "learner u2 0 ",
  };
  EXPECT_EQ(got, expected);
}

TEST(SessionExport, MarkdownAndLatexDocuments) {
  const auto record = export_session_from(read_file(kExportGoldenDir / "export_session.json"));
  expect_export_golden(export_session_markdown(record), "export_session.md");
  const LatexExport latex = export_session_latex(record);
  expect_export_golden(latex.document, "export_session.tex");
  ASSERT_EQ(latex.figures.size(), 1u);
  EXPECT_EQ(latex.figures[0].path, "figures/figure-1.svg");
  EXPECT_TRUE(latex.figures[0].svg.starts_with("<svg"));
}

TEST(SessionExport, EmptySessionIsTitleOnly) {
  const auto record = export_session_from(R"({"id": "c", "title": ""})");
  EXPECT_EQ(export_session_markdown(record), "# Untitled session\n\n");
  const LatexExport latex = export_session_latex(record);
  EXPECT_TRUE(latex.figures.empty());
  // Without figures the LaTeX source must not carry the note about them.
  EXPECT_EQ(latex.document.find("% Figures ship"), std::string::npos);
  EXPECT_TRUE(latex.document.ends_with("\\title{Untitled session}\n\\date{}\n\\begin{document}\n\\maketitle\n\n\n\n\\end{document}\n"))
      << latex.document;
}

// --- Downloads over the stores ---

class SessionDownloadTest : public ::testing::Test {
 protected:
  void store_session(const Json& session) {
    write_file(dir_ / "chats" / (session["id"].get<std::string>() + ".json"), session.dump());
  }
  // A sent attachment record, its copy written when `content` is given.
  Json attachment(const std::string& id, const std::string& name, std::optional<std::string> content) {
    // The record's path is relative to attachments/c1, so these files belong to session c1, the
    // one prepare asks for. Without content the record has no file behind it, like a copy that has
    // gone missing.
    if (content) write_file(dir_ / "attachments" / "c1" / id / name, *content);
    return Json{{"id", id}, {"name", name}, {"kind", "file"}, {"path", id + "/" + name}, {"sent", true}};
  }
  std::expected<SessionDownload, Refusal> prepare(ExportFormat format) {
    return prepare_session_download(chats_, attachments_, "c1", format);
  }
  // The archive's blocks until its end; none when it ended unfinished.
  std::optional<std::string> drain(ExportArchive& archive) {
    // The coroutine reaches archive through the lambda object, not through a copy in its own
    // frame, so read_all must stay alive until block_on returns.
    auto read_all = [&archive]() -> boost::asio::awaitable<std::optional<std::string>> {
      std::string bytes;
      for (;;) {
        auto block = co_await archive.next();
        // The two ends differ: no block means the archive broke off, and the bytes read so far are
        // dropped; an empty block is the proper end.
        if (!block) co_return std::nullopt;
        if (block->empty()) co_return bytes;
        bytes += *block;
      }
    };
    return runtime_.block_on(read_all());
  }

  // Declared before the stores, which are built from its path and must be destroyed before it.
  corvanel::testing::TempDir dir_;
  store::session::ChatStore chats_{dir_.path()};
  store::attachments::AttachmentStore attachments_{dir_.path()};
  base::Runtime runtime_{2};
};

TEST_F(SessionDownloadTest, ArchiveStreamsTheSameBytesAsTheInMemoryWriter) {
  const std::string big(3 * (1 << 20) + 17, 'x');  // more than one read block
  store_session(Json{{"id", "c1"}, {"title", "Cell Biology: Week 3!"},
                     {"attachments", Json::array({attachment("att_1", "notes.pdf", "%PDF-1"),
                                                  attachment("att_2", "notes.pdf", big),
                                                  attachment("att_3", "empty.txt", ""),
                                                  attachment("att_4", "gone.txt", std::nullopt)})}});
  auto download = prepare(ExportFormat::markdown);
  ASSERT_TRUE(download.has_value()) << download.error().message;
  EXPECT_EQ(download->file_name, "cell-biology-week-3.zip");
  EXPECT_EQ(download->content_type, "application/zip");
  ASSERT_TRUE(download->archive);
  const auto streamed = drain(*download->archive);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->size(), download->archive->size());

  const auto record = export_session_from(read_file(dir_ / "chats" / "c1.json"));
  // Four attachments give three entries: the empty file is packed, while gone.txt has no copy and
  // is left out without failing the export. The second notes.pdf is numbered so that it does not
  // collide with the first.
  const std::vector<base::ZipEntry> entries = {{"session.md", export_session_markdown(record)},
                                               {"attachments/notes.pdf", "%PDF-1"},
                                               {"attachments/notes (2).pdf", big},
                                               {"attachments/empty.txt", ""}};
  // Comparing inside EXPECT_TRUE keeps megabytes of archive out of a failure message.
  EXPECT_TRUE(*streamed == base::write_zip_archive(entries).value());
}

TEST_F(SessionDownloadTest, BareDocumentWhenNothingShipsBeside) {
  // This attachment has a copy but is not sent; the other is sent but has no copy. Neither gives
  // anything to pack, so the document goes out alone.
  Json unsent = attachment("att_1", "draft.txt", "draft");
  unsent["sent"] = false;
  store_session(Json{{"id", "c1"}, {"title", ""},
                     {"attachments", Json::array({unsent, attachment("att_2", "gone.pdf", std::nullopt)})}});
  auto markdown = prepare(ExportFormat::markdown);
  ASSERT_TRUE(markdown.has_value());
  EXPECT_FALSE(markdown->archive);
  EXPECT_EQ(markdown->file_name, "session.md");
  EXPECT_EQ(markdown->content_type, "text/markdown; charset=utf-8");
  EXPECT_TRUE(markdown->text.starts_with("# Untitled session\n\n")) << markdown->text;
  auto latex = prepare(ExportFormat::latex);
  ASSERT_TRUE(latex.has_value());
  EXPECT_FALSE(latex->archive);
  EXPECT_EQ(latex->file_name, "session.tex");
  EXPECT_EQ(latex->content_type, "application/x-tex");
}

TEST_F(SessionDownloadTest, LatexWithAFigureIsAnArchiveEvenWithoutAttachments) {
  Json session = Json::parse(read_file(kExportGoldenDir / "export_session.json"));
  // Must be the id that prepare asks for. With the attachments erased, the figure is the only
  // reason left for an archive.
  session["id"] = "c1";
  session.erase("attachments");
  store_session(session);
  auto latex = prepare(ExportFormat::latex);
  ASSERT_TRUE(latex.has_value());
  ASSERT_TRUE(latex->archive);
  const auto bytes = drain(*latex->archive);
  const auto record = export_session_from(session.dump());
  const LatexExport exported = export_session_latex(record);
  const std::vector<base::ZipEntry> entries = {{"session.tex", exported.document},
                                               {"figures/figure-1.svg", exported.figures.at(0).svg}};
  // bytes is an optional and compares unequal when empty, so an archive that broke off fails here
  // too.
  EXPECT_TRUE(bytes == base::write_zip_archive(entries).value());
  auto markdown = prepare(ExportFormat::markdown);
  ASSERT_TRUE(markdown.has_value());
  EXPECT_FALSE(markdown->archive);  // the Markdown carries its figures inside
}

// Without the permission bits, and (for root) without the capabilities that bypass them on this
// thread, so that a file of mode 000 cannot be opened. Capabilities are per thread on Linux.
class ReadPermissionDropped {
 public:
  ReadPermissionDropped() {
    // On failure restore_ stays false, and the destructor will not write back a set that was never
    // read.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    // Version 3 of the header uses two blocks of 32 capability bits, and both of these bits lie in
    // the first. Only the effective set is cleared; the permitted set keeps them, which is what
    // lets the destructor raise them again.
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    restore_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~ReadPermissionDropped() {
    if (restore_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // Pid 0 means the calling thread, so files must be opened on the thread that holds this object
  // for the drop to matter.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool restore_ = false;
};

TEST_F(SessionDownloadTest, RefusesUnknownSessionsAndFilesThatCannotBeRead) {
  auto unknown = prepare(ExportFormat::markdown);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, RefusalKind::not_found);
  EXPECT_EQ(unknown.error().message, "unknown session");

  store_session(Json{{"id", "c1"}, {"title", "t"},
                     {"attachments", Json::array({attachment("att_1", "a.txt", "a"), attachment("att_2", "b.txt", "b")})}});
  // A missing copy is skipped, but one that exists and cannot be opened refuses the whole export.
  fs::permissions(dir_ / "attachments" / "c1" / "att_2" / "b.txt", fs::perms::none);
  std::expected<SessionDownload, Refusal> refused;
  {
    // The scope covers prepare alone, so the capabilities are back before the checks below run.
    ReadPermissionDropped no_override;
    refused = prepare(ExportFormat::markdown);
  }
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RefusalKind::store_failure);
  // The message names the path inside the archive, not the one on disk.
  EXPECT_EQ(refused.error().message, "attachment could not be read for the export: attachments/b.txt");
}

TEST_F(SessionDownloadTest, AFileChangedAfterItWasMeasuredEndsTheArchiveUnfinished) {
  struct Change {
    const char* what;
    std::string content;
    bool remove = false;
  };
  // The file holds the single byte A when measured. B keeps that size, so comparing sizes alone
  // would miss the change.
  const std::vector<Change> changes = {
      {"same size, other bytes", "B"},
      {"grown", "AA"},
      {"shrunk", ""},
      {"removed", "", true},
  };
  for (const Change& change : changes) {
    // Writes the session and the file anew, so a change or removal from the previous round does
    // not carry over.
    store_session(Json{{"id", "c1"}, {"title", "t"}, {"attachments", Json::array({attachment("att_1", "a.txt", "A")})}});
    auto download = prepare(ExportFormat::markdown);
    ASSERT_TRUE(download.has_value() && download->archive) << change.what;
    // The change has to fall between prepare and drain; before prepare it would simply be measured
    // as the file's normal content.
    const fs::path copy = dir_ / "attachments" / "c1" / "att_1" / "a.txt";
    if (change.remove) {
      fs::remove(copy);
    } else {
      write_file(copy, change.content);
    }
    EXPECT_FALSE(drain(*download->archive).has_value()) << change.what;
  }
}

}  // namespace
}  // namespace corvanel::app
