/*
 * Prepares downloads of a stored session and checks what comes back: a bare document, a zip
 * archive when files or figures go with it, or a refusal. The fixture's stores read one temporary
 * folder, so a test first writes the session record and the attachment copies there, then prepares
 * the download, then drains its archive on the fixture's runtime. Finished archives are compared
 * byte for byte with what the in-memory zip writer makes of the expected entries. Changes made
 * between preparing and draining show how a stream ends when a file no longer matches.
 */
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
using notebook::LatexExport;

const fs::path kExportGoldenDir = CORVANEL_EXPORT_GOLDEN_DIR;

// A record that doesn't parse is reported as a failure but not fatal: the default record stands
// in, so the caller goes on without reading a value that isn't there.
store::session::SessionRecord export_session_from(const std::string& json) {
  auto record = store::session::parse_session_record(json);
  EXPECT_TRUE(record.has_value()) << record.error().text();
  return record.value_or(store::session::SessionRecord{});
}

// --- Downloads over the stores ---

class SessionDownloadTest : public ::testing::Test {
 protected:
  // The file is named after the record's own id, which has to be "c1" for prepare() to find it.
  void store_session(const Json& session) {
    write_file(dir_ / "chats" / (session["id"].get<std::string>() + ".json"), session.dump());
  }
  // A sent attachment record, its copy written when `content` is given.
  Json attachment(const std::string& id, const std::string& name, std::optional<std::string> content) {
    // The copy goes to the same id/name path that the record below states, under the session
    // folder "c1". The id folder keeps two attachments of the same name apart.
    if (content) write_file(dir_ / "attachments" / "c1" / id / name, *content);
    return Json{{"id", id}, {"name", name}, {"kind", "file"}, {"path", id + "/" + name}, {"sent", true}};
  }
  std::expected<SessionDownload, Refusal> prepare(ExportFormat format) {
    return prepare_session_download(chats_, attachments_, "c1", format, tools::citation::CitationStyle::apa);
  }
  // The archive's blocks until its end; none when it ended unfinished.
  std::optional<std::string> drain(ExportArchive& archive) {
    // The closure has to stay a named local: the coroutine reads its capture through the closure
    // object, which must live until block_on returns.
    auto read_all = [&archive]() -> boost::asio::awaitable<std::optional<std::string>> {
      std::string bytes;
      for (;;) {
        auto block = co_await archive.next();
        // Two different ends: no block at all means the archive broke off, while an empty block
        // means it is complete. Bytes gathered before a break are dropped.
        if (!block) co_return std::nullopt;
        if (block->empty()) co_return bytes;
        bytes += *block;
      }
    };
    return runtime_.block_on(read_all());
  }

  // Declared first because both stores are built from its path, and so destroyed last, after
  // everything that uses the folder.
  corvanel::testing::TempDir dir_;
  store::session::ChatStore chats_{dir_.path()};
  store::attachments::AttachmentStore attachments_{dir_.path()};
  base::Runtime runtime_{2};
};

TEST_F(SessionDownloadTest, ArchiveStreamsTheSameBytesAsTheInMemoryWriter) {
  // 3,145,745 bytes: the odd 17 make the last block a short one for any block size that is a
  // larger power of two.
  const std::string big(3 * (1 << 20) + 17, 'x');  // more than one read block
  // Two attachments share a name, one is empty, and the last has a record but no copy on disk.
  store_session(Json{{"id", "c1"}, {"title", "Cell Biology: Week 3!"},
                     {"attachments", Json::array({attachment("att_1", "notes.pdf", "%PDF-1"),
                                                  attachment("att_2", "notes.pdf", big),
                                                  attachment("att_3", "empty.txt", ""),
                                                  attachment("att_4", "gone.txt", std::nullopt)})}});
  auto download = prepare(ExportFormat::markdown);
  ASSERT_TRUE(download.has_value()) << download.error().message;
  // The title is lower-cased, the colon and space together become one hyphen, and the closing "!"
  // leaves no hyphen behind.
  EXPECT_EQ(download->file_name, "cell-biology-week-3.zip");
  EXPECT_EQ(download->content_type, "application/zip");
  ASSERT_TRUE(download->archive);
  const auto streamed = drain(*download->archive);
  ASSERT_TRUE(streamed.has_value());
  // The size the archive states has to be the number of bytes it really streams.
  EXPECT_EQ(streamed->size(), download->archive->size());

  const auto record = export_session_from(read_file(dir_ / "chats" / "c1.json"));
  // The order counts, since whole archives are compared: the document, then the attachments as the
  // record lists them. The second "notes.pdf" gets its number before the extension, the empty file
  // still has an entry, and "gone.txt" has none.
  const std::vector<base::ZipEntry> entries = {{"session.md", export_session_markdown(record)},
                                               {"attachments/notes.pdf", "%PDF-1"},
                                               {"attachments/notes (2).pdf", big},
                                               {"attachments/empty.txt", ""}};
  EXPECT_TRUE(*streamed == base::write_zip_archive(entries).value());
}

