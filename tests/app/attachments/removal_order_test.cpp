// An attachment deletion frees its copy before it writes the session (a full disk is freed
// through the API), in steps that a crash may stop anywhere: the start puts right what each
// stop leaves, so that no record names a removed copy.
#include "app/attachments/changes.h"
#include "app/attachments/start_tidy.h"
#include "store/atomic.h"
#include "store/attachments/store.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::kChat;
using corvanel::testing::TempDir;
using store::attachments::AttachmentRecord;

// A disk that is full while `taken` exists: every replacement of a store file fails with
// ENOSPC until that file or folder is gone.
class FullWhile {
 public:
  explicit FullWhile(fs::path taken) {
    store::set_write_check_for_tests([taken = std::move(taken)](const fs::path&) {
      std::error_code code;
      return fs::exists(fs::symlink_status(taken, code)) ? std::make_error_code(std::errc::no_space_on_device)
                                                         : std::error_code();
    });
  }
  FullWhile(const FullWhile&) = delete;
  FullWhile& operator=(const FullWhile&) = delete;
  ~FullWhile() { store::set_write_check_for_tests({}); }
};

class AttachmentRemoval : public ::testing::Test {
 protected:
  // The session with two attachments, a.txt (att_a) and b.txt (att_b), and their copies.
  void SetUp() override {
    auto session = corvanel::testing::session_with({});
    for (const char* name : {"a", "b"}) {
      AttachmentRecord record;
      record.id = std::string("att_") + name;
      record.name = std::string(name) + ".txt";
      record.path = record.id + "/" + record.name;
      record.size = 3;
      record.created_at = "2026-01-01T00:00:00.000Z";
      testing::write_file(session_dir() / record.path, std::string(3, name[0]));
      session.attachments.items.push_back(std::move(record));
    }
    session.attachments_bytes = 6;
    ASSERT_TRUE(chats.save_session(session));
  }

  fs::path session_dir() const { return dir.path() / "attachments" / kChat; }
  std::vector<std::string> record_ids() {
    auto loaded = chats.load_session(kChat);
    EXPECT_TRUE(loaded && *loaded);
    std::vector<std::string> ids;
    for (const auto& record : (**loaded).attachments.items) ids.push_back(record.id);
    return ids;
  }
  // What the session folder holds, one level down.
  std::vector<std::string> session_entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(session_dir())) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  // No record names a copy that is not there.
  void expect_every_record_has_its_copy() {
    auto loaded = chats.load_session(kChat);
    ASSERT_TRUE(loaded && *loaded);
    for (const auto& record : (**loaded).attachments.items) {
      EXPECT_TRUE(fs::is_regular_file(session_dir() / record.path)) << record.path;
    }
  }
  void save_without_a() {
    auto loaded = chats.load_session(kChat);
    ASSERT_TRUE(loaded && *loaded);
    auto session = std::move(**loaded);
    std::erase_if(session.attachments.items, [](const AttachmentRecord& r) { return r.id == "att_a"; });
    ASSERT_TRUE(chats.save_session(session));
  }

  TempDir dir;
  store::session::ChatStore chats{dir.path()};
  store::attachments::AttachmentStore attachments{dir.path()};
};

TEST_F(AttachmentRemoval, ADeletionOnAFullDiskFreesTheCopyBeforeItSaves) {
  FullWhile full(session_dir() / "att_a");
  auto deleted = remove_session_attachment(chats, attachments, kChat, "att_a");
  ASSERT_TRUE(deleted) << refusal_text(deleted.error());
  EXPECT_EQ(record_ids(), std::vector<std::string>{"att_b"});
  EXPECT_EQ(session_entries(), std::vector<std::string>{"att_b"});
  expect_every_record_has_its_copy();
}

