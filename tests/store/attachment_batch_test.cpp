/*
 * Tests for staging uploaded files and folders and for committing them to a session. A batch gets
 * a staging folder of its own, parts are begun and filled chunk by chunk, and commit_attach_batch
 * takes the batch over, moves new content into the session folder and returns one record per kept
 * file or uploaded folder. What a limit or filter turns away is not an error: the calls still
 * succeed and the part is noted as skipped. A part stays open until the next one begins,
 * finish_staged_file is called or the batch is committed, so cases that read the skipped list from
 * the batch finish the last part first.
 */
#include "store/attachments/batch.h"

#include "base/crypto.h"
#include "store/attachments/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace corvanel::store::attachments {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

namespace fs = std::filesystem;
using testing::TempDir;

// Counts files and folders at every depth. Errors end the walk without throwing, so a folder that
// does not exist counts 0, like an empty one.
std::size_t count_entries(const fs::path& dir) {
  std::error_code code;
  std::size_t n = 0;
  for (fs::recursive_directory_iterator it(dir, code), end; it != end; it.increment(code)) ++n;
  return n;
}

struct BatchFixture {
  TempDir dir;
  // Built from dir, which must therefore stay declared before it.
  AttachmentStore store{dir.path()};

  AttachBatch batch(AttachLimits limits = kAttachLimits) {
    auto made = prepare_upload_staging(store.root(), "chat_1", limits);
    EXPECT_TRUE(made) << made.error().text();
    return std::move(*made);
  }
  fs::path session() const { return store.root() / "chat_1"; }
};

// Leaves the file open, so a further write_upload_chunk goes on with it. A file that gets skipped
// passes both checks too; only the skipped list tells.
void upload(AttachBatch& batch, std::string_view name, std::string_view body,
            std::optional<std::string_view> type = std::nullopt) {
  ASSERT_TRUE(batch.begin_upload_file(name, type));
  ASSERT_TRUE(batch.write_upload_chunk(body));
}

// The first part of path names the uploaded folder, so members under "lab/" end up in one folder
// record.
void member(AttachBatch& batch, std::string_view path, std::string_view body) {
  ASSERT_TRUE(batch.begin_folder_member(path, std::nullopt));
  ASSERT_TRUE(batch.write_upload_chunk(body));
}

TEST(AttachBatch, StagingIsPerActionAndCleansUpAfterACrash) {
  BatchFixture f;
  const fs::path staging_root = f.store.root() / ".staging";
  fs::create_directories(staging_root / "chat_1-stg_old" / "att_x");
  fs::create_directories(staging_root / "chat_2-stg_old");
  {
    auto batch = f.batch();
    // Starting a batch clears what a dead process left for the same session, contents included,
    // but not the folder of chat_2, which another batch could be using.
    EXPECT_FALSE(fs::exists(staging_root / "chat_1-stg_old"));
    EXPECT_TRUE(fs::exists(staging_root / "chat_2-stg_old"));
    EXPECT_TRUE(fs::is_directory(batch.staging_dir()));
    EXPECT_TRUE(batch.staging_dir().filename().native().starts_with("chat_1-stg_"));
    // Staged but not committed: the end of this block destroys the batch, which has to take its
    // staging folder with it.
    upload(batch, "a.txt", "abc");
  }
  EXPECT_EQ(count_entries(staging_root), 1u);  // only chat_2's folder is left

  auto unsafe = prepare_upload_staging(f.store.root(), "../chat", kAttachLimits);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().text(), R"(unsafe file id: "../chat")");
}