TEST_F(SessionDownloadTest, BareDocumentWhenNothingShipsBeside) {
  // This one has its copy on disk, so the "sent" flag alone keeps it out. The other is sent but
  // has no copy.
  Json unsent = attachment("att_1", "draft.txt", "draft");
  unsent["sent"] = false;
  store_session(Json{{"id", "c1"}, {"title", ""},
                     {"attachments", Json::array({unsent, attachment("att_2", "gone.pdf", std::nullopt)})}});
  auto markdown = prepare(ExportFormat::markdown);
  ASSERT_TRUE(markdown.has_value());
  EXPECT_FALSE(markdown->archive);
  // An empty title falls back twice: to "session" in the file name and to "Untitled session" in
  // the heading.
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
  // The golden session takes the id that prepare() asks for and loses its attachments, which
  // leaves the figure as the one reason for an archive.
  Json session = Json::parse(read_file(kExportGoldenDir / "export_session.json"));
  session["id"] = "c1";
  session.erase("attachments");
  store_session(session);
  auto latex = prepare(ExportFormat::latex);
  ASSERT_TRUE(latex.has_value());
  ASSERT_TRUE(latex->archive);
  const auto bytes = drain(*latex->archive);
  const auto record = export_session_from(session.dump());
  const LatexExport exported = export_session_latex(record, tools::citation::CitationStyle::apa);
  const std::vector<base::ZipEntry> entries = {{"session.tex", exported.document},
                                               {"figures/figure-1.svg", exported.figures.at(0).svg}};
  // An archive that broke off gives an empty optional, which equals no string, so it fails here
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
    // If the capabilities can't be read, nothing is changed and restore_ stays false, so the
    // destructor leaves the thread alone.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the interface takes two structs of 32 bits each. Both capabilities dropped have
    // numbers below 32, so they sit in the first. The permitted set is left as it was, which is
    // what lets the destructor raise them again.
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    restore_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~ReadPermissionDropped() {
    if (restore_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // Process id 0 stands for the calling thread, so the object has to be destroyed on the thread
  // that made it.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool restore_ = false;
};

TEST_F(SessionDownloadTest, RefusesUnknownSessionsAndFilesThatCannotBeRead) {
  // Asked before any session is stored, so the folder holds no "c1" yet.
  auto unknown = prepare(ExportFormat::markdown);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, RefusalKind::not_found);
  EXPECT_EQ(unknown.error().message, "unknown session");

  store_session(Json{{"id", "c1"}, {"title", "t"},
                     {"attachments", Json::array({attachment("att_1", "a.txt", "a"), attachment("att_2", "b.txt", "b")})}});
  fs::permissions(dir_ / "attachments" / "c1" / "att_2" / "b.txt", fs::perms::none);
  // Declared outside the block so that the result outlives the guard and the checks run with the
  // capabilities restored.
  std::expected<SessionDownload, Refusal> refused;
  {
    ReadPermissionDropped no_override;
    refused = prepare(ExportFormat::markdown);
  }
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RefusalKind::store_failure);
  EXPECT_EQ(refused.error().message, "attachment could not be read for the export: attachments/b.txt");
}

TEST_F(SessionDownloadTest, AFileChangedAfterItWasMeasuredEndsTheArchiveUnfinished) {
  struct Change {
    const char* what;
    std::string content;
    bool remove = false;
  };
  // The copy starts as the single byte "A". The length gives away "AA" and the empty file, but "B"
  // has the same length and has to be noticed some other way.
  const std::vector<Change> changes = {
      {"same size, other bytes", "B"},
      {"grown", "AA"},
      {"shrunk", ""},
      {"removed", "", true},
  };
  for (const Change& change : changes) {
    // Writes the copy anew each round, which undoes the last round's change or removal.
    store_session(Json{{"id", "c1"}, {"title", "t"}, {"attachments", Json::array({attachment("att_1", "a.txt", "A")})}});
    // The download has to be prepared before the copy is changed, since preparing is when the file
    // is measured.
    auto download = prepare(ExportFormat::markdown);
    ASSERT_TRUE(download.has_value() && download->archive) << change.what;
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