TEST_F(AttachmentRemoval, ACrashAtAnyStepOfADeletionIsPutRightAtStart) {
  // Where the deletion of att_a stopped, as the crash left the disk.
  enum class Stop { before, renamed, emptied, saved, done };
  struct Case {
    Stop stop;
    std::vector<std::string> records;
  };
  const Case cases[] = {{Stop::before, {"att_a", "att_b"}},
                        {Stop::renamed, {"att_b"}},
                        {Stop::emptied, {"att_b"}},
                        {Stop::saved, {"att_b"}},
                        {Stop::done, {"att_b"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stop));
    fs::remove_all(dir.path());
    SetUp();
    if (c.stop == Stop::renamed) fs::rename(session_dir() / "att_a", session_dir() / ".removing-att_a");
    if (c.stop >= Stop::emptied) {
      ASSERT_TRUE(attachments.begin_copy_removal(kChat, "att_a"));
    }
    if (c.stop >= Stop::saved) save_without_a();
    if (c.stop == Stop::done) attachments.end_copy_removal(kChat, "att_a");

    tidy_attachments_at_start(chats, attachments);
    EXPECT_EQ(record_ids(), c.records);
    EXPECT_EQ(session_entries(), c.records);  // no mark is left, nor a copy of a removed record
    expect_every_record_has_its_copy();
  }
}

TEST_F(AttachmentRemoval, ADeletionKilledAtARandomMomentIsPutRightAtStart) {
  // A child process deletes att_a and is killed at a random moment, as a crash would stop it;
  // the start then finds one of the two whole states: att_a with its copy, or neither.
  std::mt19937 random(std::random_device{}());
  int finished = 0;
  int stopped_midway = 0;  // a removal mark was left
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir.path());
    SetUp();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      store::session::ChatStore own_chats{dir.path()};
      store::attachments::AttachmentStore own_attachments{dir.path()};
      ::_exit(remove_session_attachment(own_chats, own_attachments, kChat, "att_a") ? 0 : 1);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 6000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ++finished;
    }

    if (fs::exists(session_dir() / ".removing-att_a")) ++stopped_midway;
    store::session::ChatStore chats_after{dir.path()};
    tidy_attachments_at_start(chats_after, attachments);
    auto loaded = chats_after.load_session(kChat);
    ASSERT_TRUE(loaded && *loaded);
    std::vector<std::string> ids;
    for (const auto& record : (**loaded).attachments.items) {
      ids.push_back(record.id);
      EXPECT_TRUE(fs::is_regular_file(session_dir() / record.path)) << record.path;
    }
    if (ids.size() == 2) {
      EXPECT_EQ(ids, (std::vector<std::string>{"att_a", "att_b"}));
    } else {
      EXPECT_EQ(ids, std::vector<std::string>{"att_b"});
    }
    EXPECT_EQ(session_entries(), ids);
  }
  RecordProperty("finished", finished);
  RecordProperty("stopped_midway", stopped_midway);
}

TEST_F(AttachmentRemoval, ASaveThatFailsLeavesTheMarkForARepeatedDeletion) {
  {
    FullWhile full(dir.path());  // full whatever is freed
    auto deleted = remove_session_attachment(chats, attachments, kChat, "att_a");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, RefusalKind::store_failure);
  }
  EXPECT_EQ(session_entries(), (std::vector<std::string>{".removing-att_a", "att_b"}));
  ASSERT_TRUE(remove_session_attachment(chats, attachments, kChat, "att_a"));
  EXPECT_EQ(record_ids(), std::vector<std::string>{"att_b"});
  EXPECT_EQ(session_entries(), std::vector<std::string>{"att_b"});
}

TEST_F(AttachmentRemoval, ACopyReplacedByALinkIsRemovedWithoutFollowingIt) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  testing::write_file(elsewhere / "keep.txt", "mine");
  fs::remove_all(session_dir() / "att_a");
  fs::create_symlink(elsewhere, session_dir() / "att_a");
  ASSERT_TRUE(remove_session_attachment(chats, attachments, kChat, "att_a"));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  EXPECT_EQ(session_entries(), std::vector<std::string>{"att_b"});
}

TEST_F(AttachmentRemoval, AnAttachActionsSweepLeavesAMarkForTheStart) {
  ASSERT_TRUE(attachments.begin_copy_removal(kChat, "att_a"));
  attachments.sweep_unreferenced_attachments(kChat, {"att_b"});
  EXPECT_EQ(session_entries(), (std::vector<std::string>{".removing-att_a", "att_b"}));
}

