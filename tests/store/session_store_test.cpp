#include "store/session/record_json.h"
#include "store/session/store.h"

#include "base/async/mutex.h"
#include "platform/file_times.h"
#include "store/file_stamp.h"

#include "store/failing_directory_reads.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::store::session {
namespace {

std::string whole_encoding(SessionRecord record);

class ChatStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file(std::string_view id) const { return dir_ / "chats" / (std::string(id) + ".json"); }
  void put(std::string_view id, std::string_view text) const { testing::write_file(file(id), text); }
  SessionRecord load(std::string_view id) const {
    auto loaded = chats_.load_session(id);
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? std::move(**loaded) : SessionRecord{};
  }
  static UserMessage user(std::string id, std::string text) {
    return UserMessage{.id = std::move(id), .content = std::move(text)};
  }

  testing::TempDir dir_;
  ChatStore chats_{dir_.path()};
};

TEST_F(ChatStoreTest, SaveStampsVersionOneAndLoadsBack) {
  SessionRecord record{.id = "c1", .title = "T"};
  ASSERT_TRUE(chats_.save_session(record));
  EXPECT_FALSE(record.version.has_value());  // the caller's copy is not changed
  EXPECT_EQ(testing::read_file(file("c1")),
            "{\n  \"id\": \"c1\",\n  \"title\": \"T\",\n  \"messages\": [],\n  \"version\": 1\n}\n");
  EXPECT_EQ(load("c1").version, 1u);
  put("c0", R"({"id":"c0","version":0})");
  EXPECT_EQ(load("c0").version, 0u);
}

TEST_F(ChatStoreTest, RecordTooDeepToReadBackIsNotWrittenOverTheStoredOne) {
  // Model-supplied values (tool-call arguments) can nest nearly as deep as the reader allows
  // on their own; inside the record they sit several levels lower.
  SessionRecord record{.id = "c1", .title = "T"};
  record.messages.push_back(user("m1", "hi"));
  ASSERT_TRUE(chats_.save_session(record));
  const std::string before = testing::read_file(file("c1"));

  Json deep = 1;
  for (int level = 0; level < 127; ++level) deep = Json{{"a", std::move(deep)}};
  record.messages.push_back(RawJson{std::move(deep)});
  EXPECT_FALSE(chats_.save_session(record));
  EXPECT_EQ(testing::read_file(file("c1")), before);
  EXPECT_EQ(load("c1").messages.size(), 1u);
}

// A record given to the save is kept as it is and answered stamped; a snapshot then shares it,
// and a reload hands out a copy of its own to change.
TEST_F(ChatStoreTest, ASaveGivenItsRecordKeepsItAndSnapshotsShareIt) {
  SessionRecord record{.id = "c1", .title = "T"};
  record.messages.push_back(user("m1", "hi"));
  auto saved = chats_.save_session(std::move(record));
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->version, 1u);
  EXPECT_EQ(whole_encoding(**saved), testing::read_file(file("c1")));
  auto snapshot = chats_.load_session_snapshot("c1");
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->record, *saved);
  auto reloaded = chats_.reload_session("c1", **snapshot);
  ASSERT_TRUE(reloaded && *reloaded);
  EXPECT_NE(&**reloaded, saved->get());
  EXPECT_EQ(whole_encoding(**reloaded), testing::read_file(file("c1")));
}

// Files of this process that are open but no longer named (replaced chat files held open).
std::size_t open_unnamed_files() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.ends_with(".json (deleted)")) ++count;
  }
  return count;
}

