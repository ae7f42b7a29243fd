/*
 * Imports local paths into a staged batch, commits it, and checks the resulting records and the
 * copies under the session folder. The batch carries limits, counters and flags from one import
 * call to the next, so the order of calls decides which item meets a limit. A call that succeeds
 * may still have left things out: a plain file then appears in the batch's skipped list, while
 * entries left out of a folder appear on that folder's record. Committing moves the batch away, so
 * its state is checked before the commit.
 */
#include "store/attachments/import.h"

#include "base/crypto.h"
#include "store/attachments/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace corvanel::store::attachments {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

namespace fs = std::filesystem;
using testing::TempDir;

// A listening Unix socket bound at `path`; closed when the test ends.
struct BoundSocket {
  int fd = -1;
  explicit BoundSocket(const fs::path& path) {
    // Binding is enough to create the socket's entry in the file system, which is what the folder
    // walk has to meet.
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated;
    // a path longer than sun_path would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
  }
  // Closing the descriptor does not remove the socket's entry from its folder.
  ~BoundSocket() { ::close(fd); }
};

// Declaration order matters here: the store is built from data's path and the batch from the
// store's root. Destruction runs in reverse, so the batch goes before the directories it was
// staged in.
struct ImportFixture {
  TempDir data;
  TempDir source;
  AttachmentStore store{data.path()};
  AttachBatch batch = std::move(*prepare_upload_staging(store.root(), "chat_1", kAttachLimits));

  // Replaces the whole batch, so it must come before any import whose result the test wants to
  // keep. The limits are, in order, bytes per file, bytes for the whole action and number of
  // files.
  void reset(AttachLimits limits) { batch = std::move(*prepare_upload_staging(store.root(), "chat_1", limits)); }
  // Spends the batch, so it is called once, at the end of the imports. On failure it reports the
  // error and returns an empty set, so a later size assertion ends the test instead of an error
  // being read as a value.
  CommittedAttachments commit() {
    auto done = commit_attach_batch(std::move(batch), {}, "t");
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(done) << done.error().text();
    return done ? std::move(*done) : CommittedAttachments{};
  }
  // Record paths are relative to this folder; it must use the same session name as the two staging
  // calls above.
  fs::path session() const { return store.root() / "chat_1"; }
};

// Keeps the preview's own order, so comparing the result also checks the sorting.
std::vector<std::string> preview_paths(const AttachmentRecord& record) {
  std::vector<std::string> paths;
  for (const TreeEntry& e : record.preview.items) paths.push_back(e.path);
  return paths;
}