TEST(AttachBatch, CrashCleanUpTakesOnlyTheSessionsOwnFolders) {
  // Session "a" must not take the staging folders of sessions "a-b" or "a-stg_x".
  TempDir dir;
  AttachmentStore store(dir.path());
  const fs::path staging_root = store.root() / ".staging";
  // A plain prefix check would not do: "a-stg_x-stg_old_3" begins with "a-stg_" although its
  // session is "a-stg_x".
  for (const char* name : {"a-stg_old_1", "a-b-stg_old_2", "a-stg_x-stg_old_3", "ab-stg_old_4"}) {
    fs::create_directories(staging_root / name);
  }
  auto batch = prepare_upload_staging(store.root(), "a", kAttachLimits);
  ASSERT_TRUE(batch);
  EXPECT_FALSE(fs::exists(staging_root / "a-stg_old_1"));
  EXPECT_TRUE(fs::exists(staging_root / "a-b-stg_old_2"));
  EXPECT_TRUE(fs::exists(staging_root / "a-stg_x-stg_old_3"));
  EXPECT_TRUE(fs::exists(staging_root / "ab-stg_old_4"));

  EXPECT_TRUE(is_staging_folder_of(batch->staging_dir().filename().native(), "a"));
  EXPECT_FALSE(is_staging_folder_of(batch->staging_dir().filename().native(), "a-stg"));
  EXPECT_TRUE(is_staging_folder_of("a-b-stg_1_2", "a-b"));
  EXPECT_FALSE(is_staging_folder_of("a-b-stg_1_2", "a"));
  EXPECT_FALSE(is_staging_folder_of("a-", "a"));
}

TEST(AttachBatch, UploadedFilesBecomeRecords) {
  BatchFixture f;
  auto batch = f.batch();
  // The type sent is not simply taken over: notes.txt becomes text/plain despite it, data.bin
  // keeps its own, and octet-stream on a name without extension ends as no type.
  upload(batch, "../notes.txt", "hello ", "application/x-whatever");
  // Continues notes.txt, which upload has left open: 6 + 5 bytes make the size of 11, and the hash
  // must cover both chunks.
  ASSERT_TRUE(batch.write_upload_chunk("world"));
  upload(batch, "data.bin", std::string("\0\1", 2), "application/x-custom");
  upload(batch, "blob", "x", "application/octet-stream");
  auto done = commit_attach_batch(std::move(batch), {}, "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->records.size(), 3u);
  const AttachmentRecord& notes = done->records[0];
  EXPECT_EQ(notes.name, "notes.txt");
  EXPECT_EQ(notes.mime, "text/plain");
  EXPECT_EQ(notes.size, 11u);
  EXPECT_EQ(notes.read_as, ReadAs::text);
  EXPECT_EQ(notes.content_hash, "sha256:" + base::sha256_hex("hello world"));
  // The path is relative to the session folder and begins with the record's id; the "../" of the
  // sent name is gone.
  EXPECT_EQ(notes.path, notes.id + "/notes.txt");
  EXPECT_EQ(notes.created_at, "2026-01-01T00:00:00.000Z");
  EXPECT_FALSE(notes.file_count);
  EXPECT_EQ(read_file(f.session() / notes.path), "hello world");
  EXPECT_EQ(done->records[1].mime, "application/x-custom");
  EXPECT_EQ(done->records[1].read_as, ReadAs::unsupported);
  EXPECT_FALSE(done->records[2].mime);
  EXPECT_EQ(done->moved_ids.size(), 3u);
  EXPECT_EQ(count_entries(f.store.root() / ".staging"), 0u);
}

TEST(AttachBatch, IdenticalContentSharesOneCopy) {
  BatchFixture f;
  auto first = f.batch();
  upload(first, "a.txt", "same");
  upload(first, "b.txt", "same");
  auto done = commit_attach_batch(std::move(first), {}, "t");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->records.size(), 2u);
  EXPECT_NE(done->records[0].id, done->records[1].id);
  EXPECT_EQ(done->records[1].path, done->records[0].path);
  // Both uploads get a record and an id of their own, but b.txt points to the copy of a.txt, so
  // the first id is the only one with a moved folder.
  EXPECT_EQ(done->moved_ids, std::vector<std::string>{done->records[0].id});

  auto second = f.batch();
  upload(second, "c.txt", "same");
  // The earlier records are passed in so that the commit can find the same content there and move
  // nothing.
  auto again = commit_attach_batch(std::move(second), done->records, "t");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->records[0].path, done->records[0].path);
  EXPECT_TRUE(again->moved_ids.empty());
  EXPECT_EQ(count_entries(f.session()), 2u);  // one storage folder, one file
}

