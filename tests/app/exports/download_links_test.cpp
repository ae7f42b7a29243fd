// What the session archive takes from the attachments folder: files, never what a link there
// points at, under names fit for any disk.
#include "app/exports/download.h"
#include "base/async/runtime.h"
#include "store/attachments/store.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::write_file;

TEST(SessionArchive, FollowsNoLinkAndCleansMemberNames) {
  corvanel::testing::TempDir dir;
  base::Runtime runtime{2};
  store::session::ChatStore chats{dir.path()};
  store::attachments::AttachmentStore attachments{dir.path()};
  const fs::path copies = dir / "attachments" / "c1";
  write_file(dir / "secret.txt", "TOP-SECRET");
  // A file attachment whose stored copy was replaced by a link, and a folder with a link, a
  // name holding a backslash and a plain file among its members.
  fs::create_directories(copies / "att_1");
  fs::create_symlink(dir / "secret.txt", copies / "att_1" / "notes.txt");
  write_file(copies / "att_2" / "data" / "a\\b.txt", "backslash");
  write_file(copies / "att_2" / "data" / "plain.txt", "plain");
  fs::create_symlink(dir / "secret.txt", copies / "att_2" / "data" / "link.txt");
  const Json session{
      {"id", "c1"},
      {"title", "t"},
      {"attachments",
       Json::array({Json{{"id", "att_1"}, {"name", "notes.txt"}, {"kind", "file"}, {"path", "att_1/notes.txt"},
                         {"sent", true}},
                    Json{{"id", "att_2"}, {"name", "data"}, {"kind", "folder"}, {"path", "att_2/data"},
                         {"sent", true}}})}};
  write_file(dir / "chats" / "c1.json", session.dump());

  auto download = prepare_session_download(chats, attachments, "c1", ExportFormat::markdown,
                                           tools::citation::CitationStyle::apa);
  ASSERT_TRUE(download.has_value()) << download.error().message;
  ASSERT_TRUE(download->archive);
  auto read_all = [archive = download->archive]() -> boost::asio::awaitable<std::optional<std::string>> {
    std::string bytes;
    for (;;) {
      auto block = co_await archive->next();
      if (!block) co_return std::nullopt;
      if (block->empty()) co_return bytes;
      bytes += *block;
    }
  };
  const std::optional<std::string> bytes = runtime.block_on(read_all());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(bytes->find("link.txt"), std::string::npos);
  EXPECT_NE(bytes->find("attachments/data/a_b.txt"), std::string::npos);
  EXPECT_EQ(bytes->find("a\\b.txt"), std::string::npos);
  EXPECT_NE(bytes->find("attachments/data/plain.txt"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::app