// The files saves replace are held open for a while, never more than a few, and all are
// closed when the replaced entries are freed.
TEST_F(ChatStoreTest, ReplacedFilesAreHeldWithinBoundsAndClosedWithTheReplacedEntries) {
  const std::size_t before = open_unnamed_files();
  for (int save = 0; save < 12; ++save) {
    SessionRecord record{.id = "c" + std::to_string(save % 3), .title = "T"};
    record.messages.push_back(user("m", std::string(10'000, 'a') + std::to_string(save)));
    ASSERT_TRUE(chats_.save_session(record));
  }
  EXPECT_GT(open_unnamed_files(), before);
  EXPECT_LE(open_unnamed_files(), before + 4);
  chats_.release_replaced();
  EXPECT_EQ(open_unnamed_files(), before);
  EXPECT_EQ(load("c2").messages.size(), 1u);
}

TEST_F(ChatStoreTest, ReloadTakesTheEarlierRecordOnlyWhileTheFileIsUnchanged) {
  ASSERT_TRUE(chats_.save_session(SessionRecord{.id = "c1", .title = "T"}));
  auto read = chats_.load_session_snapshot("c1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(*(*read)->text, testing::read_file(file("c1")));
  EXPECT_EQ((*read)->record->title, "T");
  // Marked, to tell the earlier record from a fresh parse of the file.
  SessionRecord marked = *(*read)->record;
  marked.title = "as read before";
  const SessionSnapshot earlier{std::make_shared<const SessionRecord>(std::move(marked)), (*read)->text};

  auto unchanged = chats_.reload_session("c1", earlier);
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ((*unchanged)->title, "as read before");
  EXPECT_EQ(chats_.snapshot_current("c1", earlier), true);
  EXPECT_EQ(chats_.snapshot_current("c2", earlier), false);
  auto other_chat = chats_.reload_session("c2", earlier);  // another chat's file is never taken for it
  ASSERT_TRUE(other_chat);
  EXPECT_FALSE(other_chat->has_value());

  ASSERT_TRUE(chats_.save_session(SessionRecord{.id = "c1", .title = "U"}));
  EXPECT_EQ(chats_.snapshot_current("c1", earlier), false);
  auto changed = chats_.reload_session("c1", earlier);
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->title, "U");

  ASSERT_TRUE(chats_.delete_session("c1"));
  EXPECT_EQ(chats_.snapshot_current("c1", earlier), false);
  auto gone = chats_.reload_session("c1", earlier);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto missing = chats_.load_session_snapshot("c1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(ChatStoreTest, NewerRecordReadsAsAbsentAndIsLeftAlone) {
  const std::string newer = R"({"id":"c2","version":2,"title":"from the future"})";
  put("c2", newer);
  testing::LogCapture log;
  auto loaded = chats_.load_session("c2");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_NE(log.text().find("session record is newer than this build; reading as absent (downgrade refusal)"),
            std::string::npos);
  EXPECT_NE(log.text().find("found=2"), std::string::npos);
  SessionRecord mine{.id = "c2"};
  auto merged = chats_.save_session_merged(mine);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, MergedSave::newer_kept);
  EXPECT_EQ(testing::read_file(file("c2")), newer);
}

// A file that names another chat would be saved over that chat's file.
TEST_F(ChatStoreTest, StoredIdThatIsNotTheFileNameIsCorrupt) {
  put("a", R"({"id":"b"})");
  auto loaded = chats_.load_session("a");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is<StoreError::Corrupt>());
}

// Many chats read at once answer each in its place, as one read each would.
TEST_F(ChatStoreTest, LoadingManyAnswersEachInTheIdsOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("c" + std::to_string(i));
    put(ids.back(), R"({"id":")" + ids.back() + R"(","title":"T)" + std::to_string(i) + R"("})");
  }
  put("wrong", R"({"id":"other"})");
  ids.insert(ids.begin() + 7, "wrong");
  ids.insert(ids.begin() + 3, "absent");
  ids.insert(ids.begin() + 20, "a/b");
  const std::vector<std::string_view> views(ids.begin(), ids.end());
  const auto loaded = chats_.load_sessions(views);
  ASSERT_EQ(loaded.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    if (ids[i] == "wrong") {
      EXPECT_TRUE(loaded[i].error().is<StoreError::Corrupt>());
    } else if (ids[i] == "a/b") {
      EXPECT_TRUE(loaded[i].error().is<StoreError::UnsafeFileId>());
    } else if (ids[i] == "absent") {
      ASSERT_TRUE(loaded[i]);
      EXPECT_FALSE(loaded[i]->has_value());
    } else {
      ASSERT_TRUE(loaded[i] && *loaded[i]);
      EXPECT_EQ((*loaded[i])->title, "T" + ids[i].substr(1));
    }
  }
  EXPECT_TRUE(chats_.load_sessions({}).empty());
}

TEST_F(ChatStoreTest, UnsafeIdsNeverReachTheDisk) {
  for (std::string id : {"", "a.b", "a/b", "a b", "../x"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(chats_.load_session(id).error().is<StoreError::UnsafeFileId>());
    EXPECT_TRUE(chats_.save_session(SessionRecord{.id = id}).error().is<StoreError::UnsafeFileId>());
    EXPECT_TRUE(chats_.delete_session(id).error().is<StoreError::UnsafeFileId>());
    EXPECT_FALSE(chats_.session_exists(id));
  }
  EXPECT_TRUE(chats_.load_session("Aa-_9").has_value());
}

TEST_F(ChatStoreTest, MissingFolderAndListing) {
  EXPECT_TRUE(chats_.list_session_ids()->empty());
  EXPECT_FALSE(chats_.load_session("a")->has_value());
  EXPECT_TRUE(chats_.delete_session("a"));
  EXPECT_FALSE(chats_.session_exists("a"));
  for (const char* name : {"b.json", "a.json", "B.json", "notes.txt", "C.JSON", ".json", ".a.json.0123456789abcdef.tmp",
                           "a b.json"}) {
    testing::write_file(dir_ / "chats" / name, "{}");
  }
  EXPECT_EQ(*chats_.list_session_ids(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(chats_.session_exists("a"));
  ASSERT_TRUE(chats_.delete_session("a"));
  EXPECT_FALSE(chats_.session_exists("a"));
}

// Whether a chat exists tells "no" from "cannot be checked": a folder that loops back on itself
// cannot be searched (for root as well), and is no proof that the chat was deleted.
TEST_F(ChatStoreTest, PresenceTellsAbsentFromUncheckable) {
  EXPECT_EQ(chats_.session_file_present("a"), false);
  EXPECT_EQ(chats_.session_file_present("../a"), false);  // an unsafe id names no record
  testing::write_file(dir_ / "chats" / "a.json", "{}");
  EXPECT_EQ(chats_.session_file_present("a"), true);
  std::filesystem::remove_all(dir_ / "chats");
  std::filesystem::create_directory_symlink(dir_ / "chats", dir_ / "chats");
  EXPECT_FALSE(chats_.session_file_present("a").has_value());
}

// A listing that breaks off part way (a disk error) fails: a shorter list would pass for every chat.
TEST_F(ChatStoreTest, ListingThatBreaksOffPartWayFails) {
  for (const char* id : {"a", "b", "c"}) put(id, "{}");
  auto listed = [&] {
    testing::FailingDirectoryReads failing(3);  // ".", ".." and three files: at least one is never seen
    return chats_.list_session_ids();
  }();
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().is<StoreError::Io>());
  EXPECT_EQ(listed.error().text(), "I/O error at " + (dir_ / "chats").string() + ": Input/output error");
  EXPECT_EQ(*chats_.list_session_ids(), (std::vector<std::string>{"a", "b", "c"}));
}

// Each chat has a write lock of its own: a writer of one chat never waits for another's, a
// job lent its chat's lock takes it without waiting for itself, and a lock that is held stays
// the chat's lock however many other chats' locks come and go.
TEST_F(ChatStoreTest, WriteLocksArePerChatAndKeptWhileHeld) {
  std::optional<ChatStore::WriteHold> held_a = chats_.lock("a");
  std::promise<void> b_taken;
  std::thread other([&] {
    auto held_b = chats_.lock("b");
    b_taken.set_value();
  });
  EXPECT_EQ(b_taken.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a writer of one chat waited for another chat's writer";
  held_a.reset();
  other.join();
  held_a = chats_.lock("a");

  const std::shared_ptr<base::AsyncMutex> lock_a = chats_.write_lock_for("a");
  for (int i = 0; i < 1000; ++i) (void)chats_.write_lock_for("made-up-" + std::to_string(i));
  EXPECT_EQ(chats_.write_lock_for("a"), lock_a);
  EXPECT_FALSE(lock_a->try_lock()) << "the held lock was replaced by a new one";

  std::thread lent([&] {
    const ChatStore::HeldHere here(*lock_a);
    SessionRecord record{.id = "a", .title = "t"};
    EXPECT_TRUE(chats_.save_session_merged(record));  // takes "a"'s lock: lent, not waited for
  });
  lent.join();
}

// Another writer renames the chat and adds a highlight while compaction works on its copy.
TEST_F(ChatStoreTest, MergedSaveTakesOverWhatOthersStored) {
  SessionRecord start{.id = "c", .title = "old"};
  start.messages.push_back(user("m1", "hi"));
  start.messages.push_back(MarkerMessage{.id = "k1", .custom_type = "problem"});
  start.messages.push_back(MarkerMessage{.id = "k2", .custom_type = "problem", .details = Json("text")});
  ASSERT_TRUE(chats_.save_session(start));

  SessionRecord compacting = load("c");
  {
    auto guard = chats_.lock("c");
    SessionRecord other = load("c");
    other.title = "new";
    other.title_source = TitleSource::user;
    other.annotations.items.push_back(Annotation{.id = "h1", .kind = AnnotationKind::highlight,
                                                 .color = HighlightColor::key,
                                                 .anchor = {.message_id = "m1", .quote = "hi", .end = 2},
                                                 .created_at = "t"});
    std::get<MarkerMessage>(other.messages[1]).details = Json{{"inverted", true}};
    std::get<MarkerMessage>(other.messages[2]).details = Json{{"inverted", true}};
    ASSERT_TRUE(chats_.save_session(other));
  }
  compacting.messages.push_back(MarkerMessage{.id = "cmp", .custom_type = "compaction", .content = "summary"});
  compacting.title = "stale";
  auto merged = chats_.save_session_merged(compacting);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, MergedSave::saved);

  const SessionRecord saved = load("c");
  EXPECT_EQ(saved.title, "new");
  EXPECT_EQ(saved.title_source, TitleSource::user);
  EXPECT_EQ(saved.annotations.items.size(), 1u);
  ASSERT_EQ(saved.messages.size(), 4u);
  EXPECT_EQ(std::get<MarkerMessage>(saved.messages[1]).details, Json({{"inverted", true}}));
  EXPECT_EQ(std::get<MarkerMessage>(saved.messages[2]).details, Json("text"));  // not an object: left as is
  EXPECT_EQ(std::get<MarkerMessage>(saved.messages[3]).id, "cmp");
}

// A turn saves its reply while compaction summarises an older copy: the reply must survive.
TEST_F(ChatStoreTest, MergedSaveKeepsMessagesStoredMeanwhile) {
  SessionRecord start{.id = "c"};
  start.messages.push_back(user("m1", "question"));
  ASSERT_TRUE(chats_.save_session(start));

  SessionRecord compacting = load("c");
  {
    auto guard = chats_.lock("c");
    SessionRecord turn = load("c");
    turn.messages.push_back(AssistantMessage{.id = "m2", .content = {TextBlock{.text = "answer"}}});
    turn.messages.push_back(RawJson{Json{{"role", "future"}, {"text", "no id"}}});
    ASSERT_TRUE(chats_.save_session(turn));
  }
  compacting.messages.push_back(MarkerMessage{.id = "cmp", .custom_type = "compaction"});
  ASSERT_EQ(chats_.save_session_merged(compacting).value(), MergedSave::saved);

  const SessionRecord saved = load("c");
  ASSERT_EQ(saved.messages.size(), 4u);
  EXPECT_EQ(stored_message_id(saved.messages[0]), "m1");
  EXPECT_EQ(stored_message_id(saved.messages[1]), "cmp");
  EXPECT_EQ(stored_message_id(saved.messages[2]), "m2");
  EXPECT_TRUE(std::holds_alternative<RawJson>(saved.messages[3]));
  // Saving again adds nothing twice.
  SessionRecord again = load("c");
  ASSERT_EQ(chats_.save_session_merged(again).value(), MergedSave::saved);
  EXPECT_EQ(load("c").messages.size(), 4u);
}

TEST_F(ChatStoreTest, MergedSaveDoesNotBringBackADeletedChat) {
  ASSERT_TRUE(chats_.save_session(SessionRecord{.id = "c"}));
  SessionRecord mine = load("c");
  ASSERT_TRUE(chats_.delete_session("c"));
  EXPECT_EQ(chats_.save_session_merged(mine).value(), MergedSave::chat_deleted);
  EXPECT_FALSE(chats_.session_exists("c"));
}

TEST_F(ChatStoreTest, MergedSaveMovesACorruptFileAsideBeforeReplacingIt) {
  put("c", R"({"id":"c","title":"Lost?")");
  SessionRecord mine{.id = "c", .title = "mine"};
  EXPECT_EQ(chats_.save_session_merged(mine).value(), MergedSave::saved);
  EXPECT_EQ(load("c").title, "mine");
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "chats")) {
    if (entry.path().filename().string().starts_with("c.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(testing::read_file(entry.path()), R"({"id":"c","title":"Lost?")");
    }
  }
  EXPECT_EQ(aside, 1);
}

// Writing blindly would drop the title, highlights and attachments it could not read.
TEST_F(ChatStoreTest, MergedSaveFailsWhenTheReloadCannotRead) {
  std::filesystem::create_directories(file("c"));  // reading it fails with an I/O error
  SessionRecord mine{.id = "c", .title = "mine"};
  auto merged = chats_.save_session_merged(mine);
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is<StoreError::Io>()) << merged.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(file("c")));
}

}  // namespace
}  // namespace corvanel::store::session