TEST(AttachBatch, PerFileAndPerActionLimits) {
  BatchFixture f;
  // The limits are bytes per file, bytes per action and files per action. Here exact.txt takes 10
  // bytes, big.txt breaks the file limit and gives its bytes back, b.txt makes 20, and over.txt
  // would make 26 against 25. tiny.txt would fit at 21 but comes after the cap.
  auto batch = f.batch({10, 25, 3});
  upload(batch, "exact.txt", "0123456789");  // exactly the limit: kept
  upload(batch, "big.txt", "0123456789");
  ASSERT_TRUE(batch.write_upload_chunk("x"));  // one byte more: too large
  ASSERT_TRUE(batch.finish_staged_file());
  upload(batch, "b.txt", "0123456789");
  upload(batch, "over.txt", "123456");  // 26 bytes in the action: cap
  upload(batch, "tiny.txt", "1");       // after a cap, everything is capped
  ASSERT_TRUE(batch.finish_staged_file());
  EXPECT_EQ(batch.skipped(), (std::vector<Skipped>{{"big.txt", SkipReason::too_large},
                                                   {"over.txt", SkipReason::cap},
                                                   {"tiny.txt", SkipReason::cap}}));
  EXPECT_TRUE(batch.cap_reached());
  const fs::path staging = batch.staging_dir();
  // Equal content is shared at the commit, not before, so both copies of the same ten bytes are
  // still staged.
  EXPECT_EQ(count_entries(staging), 4u);  // two kept files in their folders
  auto done = commit_attach_batch(std::move(batch), {}, "t");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->records.size(), 2u);
}

TEST(AttachBatch, FileCountLimit) {
  BatchFixture f;
  // Three bytes stay far below 1000, so the limit of two files alone sets off the cap.
  auto batch = f.batch({100, 1000, 2});
  upload(batch, "1.txt", "1");
  upload(batch, "2.txt", "2");
  upload(batch, "3.txt", "3");
  ASSERT_TRUE(batch.finish_staged_file());
  EXPECT_EQ(batch.skipped(), (std::vector<Skipped>{{"3.txt", SkipReason::cap}}));
}

TEST(AttachBatch, FolderUploadSkipsClutterOnceAndOrdersMembers) {
  BatchFixture f;
  auto batch = f.batch();
  // Ten files inside one junk folder must give a single skipped entry, named after the folder. The
  // same holds for the two under .cache.
  for (int i = 0; i < 10; ++i) member(batch, "proj/node_modules/m" + std::to_string(i) + ".js", "x");
  member(batch, "proj/.env", "SECRET=1");
  member(batch, "proj/sub/.cache/x", "c");
  member(batch, "proj/sub/.cache/y", "c");
  member(batch, "proj/notes.txt", "n");
  member(batch, "proj/Notes/b.txt", "bb");
  member(batch, "proj/notes/A.txt", "a");
  member(batch, "proj/README", "r1");
  member(batch, "proj/readme", "r2");
  auto done = commit_attach_batch(std::move(batch), {}, "t");
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->records.size(), 1u);
  const AttachmentRecord& folder = done->records[0];
  EXPECT_EQ(folder.kind, AttachmentKind::folder);
  EXPECT_EQ(folder.name, "proj");
  EXPECT_FALSE(folder.mime);
  EXPECT_FALSE(folder.read_as);
  EXPECT_EQ(folder.file_count, 5u);
  // Kept bytes are 1 for notes.txt, 2 for Notes/b.txt, 1 for notes/A.txt and 2 each for README and
  // readme: 8 in five files.
  EXPECT_EQ(folder.size, 8u);
  EXPECT_EQ(folder.skipped.items, (std::vector<Skipped>{{"proj/node_modules", SkipReason::junk},
                                                        {"proj/.env", SkipReason::hidden},
                                                        {"proj/sub/.cache", SkipReason::hidden}}));
  std::vector<std::string> order;
  for (const TreeEntry& e : folder.preview.items) order.push_back(e.path);
  // The order compares path parts and ignores case: "notes" comes before "notes.txt", so the
  // folder's members lead although "." sorts before "/" as a character, and A precedes b across
  // notes and Notes.
  EXPECT_EQ(order, (std::vector<std::string>{"proj/notes/A.txt", "proj/Notes/b.txt", "proj/notes.txt", "proj/README",
                                             "proj/readme"}));
  // The stored path stands for "proj" itself, so that part is not repeated below it.
  EXPECT_EQ(read_file(f.session() / folder.path / "Notes" / "b.txt"), "bb");
  EXPECT_FALSE(fs::exists(f.session() / folder.path / ".env"));

  // The hash covers the members in preview order, with size and bare hex digest, so this list has
  // to keep that order.
  std::vector<FolderMember> members = {{"proj/notes/A.txt", 1, base::sha256_hex("a")},
                                       {"proj/Notes/b.txt", 2, base::sha256_hex("bb")},
                                       {"proj/notes.txt", 1, base::sha256_hex("n")},
                                       {"proj/README", 2, base::sha256_hex("r1")},
                                       {"proj/readme", 2, base::sha256_hex("r2")}};
  EXPECT_EQ(folder.content_hash, folder_content_hash("proj", members));
}