TEST_F(AttachmentRemoval, TheStartEmptiesTheStagingAreaAndRemovesTheFoldersOfDeletedSessions) {
  const fs::path root = dir.path() / "attachments";
  testing::write_file(root / ".staging" / (kChat + "-stg_1") / "att_x" / "big.bin", "partial");
  testing::write_file(root / ".staging" / "chat_never_again-stg_2" / "att_y" / "a.txt", "partial");
  // A session deletion that marked the folder and could not remove it whole.
  testing::write_file(root / ".removing-chat_deleted" / "att_z" / "z.txt", "z");
  // A folder whose session's record is not found, with no deletion's mark: nothing says it
  // was deleted (a record restored later, a sync behind), so it stays.
  testing::write_file(root / "chat_unknown" / "att_u" / "u.txt", "u");
  tidy_attachments_at_start(chats, attachments);
  EXPECT_TRUE(fs::is_empty(root / ".staging"));
  EXPECT_FALSE(fs::exists(root / ".removing-chat_deleted"));
  EXPECT_EQ(testing::read_file(root / "chat_unknown" / "att_u" / "u.txt"), "u");
  EXPECT_EQ(session_entries(), (std::vector<std::string>{"att_a", "att_b"}));
  expect_every_record_has_its_copy();
}

TEST_F(AttachmentRemoval, ASessionFolderGoesThroughItsRemovalMark) {
  // The folder is marked before anything in it goes; a crash in the middle of its removal
  // leaves the mark, which the start removes, and a later removal takes an old mark first.
  const fs::path root = dir.path() / "attachments";
  testing::write_file(root / (".removing-" + kChat) / "att_old" / "o.txt", "left by an earlier try");
  ASSERT_TRUE(attachments.remove_attachment_dir(kChat));
  EXPECT_FALSE(fs::exists(session_dir()));
  EXPECT_FALSE(fs::exists(root / (".removing-" + kChat)));
  EXPECT_TRUE(attachments.remove_attachment_dir(kChat));  // nothing there: success
}

TEST_F(AttachmentRemoval, TheStartSweepsCopiesThatNoRecordOfTheirSessionNames) {
  const fs::path root = dir.path() / "attachments";
  // A crash between an action's commit and its save: a copy in the folder, no record for it.
  testing::write_file(session_dir() / "att_orphan" / "big.bin", "orphaned");
  // A record this build cannot read still names its copy.
  {
    auto loaded = chats.load_session(kChat);
    ASSERT_TRUE(loaded && *loaded);
    auto session = std::move(**loaded);
    Json raw = Json::object();
    raw["id"] = "att_new";
    raw["path"] = "att_new/n.txt";
    session.attachments.kept.emplace_back(session.attachments.items.size(), std::move(raw));
    ASSERT_TRUE(chats.save_session(session));
  }
  testing::write_file(session_dir() / "att_new" / "n.txt", "n");
  testing::write_file(session_dir() / "notes.txt", "not a copy");  // only folders are copies
  ASSERT_TRUE(attachments.begin_copy_removal(kChat, "att_b"));     // a mark, finished below

  // Sessions whose records do not read keep their folders whole: a corrupt record, and one a
  // newer build wrote.
  auto other = corvanel::testing::session_with({});
  other.id = "chat_newer";
  ASSERT_TRUE(chats.save_session(other));
  Json newer = Json::parse(testing::read_file(dir.path() / "chats" / "chat_newer.json"));
  newer["version"] = 99;
  testing::write_file(dir.path() / "chats" / "chat_newer.json", newer.dump());
  testing::write_file(dir.path() / "chats" / "chat_corrupt.json", "{not json");
  for (const char* chat : {"chat_newer", "chat_corrupt"}) testing::write_file(root / chat / "att_x" / "x.txt", "x");

  tidy_attachments_at_start(chats, attachments);
  EXPECT_EQ(session_entries(), (std::vector<std::string>{"att_a", "att_new", "notes.txt"}));
  EXPECT_EQ(record_ids(), std::vector<std::string>{"att_a"});
  expect_every_record_has_its_copy();
  for (const char* chat : {"chat_newer", "chat_corrupt"}) EXPECT_TRUE(fs::exists(root / chat / "att_x" / "x.txt")) << chat;
}

}  // namespace
}  // namespace corvanel::app