namespace corvanel::store::session {
namespace {

// The tail read answers what the whole read answers, for the members it reads: none, a failure,
// or the same settings and the same messages from the last assistant message on.
TEST_F(ChatStoreTest, TheTailReadAgreesWithTheWholeRead) {
  const std::string settings = R"("settings":{"model":{"provider":"anthropic","id":"claude-x"},"thinkingLevel":"low"})";
  const std::string u1 = R"({"role":"user","id":"u1","content":"hi","timestamp":"t"})";
  const std::string a1 = R"({"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"q1","name":"quiz","arguments":{}}],"stopReason":"toolUse"})";
  const std::string r1 = R"({"role":"toolResult","id":"r1","toolCallId":"q1","toolName":"quiz","content":[],"details":{"dismissed":true},"isError":false,"timestamp":"t"})";
  const std::string bad_assistant = R"({"role":"assistant","id":"a2","content":5})";
  const std::string marker = R"({"role":"custom","id":"m1","customType":"problem-dismissed","content":"","display":false,"timestamp":"t"})";
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    std::size_t tail;                 // messages expected in the tail
  };
  const Case cases[] = {
      {"a transcript ending in results", R"({"id":"c","messages":[)" + u1 + "," + a1 + "," + r1 + "," + marker + "]," + settings + "}", 3},
      {"no assistant message", R"({"id":"c","messages":[)" + u1 + "," + marker + "]}", 2},
      {"a malformed assistant message is passed over", R"({"id":"c","messages":[)" + a1 + "," + r1 + "," + bad_assistant + "]}", 3},
      {"no messages", R"({"id":"c",)" + settings + "}", 0},
      {"no file", std::nullopt, 0},
      {"newer", R"({"id":"c","version":2,"messages":[)" + u1 + "]}", 0},
      {"not JSON", std::string(R"({"id":"c","messages":[)"), 0},
      {"a key twice", R"({"id":"c","id":"c"})", 0},
      {"no id", R"({"messages":[]})", 0},
      {"another id", R"({"id":"d"})", 0},
      {"an array", "[]", 0},
      {"messages not an array", R"({"id":"c","messages":{}})", 0},
      {"settings of the wrong type", R"({"id":"c","settings":[1]})", 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file("c"));
    if (c.text) put("c", *c.text);
    auto whole = chats_.load_session("c");
    auto tail = chats_.load_session_tail("c");
    ASSERT_EQ(whole.has_value(), tail.has_value()) << c.what;
    if (!whole) {
      EXPECT_EQ(whole.error().kind(), tail.error().kind()) << c.what;
      continue;
    }
    ASSERT_EQ(whole->has_value(), tail->has_value()) << c.what;
    if (!*whole) continue;
    EXPECT_EQ(base::encode_json_compact((*whole)->settings), base::encode_json_compact((*tail)->settings)) << c.what;
    ASSERT_EQ((*tail)->messages.size(), c.tail) << c.what;
    const std::vector<StoredMessage> expected((*whole)->messages.end() - static_cast<std::ptrdiff_t>(c.tail),
                                              (*whole)->messages.end());
    EXPECT_EQ(base::encode_json_compact(expected), base::encode_json_compact((*tail)->messages)) << c.what;
  }
  EXPECT_FALSE(chats_.load_session_tail("../c"));
}