TEST(AttachBatch, FolderHashText) {
  std::vector<FolderMember> members = {{"lab/a.txt", 12, std::string(64, 'f')}};
  // The hashed text is the folder name, then per member a line break, the path, a zero byte, the
  // decimal size, a zero byte and the hex digest. The zero bytes are added as characters because a
  // literal would end at them.
  std::string text = "lab\nlab/a.txt";
  text += '\0';
  text += "12";
  text += '\0';
  text += std::string(64, 'f');
  EXPECT_EQ(folder_content_hash("lab", members), "sha256:" + base::sha256_hex(text));
  // Without members the text is the name alone, with no line break after it.
  EXPECT_EQ(folder_content_hash("lab", {}), "sha256:" + base::sha256_hex("lab"));
}

TEST(AttachBatch, RepeatedMemberKeepsTheLastOneKept) {
  BatchFixture f;
  auto batch = f.batch({10, 100, 100});
  member(batch, "lab/a.txt", "first");
  member(batch, "lab/a.txt", "second");
  member(batch, "lab/b.txt", "bee");
  // A third body for b.txt that breaks the file limit must not delete the kept copy.
  member(batch, "lab/b.txt", "0123456789AB");
  auto done = commit_attach_batch(std::move(batch), {}, "t");
  ASSERT_TRUE(done) << done.error().text();
  const AttachmentRecord& folder = done->records[0];
  EXPECT_EQ(folder.file_count, 2u);
  // "second" and "bee" make 6 + 3 = 9: neither the replaced "first" nor the refused 12 bytes
  // count. So b.txt is both stored and listed as skipped.
  EXPECT_EQ(folder.size, 9u);
  EXPECT_EQ(folder.skipped.items, (std::vector<Skipped>{{"lab/b.txt", SkipReason::too_large}}));
  EXPECT_EQ(read_file(f.session() / folder.path / "a.txt"), "second");
  EXPECT_EQ(read_file(f.session() / folder.path / "b.txt"), "bee");
  EXPECT_EQ(count_entries(f.session() / folder.path), 2u);
}

