// The attach steps and the record changes behind the attachment routes: what an upload or a
// local-path action stores and adds to the session, and what a refused action leaves behind
// (nothing).
#include "app/attachments/changes.h"

#include "app/refusal.h"
#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "store/attachments/store.h"
#include "store/session/store.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::kChat;
using corvanel::testing::TempDir;
using store::attachments::AttachLimits;
using store::attachments::kAttachLimits;

class SessionAttachments : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(chats.save_session(corvanel::testing::session_with({}))); }

  // Runs the upload step over the messages as the route would send them, then closes.
  std::expected<AttachOutcome, Refusal> upload(std::vector<UploadMessage> messages, std::uint64_t& received,
                                               AttachLimits limits = kAttachLimits, std::string chat = kChat) {
    auto [sender, receiver] = base::channel<UploadMessage>(messages.size() + 1);
    for (auto& message : messages) EXPECT_TRUE(sender.try_send(std::move(message)));
    sender.close();
    return run_upload(std::move(receiver), received, limits, std::move(chat), true);
  }
  std::expected<AttachOutcome, Refusal> run_upload(base::Receiver<UploadMessage> parts, std::uint64_t& received,
                                                   AttachLimits limits, std::string chat, bool body_complete) {
    auto complete = std::make_shared<const std::atomic<bool>>(body_complete);
    UploadStep step =
        runtime.block_on(upload_step(chat_store, attachment_store, std::move(chat), limits, std::move(parts), complete));
    received = step.received;
    return std::move(step.outcome);
  }
  static UploadMessage start(std::string name, bool folder = false) {
    return upload_message::Start{std::move(name), std::nullopt, folder};
  }
  static UploadMessage chunk(std::string bytes) { return upload_message::Chunk{std::move(bytes)}; }

  store::session::SessionRecord stored() {
    auto loaded = chats.load_session(kChat);
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }
  // Every entry left under the attachments folder, staging included.
  std::vector<std::string> files_on_disk() {
    std::vector<std::string> found;
    const fs::path root = dir.path() / "attachments";
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), root).string());
    }
    return found;
  }

  base::Runtime runtime{1, 1};
  TempDir dir;
  std::shared_ptr<store::session::ChatStore> chat_store = std::make_shared<store::session::ChatStore>(dir.path());
  store::session::ChatStore& chats = *chat_store;
  std::shared_ptr<store::attachments::AttachmentStore> attachment_store =
      std::make_shared<store::attachments::AttachmentStore>(dir.path());
  store::attachments::AttachmentStore& attachments = *attachment_store;
};

TEST_F(SessionAttachments, UploadStoresFilesAndFoldersAndAddsThemToTheSession) {
  std::uint64_t received = 0;
  auto outcome = upload({start("../../etc/passwd"), chunk("root:"), chunk("x"), start("docs/a.txt", true), chunk("aa"),
                         start("docs/sub/b.txt", true), chunk("bbb")},
                        received);
  ASSERT_TRUE(outcome) << refusal_text(outcome.error());
  EXPECT_EQ(received, 3u);
  ASSERT_EQ(outcome->attachments.size(), 2u);
  EXPECT_EQ(outcome->attachments[0].name, "passwd");  // the last component, nothing above it
  EXPECT_EQ(outcome->attachments[0].size, 6u);
  EXPECT_EQ(outcome->attachments[1].name, "docs");
  EXPECT_EQ(outcome->attachments[1].file_count, 2u);
  const auto record = stored();
  ASSERT_EQ(record.attachments.items.size(), 2u);
  EXPECT_EQ(record.attachments_bytes, 11u);
  for (const std::string& file : files_on_disk()) EXPECT_TRUE(file.starts_with(kChat + "/")) << file;
}

TEST_F(SessionAttachments, ASingleFileKeepsOnlyTheSafeFormOfItsLastComponent) {
  struct Case {
    std::string sent;
    std::string stored;
  };
  const Case cases[] = {{"..\\..\\Windows\\win.ini", "win.ini"},
                        {"C:\\Users\\me\\notes.txt", "notes.txt"},
                        {"/etc/passwd", "passwd"},
                        {std::string("a\0b.txt", 7), "a_b.txt"},
                        {"..", "file"},
                        {"", "file"}};
  for (const Case& c : cases) {
    std::uint64_t received = 0;
    auto outcome = upload({start(c.sent), chunk("x")}, received);
    ASSERT_TRUE(outcome) << c.sent;
    ASSERT_EQ(outcome->attachments.size(), 1u) << c.sent;
    EXPECT_EQ(outcome->attachments[0].name, c.stored) << c.sent;
  }
  for (const std::string& file : files_on_disk()) EXPECT_TRUE(file.starts_with(kChat + "/att_")) << file;
}