// The text a save must write: the whole record encoded, stamped version 1.
std::string whole_encoding(SessionRecord record) {
  record.version = kSessionRecordVersion;
  return encode_session_record(record) + "\n";
}

// A draft to append to takes the kept record over only when nothing else holds it: a reader
// holding the chat keeps reading it whole. Whatever the draft came from, its save writes the
// whole encoding, and a store that kept nothing reads the same back.
TEST_F(ChatStoreTest, AppendingSavesTheWholeEncodingAndLeavesReadersTheirRecord) {
  enum class Before { nothing_else_holds_it, a_reader_holds_it, another_writer_changed_the_file, no_earlier_read };
  for (Before before : {Before::nothing_else_holds_it, Before::a_reader_holds_it,
                        Before::another_writer_changed_the_file, Before::no_earlier_read}) {
    SCOPED_TRACE(static_cast<int>(before));
    SessionRecord start{.id = "c", .title = "T"};
    for (int i = 0; i < 6; ++i) start.messages.push_back(user("m" + std::to_string(i), std::string(300, 'a' + i)));
    ASSERT_TRUE(chats_.save_session(start));
    auto earlier = chats_.load_session_snapshot("c");
    ASSERT_TRUE(earlier && *earlier);
    std::shared_ptr<const SessionRecord> reader;
    std::shared_ptr<const std::string> reader_text;  // what the file held, as the reader read it
    if (before == Before::a_reader_holds_it) {
      reader = (*earlier)->record;
      reader_text = (*earlier)->text;
    }
    if (before == Before::another_writer_changed_the_file) {
      SessionRecord outside = start;
      outside.title = "from outside";
      outside.messages.pop_back();
      put("c", encode_session_record(outside));
    }
    std::optional<SessionSnapshot> given;
    if (before != Before::no_earlier_read) given = std::move(**earlier);
    earlier = std::nullopt;

    auto draft = chats_.reload_to_append("c", given ? std::move(*given) : SessionSnapshot{});
    ASSERT_TRUE(draft && *draft);
    const std::size_t stored = before == Before::another_writer_changed_the_file ? 5 : 6;
    ASSERT_EQ((*draft)->record().messages.size(), stored);
    (*draft)->append(user("new", "and now?"));
    (*draft)->set_updated_at("2026-04-01T00:00:00.000Z");
    auto saved = chats_.save_appended(std::move(**draft));
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->messages.size(), stored + 1);
    EXPECT_EQ(testing::read_file(file("c")), whole_encoding(**saved));
    auto fresh = ChatStore(dir_.path()).load_session("c");
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ(whole_encoding(**fresh), whole_encoding(**saved));
    EXPECT_EQ(whole_encoding(load("c")), whole_encoding(**saved));
    if (reader) {
      EXPECT_EQ(reader->messages.size(), 6u);
      EXPECT_EQ(whole_encoding(*reader), whole_encoding(start));
      EXPECT_EQ(*reader_text, whole_encoding(start));
    }
    // The next append starts from what was saved, which nothing else holds now.
    saved->reset();
    auto next = chats_.reload_to_append("c", SessionSnapshot{});
    ASSERT_TRUE(next && *next);
    (*next)->append(user("again", "once more"));
    auto again = chats_.save_appended(std::move(**next));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(testing::read_file(file("c")), whole_encoding(**again));
    EXPECT_EQ((*again)->messages.size(), stored + 2);
    ASSERT_TRUE(chats_.delete_session("c"));
  }
}