TEST(AttachBatch, MembersThatCleanToOneNameAreAllKept) {
  BatchFixture f;
  auto batch = f.batch();
  member(batch, "lab/a<b.txt", "angle");
  member(batch, "lab/a?b.txt", "question");
  member(batch, "lab/a*b.txt", "star");
  member(batch, "lab/a?b.txt", "question again");  // the same path again replaces its own copy
  member(batch, "lab/README", "r1");
  member(batch, "lab/README|", "r2");
  auto done = commit_attach_batch(std::move(batch), {}, "t");
  ASSERT_TRUE(done) << done.error().text();
  const AttachmentRecord& folder = done->records[0];
  EXPECT_EQ(folder.file_count, 5u);
  const fs::path stored = f.session() / folder.path;
  EXPECT_EQ(read_file(stored / "a_b.txt"), "angle");
  // Three names clean to a_b.txt, so the later ones get a number in order of arrival. The repeated
  // a?b.txt is recognised by its original path and keeps (2) rather than taking (4).
  EXPECT_EQ(read_file(stored / "a_b (2).txt"), "question again");
  EXPECT_EQ(read_file(stored / "a_b (3).txt"), "star");
  EXPECT_EQ(read_file(stored / "README"), "r1");
  EXPECT_EQ(read_file(stored / "README_"), "r2");
  EXPECT_EQ(count_entries(stored), 5u);
}

TEST(AttachBatch, FolderLimitsAndRefusedPaths) {
  BatchFixture f;
  auto batch = f.batch({100, 100'000, 100'000});
  // 1001 files of 101 bytes are 101,101 bytes, more than the action's 100,000. The next folder
  // still gets in because files that are too large do not count toward the action.
  for (int i = 0; i < 1001; ++i) member(batch, "big/f" + std::to_string(i), std::string(101, 'x'));
  // The numbers 1000 to 1249 have the same width, so text order equals number order and f1000
  // leads the preview.
  for (int i = 0; i < 250; ++i) member(batch, "many/f" + std::to_string(1000 + i), "y");
  // A path that climbs out is an error for the caller, not a skipped entry, and the batch can
  // still be committed afterwards.
  auto bad = batch.begin_folder_member("../escape/x", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad relative path ../escape/x");
  auto done = commit_attach_batch(std::move(batch), {}, "t");
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->records.size(), 2u);
  EXPECT_EQ(done->records[0].file_count, 0u);  // every member too large: still committed
  EXPECT_EQ(done->records[0].skipped.items.size(), 1000u);
  EXPECT_EQ(done->records[1].file_count, 250u);
  EXPECT_EQ(done->records[1].preview.items.size(), 200u);
  EXPECT_EQ(done->records[1].preview.items.front().path, "many/f1000");
}

// The folders under a staging folder, each below its attachment's own ("p", "p/a").
std::set<std::string> staged_dirs(const fs::path& staging) {
  std::set<std::string> dirs;
  std::error_code code;
  for (fs::recursive_directory_iterator it(staging, code), end; it != end; it.increment(code)) {
    // Depth 0 holds the attachments' own folders. Deeper entries are sure to have the slash
    // searched for below.
    if (!it->is_directory() || it.depth() == 0) continue;
    // Below staging/att_…/: the paths as text, which is cheap however deep they go.
    const std::string_view below = std::string_view(it->path().native()).substr(staging.native().size() + 1);
    // For staging/att_1/p/a, below is "att_1/p/a", and the part after its first slash, "p/a", is
    // kept.
    dirs.insert(std::string(below.substr(below.find('/') + 1)));
  }
  return dirs;
}