TEST_F(SessionAttachments, FolderMemberPathsThatClimbOrAreAbsoluteRefuseTheWholeUpload) {
  const std::string refused_paths[] = {"../x",       "/etc/passwd", "docs\\a.txt", "docs/..\\..\\x", "C:x",
                                       "C:/docs/a",  "a.txt",       "docs/../a",   "docs//a",        "docs/./a",
                                       "docs/",      std::string("docs/a\0b", 8)};
  for (const std::string& path : refused_paths) {
    std::uint64_t received = 0;
    auto outcome = upload({start("good.txt"), chunk("ok"), start(path, true), chunk("evil")}, received);
    ASSERT_FALSE(outcome) << path;
    EXPECT_EQ(outcome.error().kind, RefusalKind::invalid_input);
    EXPECT_EQ(outcome.error().code, "bad_path");
    EXPECT_EQ(outcome.error().message,
              "a folder member's path must be relative (folder/sub/file) with no '..', drive or absolute part");
    EXPECT_TRUE(stored().attachments.items.empty()) << path;
    EXPECT_EQ(files_on_disk(), std::vector<std::string>()) << path;  // the first part went too
  }
}

TEST_F(SessionAttachments, AnAbortedUploadKeepsNothing) {
  std::uint64_t received = 0;
  auto outcome = upload({start("a.txt"), chunk("abc"), upload_message::Abort{}}, received);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(refusal_text(outcome.error()), "the upload broke off");
  EXPECT_EQ(received, 1u);
  EXPECT_TRUE(stored().attachments.items.empty());
  EXPECT_EQ(files_on_disk(), std::vector<std::string>());
}

TEST_F(SessionAttachments, AChannelClosedBeforeTheBodyEndedKeepsNothing) {
  // The route went away in the middle of the body: what arrived of the last file is no file.
  for (bool complete : {false, true}) {
    auto [sender, receiver] = base::channel<UploadMessage>(4);
    EXPECT_TRUE(sender.try_send(start("a.txt")));
    EXPECT_TRUE(sender.try_send(chunk("the first half")));
    sender.close();
    std::uint64_t received = 0;
    auto outcome = run_upload(std::move(receiver), received, kAttachLimits, kChat, complete);
    if (!complete) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(refusal_text(outcome.error()), "the upload broke off");
      EXPECT_TRUE(stored().attachments.items.empty());
      EXPECT_EQ(files_on_disk(), std::vector<std::string>());
    } else {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->attachments.size(), 1u);
    }
  }
}

TEST_F(SessionAttachments, FilesOverTheLimitAreSkippedNotStored) {
  std::uint64_t received = 0;
  auto outcome = upload({start("big.bin"), chunk("12345"), start("small.txt"), chunk("1234")}, received,
                        AttachLimits{4, 100, 10});
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->attachments.size(), 1u);
  EXPECT_EQ(outcome->attachments[0].name, "small.txt");
  ASSERT_EQ(outcome->skipped.size(), 1u);
  EXPECT_EQ(outcome->skipped[0].path, "big.bin");
  EXPECT_EQ(outcome->skipped[0].reason, store::attachments::SkipReason::too_large);
}

TEST_F(SessionAttachments, PastTheCapTheAnswerListsTheFirstSkippedFilesAndCountsTheRest) {
  std::vector<UploadMessage> messages;
  for (int i = 0; i < 1500; ++i) {
    messages.push_back(start("f" + std::to_string(i) + ".txt"));
    messages.push_back(chunk("x"));
  }
  std::uint64_t received = 0;
  auto outcome = upload(std::move(messages), received, AttachLimits{100, 1000, 2});
  ASSERT_TRUE(outcome) << refusal_text(outcome.error());
  EXPECT_EQ(received, 1500u);
  EXPECT_EQ(outcome->attachments.size(), 2u);
  ASSERT_EQ(outcome->skipped.size(), store::attachments::kMaxActionSkipped);
  EXPECT_EQ(outcome->skipped.front().path, "f2.txt");
  EXPECT_EQ(outcome->skipped_beyond.of(store::attachments::SkipReason::cap), 498u);
}

// Waits for `step` and keeps what it gave.
boost::asio::awaitable<void> keep_step(boost::asio::awaitable<UploadStep> step, std::shared_ptr<std::optional<UploadStep>> out) {
  *out = co_await std::move(step);
}