// Each save of a chat the store keeps copies its unchanged messages from the kept text; the
// file must still be what encoding the whole record gives, and read back the same from a store
// that kept nothing.
TEST_F(ChatStoreTest, ConsecutiveSavesWriteTheWholeEncoding) {
  auto golden_record = [](const char* name) {
    return parse_session_record(testing::read_file(std::filesystem::path(CORVANEL_STORE_GOLDEN_DIR) / name)).value();
  };
  SessionRecord golden = golden_record("session_full.json");
  for (StoredMessage& message : golden_record("session_unknown.json").messages) golden.messages.push_back(std::move(message));
  golden.id = "c";
  golden.version.reset();
  ASSERT_TRUE(chats_.save_session(golden));
  ASSERT_EQ(testing::read_file(file("c")), whole_encoding(golden));

  const std::function<void(SessionRecord&)> changes[] = {
      [](SessionRecord& r) {
        r.messages.push_back(UserMessage{.id = "u1", .content = "and \"this\"?\nyes", .timestamp = "t1"});
        r.updated_at = "2026-04-01T00:00:00.000Z";
      },
      [](SessionRecord& r) {
        r.messages.push_back(AssistantMessage{.id = "a1", .content = {TextBlock{.text = "Light"}}, .stop_reason = "stop"});
        r.turns.push_back(r.turns.front());
      },
      [](SessionRecord& r) { (*std::get<MarkerMessage>(r.messages[3]).details)["inverted"] = false; },
      [](SessionRecord& r) { std::get<ToolCallBlock>(std::get<AssistantMessage>(r.messages[1]).content[2]).arguments["limit"] = 3.0; },
      [](SessionRecord& r) { r.messages.erase(r.messages.begin() + 2); },
      [](SessionRecord& r) { r.messages.push_back(RawJson{Json{{"role", "future"}, {"n", -0.0}}}); },
      [](SessionRecord& r) { r.title = "renamed"; },
  };
  int step = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE(step++);
    SessionRecord record = load("c");
    change(record);
    ASSERT_TRUE(chats_.save_session(record));
    EXPECT_EQ(testing::read_file(file("c")), whole_encoding(record));
    auto fresh = ChatStore(dir_.path()).load_session("c");
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ(encode_session_record(**fresh) + "\n", whole_encoding(record));
  }

  // Another writer's text in between: read as it is, and the next save still whole.
  SessionRecord outside = load("c");
  outside.messages.resize(4);
  outside.title = "from outside";
  put("c", encode_session_record(outside));
  SessionRecord record = load("c");
  EXPECT_EQ(record.title, "from outside");
  ASSERT_EQ(record.messages.size(), 4u);
  record.messages.push_back(UserMessage{.id = "u2", .content = "again"});
  ASSERT_TRUE(chats_.save_session(record));
  EXPECT_EQ(testing::read_file(file("c")), whole_encoding(record));
}