TEST(AttachBatch, PastTheCapPartsMakeNothingOnDiskAndTheListKeepsItsFirstEntries) {
  BatchFixture f;
  auto batch = f.batch({100, 1000, 1});
  upload(batch, "1.txt", "1");
  member(batch, "kept/a.txt", "a");  // capped as its bytes come: its folder was begun before
  ASSERT_TRUE(batch.finish_staged_file());
  ASSERT_TRUE(batch.cap_reached());
  const fs::path staging = batch.staging_dir();
  const std::size_t entries = count_entries(staging);
  for (int i = 0; i < 700; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(batch.begin_upload_file("f" + n + ".txt", std::nullopt));
    ASSERT_TRUE(batch.write_upload_chunk("x"));
    ASSERT_TRUE(batch.begin_folder_member("new" + n + "/sub/m.txt", std::nullopt));
    ASSERT_TRUE(batch.write_upload_chunk("y"));
    // "kept" was begun before the cap, so these members are noted in its own record, while those
    // of new folders go to the batch's list. With a.txt that makes the 701 checked at the end.
    ASSERT_TRUE(batch.begin_folder_member("kept/sub" + n + "/m.txt", std::nullopt));
    ASSERT_EQ(count_entries(staging), entries) << i;  // no staging folder made, not even for a moment
  }
  ASSERT_TRUE(batch.finish_staged_file());
  // 700 files and 700 members of folders not begun before the cap: the first thousand listed.
  ASSERT_EQ(batch.skipped().size(), 1000u);
  EXPECT_EQ(batch.skipped()[0], (Skipped{"f0.txt", SkipReason::cap}));
  EXPECT_EQ(batch.skipped()[1], (Skipped{"new0/sub/m.txt", SkipReason::cap}));
  auto done = commit_attach_batch(std::move(batch), {}, "t");
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->records.size(), 2u);  // 1.txt and the folder begun before the cap
  EXPECT_EQ(done->records[1].name, "kept");
  EXPECT_EQ(done->records[1].file_count, 0u);
  EXPECT_EQ(done->records[1].skipped.items.size(), 701u);
}

TEST(AttachBatch, PastTheCapTheListIsCountedBeyondItsFirstEntries) {
  BatchFixture f;
  auto batch = f.batch({100, 1000, 1});
  upload(batch, "1.txt", "1");
  upload(batch, "big.txt", std::string(101, 'x'));
  for (int i = 0; i < 1200; ++i) upload(batch, "f" + std::to_string(i), "x");
  ASSERT_TRUE(batch.finish_staged_file());
  EXPECT_EQ(batch.skipped().size(), kMaxActionSkipped);
  // big.txt and the 1200 files after it make 1201 skipped; 1000 are listed and the other 201 are
  // just counted by reason.
  EXPECT_EQ(batch.skipped_beyond().total(), 201u);
  EXPECT_EQ(batch.skipped_beyond().of(SkipReason::cap), 201u);
  EXPECT_TRUE(batch.past_cap());
  EXPECT_FALSE(batch.writes_chunk());
}

TEST(AttachBatch, AMembersFoldersCountTowardTheActionAndGoWithItWhenItIsSkipped) {
  BatchFixture f;
  auto batch = f.batch({4, 1000, 4});  // four files, and four folders
  member(batch, "p/a/b/c.txt", "1");   // p, p/a and p/a/b
  // These 5 bytes break the limit of 4. p/big is the fourth folder until it goes with its file; if
  // it still counted, p/d below would be the fifth and be refused.
  member(batch, "p/big/x.bin", "12345");
  ASSERT_TRUE(batch.finish_staged_file());
  const fs::path staging = batch.staging_dir();
  EXPECT_EQ(staged_dirs(staging), (std::set<std::string>{"p", "p/a", "p/a/b"}));  // too large: its folders went
  member(batch, "p/d/e.txt", "2");  // the fourth folder
  member(batch, "p/f/g.txt", "3");  // a fifth: skipped before anything is made
  member(batch, "p/h.txt", "4");    // after the cap
  ASSERT_TRUE(batch.finish_staged_file());
  EXPECT_EQ(staged_dirs(staging), (std::set<std::string>{"p", "p/a", "p/a/b", "p/d"}));
  auto done = commit_attach_batch(std::move(batch), {}, "t");
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->records.size(), 1u);
  EXPECT_EQ(done->records[0].file_count, 2u);
  EXPECT_EQ(done->records[0].skipped.items, (std::vector<Skipped>{{"p/big/x.bin", SkipReason::too_large},
                                                                  {"p/f/g.txt", SkipReason::cap},
                                                                  {"p/h.txt", SkipReason::cap}}));
}

