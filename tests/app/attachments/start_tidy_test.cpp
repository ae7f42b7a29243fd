// The start's attachment tidy removes copies only on a deletion's own evidence (its removal
// mark), never because the record that names them is not found: a chats folder that is
// missing, a link to a disk not mounted, something else in its place or a folder that cannot be
// read leaves every copy where it is, and what waits on the records is done by the first start
// that reads them.
#include "app/attachments/start_tidy.h"
#include "app/sessions/deletion.h"
#include "store/attachments/store.h"
#include "store/graph/store.h"
#include "store/job_store.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using store::attachments::AttachmentRecord;

// The stores of a data folder, opened afresh as a start opens them.
struct StartedStores {
  explicit StartedStores(const fs::path& dir) : chats(dir), attachments(dir), jobs(dir), map(dir) {}
  store::session::ChatStore chats;
  store::attachments::AttachmentStore attachments;
  store::JobStore jobs;
  store::graph::GraphStore map;

  // What the start runs on the attachments before its first request.
  void tidy_at_start() {
    finish_session_deletions_at_start(chats, attachments, jobs, map);
    tidy_attachments_at_start(chats, attachments);
  }
};

AttachmentRecord record_of(const std::string& storage) {
  AttachmentRecord record;
  record.id = storage;
  record.name = "a.txt";
  record.path = storage + "/a.txt";
  record.size = 1;
  record.created_at = "2026-01-01T00:00:00.000Z";
  return record;
}