TEST_F(SessionAttachments, ASecondUploadOfTheChatWaitsForTheLockWithoutAPoolThread) {
  // The first upload holds the chat's lock and waits for the rest of its body.
  auto [first_parts, first_receiver] = base::channel<UploadMessage>(8);
  ASSERT_TRUE(first_parts.try_send(start("first.txt")));
  ASSERT_TRUE(first_parts.try_send(chunk("1")));
  auto first_complete = std::make_shared<std::atomic<bool>>(false);
  auto first = std::make_shared<std::optional<UploadStep>>();
  const auto first_task = base::spawn_task(
      runtime.executor(),
      keep_step(upload_step(chat_store, attachment_store, kChat, kAttachLimits, std::move(first_receiver), first_complete),
                first),
      "first upload");
  auto attach_lock = attachments.attachment_lock_for(kChat);
  while (attach_lock->try_lock()) std::this_thread::yield();  // taken by the first upload

  auto [second_parts, second_receiver] = base::channel<UploadMessage>(8);
  ASSERT_TRUE(second_parts.try_send(start("second.txt")));
  ASSERT_TRUE(second_parts.try_send(chunk("2")));
  second_parts.close();
  auto second = std::make_shared<std::optional<UploadStep>>();
  const auto second_task = base::spawn_task(
      runtime.executor(),
      keep_step(upload_step(chat_store, attachment_store, kChat, kAttachLimits, std::move(second_receiver),
                            std::make_shared<const std::atomic<bool>>(true)),
                second),
      "second upload");

  // Both pools (one thread each) still take work while the two uploads wait.
  EXPECT_EQ(runtime.block_on(base::run_blocking([] { return 1; })), 1);
  EXPECT_EQ(runtime.block_on(base::run_long_blocking([] { return 2; })), 2);
  EXPECT_FALSE(second_task.finished());

  first_complete->store(true);
  first_parts.close();
  ASSERT_EQ(first_task.join_blocking_for(std::chrono::seconds(60)), std::optional<bool>(true));
  ASSERT_EQ(second_task.join_blocking_for(std::chrono::seconds(60)), std::optional<bool>(true));
  ASSERT_TRUE(*first && (*first)->outcome);
  ASSERT_TRUE(*second && (*second)->outcome);
  const auto items = stored().attachments.items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "first.txt");
  EXPECT_EQ(items[1].name, "second.txt");
}

TEST_F(SessionAttachments, AnUnknownSessionIsRefusedBeforeAnyPartIsTaken) {
  std::uint64_t received = 0;
  auto outcome = upload({start("a.txt"), chunk("abc")}, received, kAttachLimits, "chat_gone");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "not_found");
  EXPECT_EQ(received, 0u);
}

TEST_F(SessionAttachments, AttachByPathsReportsEachPathThatCouldNotBeCopied) {
  const fs::path source = dir.path() / "source.txt";
  std::ofstream(source) << "hello";
  const std::vector<std::string> paths = {(dir.path() / "missing.txt").string(), source.string(), "relative.txt"};
  auto step = runtime.block_on(attach_paths_step(chat_store, attachment_store, kChat, paths));
  ASSERT_TRUE(step.outcome) << refusal_text(step.outcome.error());
  ASSERT_EQ(step.outcome->attachments.size(), 1u);
  EXPECT_EQ(step.outcome->attachments[0].name, "source.txt");
  ASSERT_EQ(step.errors.size(), 2u);
  EXPECT_EQ(step.errors[0]["path"], paths[0]);
  EXPECT_TRUE(step.errors[0]["error"].get<std::string>().starts_with("cannot read it: ")) << step.errors[0].dump();
  EXPECT_EQ(step.errors[1], Json({{"path", "relative.txt"}, {"error", "not an absolute path"}}));
  EXPECT_EQ(stored().attachments_bytes, 5u);
}

TEST_F(SessionAttachments, RemovingTheLastAttachmentFreesItsCopyAndZeroesTheCount) {
  std::uint64_t received = 0;
  auto outcome = upload({start("a.txt"), chunk("abc")}, received);
  ASSERT_TRUE(outcome);
  const std::string id = outcome->attachments[0].id;
  ASSERT_FALSE(files_on_disk().empty());
  ASSERT_TRUE(runtime.block_on(delete_attachment(chat_store, attachment_store, kChat, id)));
  EXPECT_EQ(stored().attachments_bytes, 0u);
  EXPECT_TRUE(stored().attachments.items.empty());
  EXPECT_EQ(files_on_disk(), std::vector<std::string>());
  auto gone = remove_session_attachment(chats, attachments, "chat_gone", id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");
}

TEST_F(SessionAttachments, ARemovalKeepsRecordsThisBuildCouldNotReadInPlace) {
  // The session file as a newer build might leave it: a record this build cannot read sits
  // between two readable ones and still owns a copy.
  auto record = stored();
  store::attachments::AttachmentRecord a;
  a.id = "att_a";
  a.name = "a.txt";
  a.path = "att_a/a.txt";
  a.created_at = "2026-01-01T00:00:00.000Z";
  store::attachments::AttachmentRecord b;
  b.id = "att_b";
  b.name = "b.txt";
  b.created_at = a.created_at;
  b.path = "att_b/b.txt";
  record.attachments.items.push_back(std::move(a));
  record.attachments.items.push_back(std::move(b));
  Json raw = Json::object();
  raw["id"] = "att_raw";
  raw["path"] = "att_a/x";
  record.attachments.kept.emplace_back(std::size_t{1}, std::move(raw));
  ASSERT_TRUE(chats.save_session(record));
  const fs::path copy = dir.path() / "attachments" / kChat / "att_a" / "a.txt";
  fs::create_directories(copy.parent_path());
  std::ofstream(copy) << "a";
  ASSERT_TRUE(remove_session_attachment(chats, attachments, kChat, "att_a"));
  EXPECT_TRUE(fs::exists(copy));  // the raw record still names att_a's folder
  const auto after = stored();
  ASSERT_EQ(after.attachments.items.size(), 1u);
  ASSERT_EQ(after.attachments.kept.size(), 1u);
  EXPECT_EQ(after.attachments.kept[0].first, 0u);
}

}  // namespace
}  // namespace corvanel::app