TEST(AttachBatch, DeepMembersMakeNoMoreFoldersThanTheActionMayStoreFiles) {
  BatchFixture f;
  auto batch = f.batch();
  // Stored in full this would be 20 times 500 folders and deep itself, 10,001 in all for 20
  // one-byte files, so the folders have to set off the cap.
  for (int i = 0; i < 20; ++i) {
    std::string path = "deep/" + std::to_string(i);  // 500 folders of its own under deep
    for (int level = 1; level < 500; ++level) path += "/d";
    member(batch, path + "/f.txt", "1");
  }
  ASSERT_TRUE(batch.finish_staged_file());
  EXPECT_LE(staged_dirs(batch.staging_dir()).size(), kAttachLimits.max_files);
  EXPECT_TRUE(batch.cap_reached());
}

TEST(AttachBatch, CommitFailureLeavesNothingHalfRecorded) {
  BatchFixture f;
  auto batch = f.batch();
  upload(batch, "a.txt", "a");
  // A file where the session folder should be: the commit cannot create it.
  fs::create_directories(f.store.root());
  std::ofstream(f.session()) << "x";
  // The commit owns the batch from here on, so the staging folder has to go on failure as well.
  auto done = commit_attach_batch(std::move(batch), {}, "t");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text().starts_with("I/O error at ")) << done.error().text();
  EXPECT_EQ(count_entries(f.store.root() / ".staging"), 0u);
}

// Finished files are flushed beside the batch's further work: more of them than are flushed or
// queued at once all reach the commit whole, and a batch dropped with flushes pending ends them
// and leaves nothing staged.
TEST(AttachBatch, FilesFinishedAheadOfTheirFlushesCommitWholeOrGoWithTheBatch) {
  constexpr int kFiles = 300;
  // Length and closing number make each body unique: n = 27 gives 1027 times "b" and then "27". A
  // mixed-up or shortened file therefore shows.
  auto body = [](int n) { return std::string(1000 + n, static_cast<char>('a' + n % 26)) + std::to_string(n); };
  for (bool committed : {true, false}) {
    BatchFixture f;
    auto batch = f.batch();
    for (int n = 0; n < kFiles; ++n) {
      upload(batch, "file" + std::to_string(n) + ".txt", body(n));
      member(batch, "tree/m" + std::to_string(n) + ".txt", body(n));
    }
    if (!committed) {
      { AttachBatch dropped = std::move(batch); }
      EXPECT_EQ(count_entries(f.store.root() / ".staging"), 0u);
      continue;
    }
    auto done = commit_attach_batch(std::move(batch), {}, "t");
    ASSERT_TRUE(done) << done.error().text();
    // The 300 files come first and the folder last, although it was begun right after the first
    // file, so kFiles is its index.
    ASSERT_EQ(done->records.size(), kFiles + 1u);
    for (int n = 0; n < kFiles; ++n) {
      const AttachmentRecord& record = done->records[n];
      EXPECT_EQ(read_file(f.session() / record.path), body(n)) << record.path;
      EXPECT_EQ(record.content_hash, "sha256:" + base::sha256_hex(body(n)));
      EXPECT_EQ(read_file(f.session() / done->records[kFiles].path / ("m" + std::to_string(n) + ".txt")), body(n));
    }
    EXPECT_EQ(done->records[kFiles].file_count, static_cast<std::uint64_t>(kFiles));
    EXPECT_EQ(count_entries(f.store.root() / ".staging"), 0u);
  }
}

TEST(AttachBatch, PreviewEntries) {
  std::vector<FolderMember> members;
  // The digest stays empty because a preview entry carries just path and size.
  for (int i = 0; i < 250; ++i) members.push_back({"lab/" + std::to_string(i), static_cast<std::uint64_t>(i), ""});
  EXPECT_EQ(preview_entries(members, 200).size(), 200u);
  // Below the limit the whole list comes back in the order given: index 3 is lab/3, where sorting
  // as text would put lab/11.
  members.resize(20);
  auto all = preview_entries(members, 200);
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all[3], (TreeEntry{"lab/3", 3}));
  EXPECT_TRUE(preview_entries({}, 200).empty());
}

}  // namespace
}  // namespace corvanel::store::attachments