// Runs `start` as an unprivileged user when this test runs as root (whom no mode keeps out),
// the data folder handed to that user first.
void start_unprivileged(const fs::path& data, const std::function<void()>& start) {
  if (::geteuid() != 0) {
    start();
    return;
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::lchown(data.c_str(), kNobody, kNobody), 0);
  for (const auto& entry : fs::recursive_directory_iterator(data, fs::directory_options::skip_permission_denied)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    start();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

class StartTidy : public ::testing::Test {
 protected:
  // chat_a and chat_b with a copy each (att_1); chat_a's att_2 was being removed when a crash
  // came (its mark written, the record not yet saved without it); chat_b holds a copy no record
  // names (a crash between an attach action's commit and its save); chat_gone's deletion marked
  // its attachment folder and could not remove it.
  void SetUp() override {
    store::session::ChatStore chats(dir.path());
    store::attachments::AttachmentStore attachments(dir.path());
    for (const std::string id : {"chat_a", "chat_b"}) {
      auto session = testing::session_with({});
      session.id = id;
      session.attachments.items.push_back(record_of("att_1"));
      if (id == "chat_a") session.attachments.items.push_back(record_of("att_2"));
      for (const auto& record : session.attachments.items) write_file(root() / id / record.path, id);
      ASSERT_TRUE(chats.save_session(session));
    }
    ASSERT_TRUE(attachments.begin_copy_removal("chat_a", "att_2"));
    write_file(root() / "chat_b" / "att_orphan" / "o.txt", "o");
    write_file(root() / ".removing-chat_gone" / "att_1" / "a.txt", "gone");
  }

  fs::path root() const { return dir.path() / "attachments"; }
  fs::path chats_dir() const { return dir.path() / "chats"; }
  static void write_file(const fs::path& path, std::string_view bytes) { testing::write_file(path, bytes); }

  std::vector<std::string> record_ids(const std::string& chat) {
    store::session::ChatStore chats(dir.path());
    auto loaded = chats.load_session(chat);
    EXPECT_TRUE(loaded && *loaded);
    std::vector<std::string> ids;
    if (loaded && *loaded) {
      for (const auto& record : (**loaded).attachments.items) ids.push_back(record.id);
    }
    return ids;
  }

  testing::TempDir dir;
};

TEST_F(StartTidy, AChatsFolderThatCannotBeReadLeavesEveryCopyAndTheMarksWaitForOneThatCan) {
  struct Shape {
    const char* name;
    std::function<void(const fs::path& chats, const fs::path& away)> make;
    bool unprivileged = false;  // a mode that keeps the start out
  };
  const Shape shapes[] = {
      {"moved away", [](const fs::path& chats, const fs::path& away) { fs::rename(chats, away); }},
      {"a link to a disk not mounted",
       [](const fs::path& chats, const fs::path& away) {
         fs::rename(chats, away);
         fs::create_directory_symlink(away.parent_path() / "not-mounted" / "chats", chats);
       }},
      {"a file in its place",
       [](const fs::path& chats, const fs::path& away) {
         fs::rename(chats, away);
         testing::write_file(chats, "");
       }},
      {"a link to itself",
       [](const fs::path& chats, const fs::path& away) {
         fs::rename(chats, away);
         fs::create_directory_symlink(chats.filename(), chats);
       }},
      {"unreadable", [](const fs::path& chats, const fs::path&) { fs::permissions(chats, fs::perms::none); }, true},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    SetUp();
    const fs::path away = dir.path() / "chats-elsewhere";
    shape.make(chats_dir(), away);

    auto start = [this] { StartedStores(dir.path()).tidy_at_start(); };
    if (shape.unprivileged) {
      start_unprivileged(dir.path(), start);
    } else {
      start();
    }
    EXPECT_EQ(testing::read_file(root() / "chat_a" / "att_1" / "a.txt"), "chat_a");
    EXPECT_EQ(testing::read_file(root() / "chat_b" / "att_1" / "a.txt"), "chat_b");
    EXPECT_EQ(testing::read_file(root() / "chat_b" / "att_orphan" / "o.txt"), "o");
    EXPECT_TRUE(fs::exists(root() / "chat_a" / ".removing-att_2"));
    // A deletion's own mark is evidence whatever the chats folder says.
    EXPECT_FALSE(fs::exists(root() / ".removing-chat_gone"));

    // The folder back, the next start does what waited on the records.
    if (shape.unprivileged) {
      fs::permissions(chats_dir(), fs::perms::owner_all);
    } else {
      fs::remove(chats_dir());
      fs::rename(away, chats_dir());
    }
    start();
    EXPECT_EQ(testing::read_file(root() / "chat_a" / "att_1" / "a.txt"), "chat_a");
    EXPECT_EQ(testing::read_file(root() / "chat_b" / "att_1" / "a.txt"), "chat_b");
    EXPECT_FALSE(fs::exists(root() / "chat_b" / "att_orphan"));
    EXPECT_FALSE(fs::exists(root() / "chat_a" / ".removing-att_2"));
    EXPECT_EQ(record_ids("chat_a"), std::vector<std::string>{"att_1"});
    EXPECT_EQ(record_ids("chat_b"), std::vector<std::string>{"att_1"});
  }
}

TEST_F(StartTidy, AFolderGoesOnlyByADeletionsMark) {
  // chat_b's record gone without a deletion (a partial restore) while one of its attachments
  // was being removed: its copies stay, and so does the removal's mark, for the start that
  // finds the record again. chat_a was being deleted (its record's removal mark): its copies
  // go with it.
  {
    store::attachments::AttachmentStore attachments(dir.path());
    ASSERT_TRUE(attachments.begin_copy_removal("chat_b", "att_1"));
  }
  fs::rename(chats_dir() / "chat_b.json", dir.path() / "chat_b.json.elsewhere");
  {
    store::session::ChatStore chats(dir.path());
    ASSERT_TRUE(chats.begin_session_removal("chat_a", false).value());
  }
  StartedStores(dir.path()).tidy_at_start();
  EXPECT_FALSE(fs::exists(root() / "chat_a"));
  EXPECT_TRUE(fs::exists(root() / "chat_b" / ".removing-att_1"));
  EXPECT_EQ(testing::read_file(root() / "chat_b" / "att_orphan" / "o.txt"), "o");

  fs::rename(dir.path() / "chat_b.json.elsewhere", chats_dir() / "chat_b.json");
  StartedStores(dir.path()).tidy_at_start();
  EXPECT_EQ(record_ids("chat_b"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root() / "chat_b" / ".removing-att_1"));
  EXPECT_FALSE(fs::exists(root() / "chat_b" / "att_orphan"));
}

}  // namespace
}  // namespace corvanel::app