// A file system's times are only as fine as its clock: a file rewritten within the same tick,
// with the same size, has the stamp it had, and must still be seen.
TEST_F(ChatStoreTest, ARewriteWithinTheSameSecondAndSizeIsSeen) {
  const std::function<void(const std::filesystem::path&, const std::string&)> rewrites[] = {
      [](const std::filesystem::path& path, const std::string& text) { testing::write_file(path, text); },
      [](const std::filesystem::path& path, const std::string& text) {
        const auto other = path.parent_path() / "other.tmp";
        testing::write_file(other, text);
        std::filesystem::rename(other, path);
      },
  };
  for (const auto& rewrite : rewrites) {
    SessionRecord record{.id = "c", .title = "T"};
    record.messages.push_back(user("m1", "aaaa"));
    ASSERT_TRUE(chats_.save_session(record));
    EXPECT_EQ(std::get<UserMessage>(load("c").messages[0]).content, "aaaa");
    EXPECT_EQ(std::get<UserMessage>(load("c").messages[0]).content, "aaaa");  // from what was kept

    std::string text = testing::read_file(file("c"));
    const auto time = std::filesystem::last_write_time(file("c"));
    text.replace(text.find("aaaa"), 4, "bbbb");
    rewrite(file("c"), text);
    std::filesystem::last_write_time(file("c"), time);
    ASSERT_EQ(std::filesystem::file_size(file("c")), text.size());

    EXPECT_EQ(std::get<UserMessage>(load("c").messages[0]).content, "bbbb");
    auto snapshot = chats_.load_session_snapshot("c");
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ(*(*snapshot)->text, text);
  }
}

