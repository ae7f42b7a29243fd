/*
 * Follows a chat attachment on its way to a local copy that another program can open. The name is
 * cleaned, programs and scripts are told apart from documents, ids are checked, a private folder
 * is prepared and the body is streamed into a file there. The fetch tests talk to a fake HTTP
 * server and then look at both the request it got and the file on disk.
 */
#include "shell/desktop/opener.h"

#include "base/async/runtime.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvanel::shell::desktop {
namespace {

TEST(OpenFileName, CleansTheNameTheCopyGets) {
  // Only the part after the last slash or backslash counts, and a name with nothing left becomes
  // "attachment". Leading dots and trailing dots and spaces go, but a leading space stays.
  // Reserved and control characters each become one underscore, including U+0085, which is two
  // bytes in UTF-8. Both long names are 130 bytes: the first has its stem cut to 100 and keeps
  // ".pdf", while the second's 20-letter ending is dropped.
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"C:\\Users\\me\\Report.PDF", "Report.PDF"},
      {"a/b/notes.md", "notes.md"},
      {"folder/", "attachment"},
      {"...", "attachment"},
      {"..notes.txt. .", "notes.txt"},
      {" spaced.txt", " spaced.txt"},
      {"a<b>c:d?e.txt", "a_b_c_d_e.txt"},
      {"tab\there.txt", "tab_here.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"c1\xC2\x85x.txt", "c1_x.txt"},
      {std::string(126, 'n') + ".pdf", std::string(100, 'n') + ".pdf"},
      {std::string(109, 'n') + "." + std::string(20, 'e'), std::string(100, 'n')},
  };
  for (const auto& c : cases) EXPECT_EQ(open_file_name(c.name), c.file) << c.name;
}

TEST(OpenFileName, ProgramsAndScriptsStayInTheSession) {
  // Endings are compared without regard to case. A name with no ending is blocked too, which
  // covers "attachment", the name that open_file_name falls back to.
  struct Case {
    const char* name;
    bool blocked;
  } cases[] = {{"setup.EXE", true},       {"tool.Settingcontent-MS", true}, {"README", true},
               {"attachment", true},      {"run.sh", true},                 {"app.AppImage", true},
               {"pkg.deb", true},         {"Report.PDF", false},            {"archive.tar.gz", false},
               {"notes.txt", false},      {"photo.jpeg", false}};
  for (const auto& c : cases) EXPECT_EQ(is_blocked_for_opening(c.name), c.blocked) << c.name;
}

// Ids end up as folder names and as parts of the request path, so dots and slashes are refused
// along with the empty string. 128 bytes is the last length accepted.
TEST(OpenableId, AsciiNamesOfAtMost128Bytes) {
  EXPECT_TRUE(is_openable_id(std::string(128, 'a')));
  EXPECT_FALSE(is_openable_id(std::string(129, 'a')));
  EXPECT_FALSE(is_openable_id(""));
  EXPECT_FALSE(is_openable_id("chat.1"));
  EXPECT_FALSE(is_openable_id("../x"));
  EXPECT_TRUE(is_openable_id("att_lz3k_0a1b2c3d"));
}

TEST(OpenFolder, PrivateFoldersAndNoLinksFollowed) {
  testing::TempDir dir;
  auto folder = prepare_open_folder(dir.path(), "chat_1", "att_1");
  ASSERT_TRUE(folder) << folder.error();
  struct stat info{};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The shared top folder must be as private as the attachment's own folder inside it.
  ASSERT_EQ(::stat((dir.path() / "corvanel-open").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A link planted where a folder goes is refused, not followed.
  std::filesystem::create_directory(dir.path() / "elsewhere");
  // The first call above already made corvanel-open, so the link can take the place of the chat's
  // folder.
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "corvanel-open" / "chat_2");
  EXPECT_FALSE(prepare_open_folder(dir.path(), "chat_2", "att_1"));
  // The refusal has to come before anything is created, or the attachment's folder would appear
  // behind the link.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "att_1"));
}

class AttachmentFetchTest : public ::testing::Test {
 protected:
  base::Runtime rt{1, 1};
  testing::TempDir dir;
};

TEST_F(AttachmentFetchTest, StreamsTheBodyIntoAPrivateFileWithTheToken) {
  // At 3 MiB the body is far larger than a typical socket read, so the copy has to be put together
  // from many pieces.
  const std::string body(3 * 1024 * 1024, 'z');
  testing::FakeHttpServer core([&](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    testing::FakeHeaders headers{{"Content-Type", "application/pdf"}};
    co_await ex.respond(200, body, std::move(headers));
  });
  AttachmentFetch fetch;
  fetch.base_url = core.url("");
  fetch.token = "tok";
  fetch.chat_id = "chat_1";
  fetch.attachment_id = "att_1";
  fetch.member_path = "sub dir/a b.txt";
  const auto file = dir.path() / "copy.pdf";
  auto fetched = rt.block_on(fetch_attachment_to_file(fetch, file));
  ASSERT_TRUE(fetched);
  ASSERT_EQ(core.requests().size(), 1u);
  // The member path travels as a query value: the space becomes "+" and the slash "%2F", so "sub
  // dir/a b.txt" stays one parameter.
  EXPECT_EQ(core.requests()[0].target, "/api/chats/chat_1/attachments/att_1?path=sub+dir%2Fa+b.txt");
  EXPECT_EQ(core.requests()[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(testing::read_file(file), body);
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AttachmentFetchTest, RefusalsRedirectsAndLinksFailWithoutTouchingTheCopy) {
  // The handler reads this anew for each request, so one server can play every case. It is atomic
  // because the handler may run on another thread than the test.
  std::atomic<int> status = 404;
  testing::FakeHttpServer core([&](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    testing::FakeHeaders headers{{"Location", "http://127.0.0.1:1/x"}};
    co_await ex.respond(status.load(), "{\"error\":\"not found\"}", std::move(headers));
  });
  AttachmentFetch fetch;
  fetch.base_url = core.url("");
  fetch.chat_id = "c";
  fetch.attachment_id = "a";
  fetch.member_path = "";
  const auto file = dir.path() / "copy.txt";
  // An earlier copy shows whether a failed fetch does harm: the status has to be judged before the
  // file is truncated, or the old text would be lost.
  testing::write_file(file, "older copy");
  for (int refused : {404, 302, 500}) {
    status = refused;
    auto fetched = rt.block_on(fetch_attachment_to_file(fetch, file));
    ASSERT_FALSE(fetched) << refused;
    EXPECT_EQ(fetched.error(), OpenFailure::read);
    EXPECT_EQ(testing::read_file(file), "older copy");
  }
  // The server now answers with success, so the link is the only thing left to fail on. Its target
  // doesn't exist, and an open that followed the link could create it, which the check on
  // target.txt would catch. The error is prepare and not read, since the fault lies with the local
  // file.
  status = 200;
  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir.path() / "target.txt", file);
  auto through_link = rt.block_on(fetch_attachment_to_file(fetch, file));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), OpenFailure::prepare);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target.txt"));
  EXPECT_EQ(open_failure_text(OpenFailure::read), "Couldn't read the attachment.");
}

}  // namespace
}  // namespace corvanel::shell::desktop