TEST(AttachImport, PathErrors) {
  ImportFixture f;
  EXPECT_EQ(import_local_path(f.batch, "docs/a.txt").error().text(), "not an absolute path");
  // The part after the colon is the system's message for ENOENT.
  EXPECT_EQ(import_local_path(f.batch, (f.source / "missing").native()).error().text(),
            "cannot read it: No such file or directory");
  // A plain blocking open of a FIFO without a writer would hang, so the import has to find out the
  // type without one.
  ASSERT_EQ(::mkfifo((f.source / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(import_local_path(f.batch, (f.source / "fifo").native()).error().text(), "not a regular file or folder");
  EXPECT_EQ(import_local_path(f.batch, "/dev/null").error().text(), "not a regular file or folder");
  // Refused paths leave nothing behind, and a batch with no items still commits.
  EXPECT_TRUE(f.commit().records.empty());
}

TEST(AttachImport, PlainFileThroughALink) {
  ImportFixture f;
  write_file(f.source / "real" / "Report.PDF", "%PDF-1.4 body");
  // The link's name has no PDF extension and starts with a dot, so name, hidden-file rule and
  // content can be told apart.
  fs::create_symlink(f.source / "real" / "Report.PDF", f.source / ".env");
  ASSERT_TRUE(import_local_path(f.batch, (f.source / "real" / "Report.PDF").native()));
  // A hidden name given directly is imported; a link is followed, under its own name.
  ASSERT_TRUE(import_local_path(f.batch, (f.source / ".env").native()));
  auto done = f.commit();
  ASSERT_EQ(done.records.size(), 2u);
  const AttachmentRecord& pdf = done.records[0];
  EXPECT_EQ(pdf.name, "Report.PDF");
  EXPECT_EQ(pdf.mime, "application/pdf");
  EXPECT_EQ(pdf.read_as, ReadAs::pdf);
  EXPECT_EQ(pdf.size, 13u);
  // The hash covers the bytes alone, not the name, which is why the link's record can share this
  // copy.
  EXPECT_EQ(pdf.content_hash, "sha256:" + base::sha256_hex("%PDF-1.4 body"));
  EXPECT_EQ(done.records[1].name, ".env");
  EXPECT_EQ(done.records[1].path, pdf.path);  // same content: one copy
  EXPECT_EQ(read_file(f.session() / pdf.path), "%PDF-1.4 body");
}

TEST(AttachImport, PlainFileLimits) {
  ImportFixture f;
  // At most 4 bytes per file and 6 in all. big.txt has 5 and is too large, using up nothing; a.txt
  // and b.txt take 4 + 2 = 6; c.txt then finds no room for its single byte. The limit of 10 files
  // is not reached.
  f.reset({4, 6, 10});
  write_file(f.source / "big.txt", "12345");
  write_file(f.source / "a.txt", "1234");
  write_file(f.source / "b.txt", "12");
  write_file(f.source / "c.txt", "1");
  for (const char* name : {"big.txt", "a.txt", "b.txt", "c.txt"}) {
    ASSERT_TRUE(import_local_path(f.batch, (f.source / name).native()));
  }
  EXPECT_EQ(f.batch.skipped(), (std::vector<Skipped>{{"big.txt", SkipReason::too_large}, {"c.txt", SkipReason::cap}}));
  EXPECT_EQ(f.commit().records.size(), 2u);
}

TEST(AttachImport, FolderWalkSkipsClutterLinksAndSpecialFiles) {
  ImportFixture f;
  const fs::path lab = f.source / "lab";
  write_file(lab / "notes.md", "notes");
  write_file(lab / ".git" / "HEAD", "ref");
  write_file(lab / "node_modules" / "x.js", "x");
  // Inside a folder a hidden name is skipped, unlike one given directly.
  write_file(lab / ".env", "SECRET=1");
  write_file(lab / "B.txt", "b");
  write_file(lab / "a.txt", "a");
  write_file(lab / "c.txt", "c");
  write_file(lab / "raw" / "data.csv", "1,2");
  write_file(f.source / "outside.txt", "outside");
  // Of the four links only this one, to a file inside the folder, is imported. One leading
  // outside, one to a folder and one to nothing are all reported as unreadable.
  fs::create_symlink(lab / "a.txt", lab / "link_in.txt");
  fs::create_symlink(f.source / "outside.txt", lab / "link_out.txt");
  fs::create_symlink(lab / "raw", lab / "link_dir");
  fs::create_symlink(lab / "nowhere", lab / "link_dangling");
  ASSERT_EQ(::mkfifo((lab / "pipe").c_str(), 0600), 0);
  BoundSocket socket(lab / "sock");

  // With the trailing slash the path's last component is empty, so the slash must be dropped
  // before the name "lab" can be taken.
  ASSERT_TRUE(import_local_path(f.batch, lab.native() + "/"));
  auto done = f.commit();
  ASSERT_EQ(done.records.size(), 1u);
  const AttachmentRecord& folder = done.records[0];
  EXPECT_EQ(folder.name, "lab");
  EXPECT_EQ(folder.kind, AttachmentKind::folder);
  // Sorting ignores case: in byte order B.txt would come before a.txt.
  EXPECT_EQ(preview_paths(folder), (std::vector<std::string>{"lab/a.txt", "lab/B.txt", "lab/c.txt", "lab/link_in.txt",
                                                             "lab/notes.md", "lab/raw/data.csv"}));
  EXPECT_EQ(folder.file_count, 6u);
  EXPECT_EQ(folder.size, 1u + 1u + 1u + 1u + 5u + 3u);
  // A junk folder is listed once under its own name, without its contents, and .git counts as junk
  // although its name is also hidden.
  EXPECT_EQ(folder.skipped.items, (std::vector<Skipped>{{"lab/.env", SkipReason::hidden},
                                                        {"lab/.git", SkipReason::junk},
                                                        {"lab/link_dangling", SkipReason::unreadable},
                                                        {"lab/link_dir", SkipReason::unreadable},
                                                        {"lab/link_out.txt", SkipReason::unreadable},
                                                        {"lab/node_modules", SkipReason::junk},
                                                        {"lab/pipe", SkipReason::unreadable},
                                                        {"lab/sock", SkipReason::unreadable}}));
  const fs::path copy = f.session() / folder.path;
  EXPECT_EQ(read_file(copy / "link_in.txt"), "a");
  // The link is stored as a regular file with the target's bytes, so the copy does not depend on
  // the source.
  EXPECT_FALSE(fs::is_symlink(copy / "link_in.txt"));
  EXPECT_EQ(read_file(copy / "raw" / "data.csv"), "1,2");
  EXPECT_FALSE(fs::exists(copy / ".env"));

  // The hash is that of the folder's members, as for an uploaded folder.
  std::vector<FolderMember> members;
  for (const TreeEntry& e : folder.preview.items) {
    // Drops the four characters of "lab/" to find the source file; the link's bytes are those of
    // a.txt.
    std::string name = e.path == "lab/link_in.txt" ? "a.txt" : e.path.substr(4);
    members.push_back({e.path, e.size, base::sha256_hex(read_file(lab / name))});
  }
  EXPECT_EQ(folder.content_hash, folder_content_hash("lab", members));
}

TEST(AttachImport, RootFolderIsNamedFolder) {
  ImportFixture f;
  f.reset({0, 0, 0});  // nothing may be copied: only the walk's naming is looked at
  // With the walk already stopped, the entries of the real root are not looked at, so the result
  // does not depend on the machine. "/" has no last component to use as a name.
  f.batch.walk_stopped = true;
  ASSERT_TRUE(import_local_path(f.batch, "/"));
  auto done = f.commit();
  ASSERT_EQ(done.records.size(), 1u);
  EXPECT_EQ(done.records[0].name, "folder");
  EXPECT_EQ(done.records[0].file_count, 0u);
}

TEST(AttachImport, FolderFileLimitsAndCap) {
  ImportFixture f;
  // Three files at most. big.bin is too large and takes no place, f0 to f2 fill the three, and f3
  // and f4 are capped.
  f.reset({4, 100, 3});
  write_file(f.source / "lab" / "big.bin", "12345");
  for (int i = 0; i < 5; ++i) write_file(f.source / "lab" / ("f" + std::to_string(i)), "x");
  write_file(f.source / "later.txt", "y");
  ASSERT_TRUE(import_local_path(f.batch, (f.source / "lab").native()));
  // Imported second on purpose: the folder has used up the file count, which is shared by the
  // whole batch.
  ASSERT_TRUE(import_local_path(f.batch, (f.source / "later.txt").native()));
  EXPECT_EQ(f.batch.skipped(), (std::vector<Skipped>{{"later.txt", SkipReason::cap}}));
  auto done = f.commit();
  ASSERT_EQ(done.records.size(), 1u);
  EXPECT_EQ(done.records[0].file_count, 3u);
  EXPECT_EQ(done.records[0].skipped.items, (std::vector<Skipped>{{"lab/big.bin", SkipReason::too_large},
                                                                 {"lab/f3", SkipReason::cap},
                                                                 {"lab/f4", SkipReason::cap}}));
}

TEST(AttachImport, WalkStopsAfterTwentyThousandEntries) {
  ImportFixture f;
  const fs::path deep = f.source / "lab" / "deep";
  // Empty folders are looked at without filling the skipped list. The action has already
  // looked at 19,990 entries: "deep" and nine folders in it reach 20,000, the tenth stops it.
  for (int i = 0; i < 15; ++i) fs::create_directories(deep / ("d" + std::to_string(10 + i)));
  write_file(f.source / "second" / "a.txt", "a");
  f.batch.entries_seen = 19'990;
  ASSERT_TRUE(import_local_path(f.batch, (f.source / "lab").native()));
  ASSERT_TRUE(import_local_path(f.batch, (f.source / "second").native()));
  // The flag stays set on the batch, which is why the second folder below is recorded without
  // being walked.
  EXPECT_TRUE(f.batch.walk_stopped);
  EXPECT_TRUE(f.batch.cap_reached());
  auto done = f.commit();
  ASSERT_EQ(done.records.size(), 2u);
  // The stop is noted once, under the folder being read at that moment, not under d19, the entry
  // that hit the limit.
  EXPECT_EQ(done.records[0].skipped.items, (std::vector<Skipped>{{"lab/deep", SkipReason::cap}}));
  EXPECT_TRUE(fs::exists(f.session() / done.records[0].path / "deep" / "d18"));
  EXPECT_FALSE(fs::exists(f.session() / done.records[0].path / "deep" / "d19"));
  EXPECT_EQ(done.records[1].name, "second");
  EXPECT_EQ(done.records[1].file_count, 0u);  // recorded empty, its files not looked at
  EXPECT_TRUE(done.records[1].skipped.empty());
}

TEST(AttachImport, FolderStopsOnceCappedAndItsSkippedListIsFull) {
  ImportFixture f;
  const fs::path sub = f.source / "lab" / "sub";
  fs::create_directories(sub);
  // Numbers of equal width make name order the same as numeric order, so the last listed name can
  // be foretold.
  for (int i = 0; i < 1'500; ++i) std::ofstream(sub / ("x" + std::to_string(100000 + i) + ".tmp"));
  f.reset({kAttachLimits.max_file_bytes, kAttachLimits.max_action_bytes, 0});  // every file capped, none read
  ASSERT_TRUE(import_local_path(f.batch, (f.source / "lab").native()));
  // Only this folder's walk ended early; the limit on entries for the whole action was far off.
  EXPECT_FALSE(f.batch.walk_stopped);
  EXPECT_EQ(f.batch.entries_seen, 1u + 1'001u);  // sub, then files until the list is full
  auto done = f.commit();
  ASSERT_EQ(done.records.size(), 1u);
  const auto& skipped = done.records[0].skipped.items;
  ASSERT_EQ(skipped.size(), 1000u);
  // The list holds 1000 names, x100000 to x100999; the 1001st file is looked at but not listed.
  EXPECT_EQ(skipped.back(), (Skipped{"lab/sub/x100999.tmp", SkipReason::cap}));
}

}  // namespace
}  // namespace corvanel::store::attachments