// A chat read moments after it was written is compared with the file, not trusted by its stamp:
// a rewrite of the same size in the same clock tick keeps the stamp. Once the stamp is old
// enough to be trusted, any later rewrite moves it. Changes lie in and past the first part of
// the file that one comparison step reads.
TEST_F(ChatStoreTest, ASameSizeRewriteIsSeenRightAfterAWriteAndOnceTheStampIsTrusted) {
  const std::int64_t settle_ns = platform::file_time_settle_ns(dir_.path());
  SessionRecord record{.id = "c", .title = "T"};
  record.messages.push_back(user("m1", "aaaa"));
  record.messages.push_back(user("m2", std::string(200'000, 'p')));
  record.messages.push_back(user("m3", "zzzz"));
  const struct {
    const char* what;
    std::function<std::size_t(const std::string&)> at;  // where the byte changed lies
  } cases[] = {
      {"first message", [](const std::string& text) { return text.find("aaaa"); }},
      {"past the first part", [](const std::string& text) { return text.find('p') + 100'000; }},
      {"last message", [](const std::string& text) { return text.find("zzzz") + 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(chats_.save_session(record));
    const std::string written = testing::read_file(file("c"));
    for (int trusted = 0; trusted < 2; ++trusted) {
      if (trusted == 1) {
        // Past the span in which another change could keep the stamp: two reads, the first
        // compares and trusts, the second may take the stamp alone.
        std::this_thread::sleep_for(std::chrono::nanoseconds(settle_ns) + std::chrono::milliseconds(5));
        EXPECT_EQ(load("c").messages.size(), 3u);
      }
      EXPECT_EQ(load("c").title, "T");
      std::string changed = written;
      changed[c.at(changed)] = 'x';
      put("c", changed);  // in place: the same file, the same size
      auto snapshot = chats_.load_session_snapshot("c");
      ASSERT_TRUE(snapshot && *snapshot);
      EXPECT_EQ(*(*snapshot)->text, changed);
      EXPECT_EQ(whole_encoding(*(*snapshot)->record), changed);  // parsed, not what was kept
      put("c", written);
      EXPECT_EQ(*(*chats_.load_session_snapshot("c"))->text, written);
    }
  }
}

// The check after a write waits for the file's times to settle, then trusts the kept text
// only when the file holds it: a same-size rewrite just after the write (which may keep the
// stamp) is still read, and so is any rewrite once the text is trusted. The stamp clock stands
// where the test puts it (at the file's last change, then at the moment it settles), so the
// check sees the file unsettled however long the save took on this machine.
TEST_F(ChatStoreTest, TrustingAKeptChatOnceSettledStillSeesRewrites) {
  EXPECT_FALSE(chats_.trust_kept_once_settled("c"));  // nothing kept
  auto wall_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  std::atomic<std::int64_t> clock{wall_ns()};
  store::set_stamp_clock_for_testing([&clock] { return clock.load(); });
  struct RestoreClock {
    ~RestoreClock() { store::set_stamp_clock_for_testing({}); }
  } restore;
  SessionRecord record{.id = "c", .title = "T"};
  record.messages.push_back(user("m1", std::string(100'000, 'p')));
  for (const bool rewritten_at_once : {false, true}) {
    SCOPED_TRACE(rewritten_at_once ? "rewritten right after the write" : "left as written");
    clock = wall_ns();
    ASSERT_TRUE(chats_.save_session(record));
    const std::string written = testing::read_file(file("c"));
    std::string changed = written;
    changed[written.find('p') + 50'000] = 'x';
    if (rewritten_at_once) put("c", changed);
    const store::FileStamp last = store::file_stamp(file("c"));
    clock = std::max(last.modified_ns, last.changed_ns);  // the file just changed
    const auto wait = chats_.trust_kept_once_settled("c");
    ASSERT_TRUE(wait);
    EXPECT_GT(wait->count(), 0);
    EXPECT_LE(wait->count(), platform::kCoarsestFileTimeNs);
    clock += wait->count();  // settled
    // The rewrites below are stamped by the file system's clock: it passes that moment too, so
    // a rewrite from here on gives the file another stamp.
    while (wall_ns() < clock.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(chats_.trust_kept_once_settled("c"));
    const std::string now_held = rewritten_at_once ? changed : written;
    EXPECT_EQ(*(*chats_.load_session_snapshot("c"))->text, now_held);
    if (rewritten_at_once) continue;
    put("c", changed);
    auto snapshot = chats_.load_session_snapshot("c");
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ(*(*snapshot)->text, changed);
    EXPECT_EQ(whole_encoding(*(*snapshot)->record), changed);
  }
}

// What was kept of a chat never stands in for a file that is gone or no longer reads.
TEST_F(ChatStoreTest, AKeptChatFollowsWhatOthersDidToItsFile) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: the file removed
    bool fails;
  };
  const Case cases[] = {
      {"removed", std::nullopt, false},
      {"damaged", std::string(R"({"id":"c","messages":[)"), true},
      {"a newer build's", std::string(R"({"id":"c","version":2})"), false},
      {"another chat's", std::string(R"({"id":"d"})"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRecord record{.id = "c", .title = "kept"};
    record.messages.push_back(user("m1", "hi"));
    ASSERT_TRUE(chats_.save_session(record));
    EXPECT_EQ(load("c").title, "kept");
    if (c.text) {
      put("c", *c.text);
    } else {
      std::filesystem::remove(file("c"));
    }
    auto loaded = chats_.load_session("c");
    EXPECT_EQ(!loaded, c.fails);
    if (loaded) {
      EXPECT_FALSE(loaded->has_value());
    }
    auto snapshot = chats_.load_session_snapshot("c");
    EXPECT_EQ(!snapshot, c.fails);
    if (snapshot) {
      EXPECT_FALSE(snapshot->has_value());
    }
  }
  // Deleted through the store.
  ASSERT_TRUE(chats_.save_session(SessionRecord{.id = "c", .title = "kept"}));
  EXPECT_EQ(load("c").title, "kept");
  ASSERT_TRUE(chats_.delete_session("c"));
  auto gone = chats_.load_session("c");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace corvanel::store::session
