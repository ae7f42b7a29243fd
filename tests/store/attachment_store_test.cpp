/*
 * Checks the attachment store against real files in a fresh temporary folder for each test or
 * case. Two tests take the capped copy by itself; most of the others build a tree of data folder,
 * `attachments`, session id, storage folder and file, call the store, and look at what is left on
 * disk. The keep set ties the parts together: it is computed from a session's records and handed
 * to the sweep, which deletes the storage folders it does not name. Records point into a session
 * with a relative path whose first component is the storage folder.
 */
#include "store/attachments/store.h"

#include "base/crypto.h"
#include "store/attachments/batch.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace corvanel::store::attachments {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

namespace fs = std::filesystem;
using testing::TempDir;

// Each record gets the same id, so whatever a test tells apart must come from the path: "att_1/a"
// belongs to storage folder att_1, and att_x never turns up in a keep set.
AttachmentRecord record(AttachmentKind kind, std::string name, std::string path, std::uint64_t size = 0) {
  AttachmentRecord r;
  r.id = "att_x";
  r.kind = kind;
  r.name = std::move(name);
  r.path = std::move(path);
  r.size = size;
  return r;
}

TEST(AttachStoreCopy, LimitsHeadAndDigest) {
  TempDir dir;
  std::string content(100'000, 'x');
  // The letters cycle, so a chunk lost or put in the wrong place changes the digest, which a run
  // of one letter would hide if the length stayed right.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "src", content);

  // The limit is inclusive: 100,000 bytes pass under a limit of 100,000, and the same file is
  // refused below under 99,999. The content is longer than 8192 bytes, so the head is a true
  // prefix and not the whole file.
  auto exact = copy_capped(dir / "src", dir / "copy", content.size());
  ASSERT_TRUE(std::holds_alternative<CopyDone>(exact));
  const auto& done = std::get<CopyDone>(exact);
  EXPECT_EQ(done.size, content.size());
  EXPECT_EQ(done.digest, base::sha256_hex(content));
  EXPECT_EQ(done.head, content.substr(0, 8192));
  EXPECT_EQ(read_file(dir / "copy"), content);

  EXPECT_TRUE(std::holds_alternative<CopyTooLarge>(copy_capped(dir / "src", dir / "copy2", content.size() - 1)));

  write_file(dir / "empty", "");
  // A limit of 0 still admits a file of 0 bytes, since nothing exceeds it.
  auto empty = copy_capped(dir / "empty", dir / "copy3", 0);
  ASSERT_TRUE(std::holds_alternative<CopyDone>(empty));
  EXPECT_EQ(std::get<CopyDone>(empty).size, 0u);
  EXPECT_EQ(std::get<CopyDone>(empty).head, "");
  EXPECT_EQ(std::get<CopyDone>(empty).digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // An existing destination is replaced, not appended to.
  write_file(dir / "copy3", "old content");
  // An empty source is the strictest check here: a writer that opened the destination without
  // truncating it would leave the old text whole.
  ASSERT_TRUE(std::holds_alternative<CopyDone>(copy_capped(dir / "empty", dir / "copy3", 10)));
  EXPECT_EQ(read_file(dir / "copy3"), "");

  EXPECT_TRUE(std::holds_alternative<CopyFailed>(copy_capped(dir / "missing", dir / "copy4", 10)));
}

TEST(AttachStoreCopy, RefusesSpecialFilesWithoutBlocking) {
  TempDir dir;
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a copy
  // that opened it in the plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = copy_capped(dir / "fifo", dir / "out", 100);
  ASSERT_TRUE(std::holds_alternative<CopyFailed>(fifo));
  EXPECT_EQ(std::get<CopyFailed>(fifo).error.cause_text(), "not a regular file");

  // `/dev/zero` never ends. A copy that read it like a file would run into the limit and answer
  // CopyTooLarge, so asking for CopyFailed shows that the kind of file decides and not the amount
  // read.
  EXPECT_TRUE(std::holds_alternative<CopyFailed>(copy_capped("/dev/zero", dir / "out", 100)));
  EXPECT_TRUE(std::holds_alternative<CopyFailed>(copy_capped(dir.path(), dir / "out", 100)));
}

TEST(AttachStore, LocksAreSharedPerSession) {
  TempDir dir;
  AttachmentStore store(dir.path());
  auto a1 = store.attachment_lock_for("chat_a");
  auto a2 = store.attachment_lock_for("chat_a");
  auto b = store.attachment_lock_for("chat_b");
  // Two callers for one session must get the same lock, or each would hold one of its own and
  // neither would keep the other out.
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
  EXPECT_FALSE(fs::exists(dir / "attachments"));  // nothing is made on disk
}

TEST(AttachStore, SweepKeepsOnlyNamedStorageFolders) {
  TempDir dir;
  AttachmentStore store(dir.path());
  const fs::path session = dir / "attachments" / "chat_1";
  write_file(session / "att_keep" / "a.txt", "a");
  write_file(session / "att_drop" / "b.txt", "b");
  write_file(session / "loose.txt", "not a folder");
  write_file(dir / "attachments" / "chat_2" / "att_other" / "c.txt", "c");

  // The set names storage folders, not files. `loose.txt` is not in it and survives all the same,
  // because the sweep takes folders, and chat_2 is untouched because a sweep stays within one
  // session.
  store.sweep_unreferenced_attachments("chat_1", {"att_keep"});
  EXPECT_TRUE(fs::exists(session / "att_keep" / "a.txt"));
  EXPECT_FALSE(fs::exists(session / "att_drop"));
  EXPECT_TRUE(fs::exists(session / "loose.txt"));
  EXPECT_TRUE(fs::exists(dir / "attachments" / "chat_2" / "att_other"));

  // An empty set means that nothing is referenced, so the last storage folder goes too. A caller
  // that does not know what is referenced must not pass one.
  store.sweep_unreferenced_attachments("chat_1", {});
  EXPECT_FALSE(fs::exists(session / "att_keep"));

  // No folder, or an unsafe id: nothing happens.
  store.sweep_unreferenced_attachments("chat_none", {});
  // Taken literally, ".." would lead from `attachments` up to the data folder, and an empty keep
  // set there would cost the whole `attachments` tree.
  store.sweep_unreferenced_attachments("..", {});
  EXPECT_TRUE(fs::exists(dir / "attachments" / "chat_2" / "att_other"));
}

// The store never makes a link. One at `.staging` or at a session folder, to a folder of the
// learner's, is not followed by a tidy: what it leads to keeps every file.
TEST(AttachStore, TidiesNeverGoThroughALinkToTheLearnersFolder) {
  // Pairs a name under `attachments` with a call that would clean up the folder of that name, so
  // each entry point meets the link where it would look.
  struct Case {
    const char* link;  // under attachments/
    std::function<void(AttachmentStore&)> tidy;
  };
  const Case cases[] = {
      {".staging", [](AttachmentStore& store) { store.remove_staging_leftovers(); }},
      {".staging",
       [](AttachmentStore& store) {
         // What the call does to the disk is the point here, so its result is dropped whether it
         // succeeded or not.
         auto batch = prepare_upload_staging(store.root(), "chat_1", AttachLimits{1 << 20, 1 << 20, 8});
         (void)batch;
       }},
      {"chat_1", [](AttachmentStore& store) { store.sweep_unreferenced_attachments("chat_1", {}); }},
      {"chat_1", [](AttachmentStore& store) { store.sweep_unreferenced_attachments("chat_1", {"att_kept"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir dir;
    // This folder lies beside `attachments`, so the files are reachable from the store through the
    // link alone.
    const fs::path mine = dir / "learner" / "papers";
    // Names the tidies would take in a folder of their own.
    const std::vector<fs::path> files = {mine / "notes.txt", mine / "chat_1-stg_0123" / "draft.txt",
                                         mine / "att_old" / "a.txt", mine / "att_kept" / "b.txt"};
    for (const fs::path& file : files) write_file(file, "mine");
    fs::create_directories(dir / "attachments");
    // The link is in place before the store is constructed, so construction is covered along with
    // the tidy.
    fs::create_directory_symlink(mine, dir / "attachments" / c.link);
    AttachmentStore store(dir.path());
    c.tidy(store);
    // The files are read by their real path and not through the link, so the check holds whether
    // or not a tidy removes the link itself.
    for (const fs::path& file : files) EXPECT_EQ(read_file(file), "mine") << file;
  }
}

TEST(AttachStore, KeepSetHoldsTheStorageOfRecordsKeptAsRawJson) {
  base::LenientListOrRaw<AttachmentRecord> records;
  records.items.push_back(record(AttachmentKind::file, "a", "att_1/a", 1));
  records.kept.push_back({1, Json::parse(R"({"id":"att_raw_id","path":"att_raw/notes.md","kind":"scroll"})")});
  records.kept.push_back({1, Json::parse(R"({"path":"att_path_only/x"})")});
  records.kept.push_back({1, Json::parse(R"({"id":"att_id_only","path":42})")});
  // A parsed record adds the first component of its path and not its id: att_1 is here, att_x is
  // not. A raw entry adds both where it can: "att_raw/notes.md" gives att_raw and its id gives
  // att_raw_id. With a path of 42 the id alone counts.
  EXPECT_EQ(attachment_keep_set(records), (std::set<std::string, std::less<>>{"att_1", "att_raw", "att_raw_id",
                                                                              "att_path_only", "att_id_only"}));

  // The sweep then leaves the raw record's copy alone.
  TempDir dir;
  AttachmentStore store(dir.path());
  const fs::path session = dir / "attachments" / "chat_1";
  write_file(session / "att_raw" / "notes.md", "kept");
  write_file(session / "att_gone" / "b.txt", "b");
  store.sweep_unreferenced_attachments("chat_1", attachment_keep_set(records).value());
  EXPECT_EQ(read_file(session / "att_raw" / "notes.md"), "kept");
  // Shows that the sweep did run, so the survival of att_raw above comes from the keep set.
  EXPECT_FALSE(fs::exists(session / "att_gone"));
}

// One such entry voids the whole answer, even though att_1 is known from the parsed record. A set
// that left the entry out would let the sweep delete the copy it may stand for.
TEST(AttachStore, AListThatCannotTellWhichCopiesItOwnsHasNoKeepSet) {
  // An entry kept raw that names no storage folder may be any copy's record.
  for (const char* raw : {R"(["not", "an", "object"])", R"({"path":42,"id":""})", R"({"name":"a.txt"})",
                          R"("att_1/a")", R"(null)", R"({"path":"","id":7})"}) {
    SCOPED_TRACE(raw);
    base::LenientListOrRaw<AttachmentRecord> records;
    records.items.push_back(record(AttachmentKind::file, "a", "att_1/a", 1));
    // A bare string such as "att_1/a" is not taken for a path, and an id of 7 does not count as an
    // id.
    records.kept.push_back({0, Json::parse(raw)});
    EXPECT_FALSE(attachment_keep_set(records));
  }
  // A member that is not an array at all.
  for (const char* member : {R"({"items":[{"id":"att_1"}]})", "null", "{}", R"("att_1")", "3"}) {
    SCOPED_TRACE(member);
    base::LenientListOrRaw<AttachmentRecord> records;
    // The member is not searched for ids, even when it holds an object with att_1 inside, and null
    // is not read as an empty list.
    records.unread = Json::parse(member);
    EXPECT_FALSE(attachment_keep_set(records));
  }
  // An empty list does have a keep set, an empty one. That differs from having none: with this
  // answer a sweep may clear the session.
  EXPECT_EQ(attachment_keep_set(base::LenientListOrRaw<AttachmentRecord>{}), (std::set<std::string, std::less<>>{}));
}

TEST(AttachStore, Removals) {
  TempDir dir;
  AttachmentStore store(dir.path());
  write_file(dir / "attachments" / "chat_1" / "att_1" / "a.txt", "a");
  write_file(dir / "attachments" / "chat_1" / "att_2" / "b.txt", "b");

  ASSERT_TRUE(store.remove_attachment_entry("chat_1", "att_1"));
  EXPECT_FALSE(fs::exists(dir / "attachments" / "chat_1" / "att_1"));
  EXPECT_TRUE(fs::exists(dir / "attachments" / "chat_1" / "att_2"));
  // Removing what is not there succeeds, so a removal can be repeated after a partial failure.
  EXPECT_TRUE(store.remove_attachment_entry("chat_1", "att_missing"));
  EXPECT_TRUE(store.remove_attachment_dir("chat_missing"));

  // With both ids refused, the error names the attachment id and not the session id.
  auto both_unsafe = store.remove_attachment_entry("../x", "a/b");
  ASSERT_FALSE(both_unsafe);
  EXPECT_EQ(both_unsafe.error().text(), R"(unsafe file id: "a/b")");
  auto chat_unsafe = store.remove_attachment_entry("a\"b", "att_1");
  ASSERT_FALSE(chat_unsafe);
  // The id is quoted and escaped in the message, so a quote inside it cannot be mistaken for its
  // end.
  EXPECT_EQ(chat_unsafe.error().text(), R"(unsafe file id: "a\"b")");
  // `.staging` sits next to the session folders, so accepting its name as a session id would
  // delete uploads in progress.
  EXPECT_EQ(store.remove_attachment_dir(".staging").error().text(), R"(unsafe file id: ".staging")");

  ASSERT_TRUE(store.remove_attachment_dir("chat_1"));
  EXPECT_FALSE(fs::exists(dir / "attachments" / "chat_1"));
}

TEST(AttachStore, FilePathsOfFileAndFolderRecords) {
  TempDir dir;
  AttachmentStore store(dir.path());
  const fs::path session = dir / "attachments" / "chat_1";
  write_file(session / "att_f" / "notes.txt", "n");
  write_file(session / "att_d" / "lab" / "B.txt", "b");
  write_file(session / "att_d" / "lab" / "a.txt", "a");
  write_file(session / "att_d" / "lab" / "c.txt", "c");
  write_file(session / "att_d" / "lab" / "sub" / "z.txt", "z");
  write_file(session / "att_d" / "lab" / "Sub.md", "s");
  // The link points at a regular file in the same folder and is still missing from the list below,
  // as is the pipe.
  fs::create_symlink("a.txt", session / "att_d" / "lab" / "link.txt");
  ASSERT_EQ(::mkfifo((session / "att_d" / "lab" / "pipe").c_str(), 0600), 0);

  auto file = store.attachment_file_paths("chat_1", record(AttachmentKind::file, "notes.txt", "att_f/notes.txt"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].display_path, "notes.txt");
  // A file record has no inner path, so this field stays empty and the display path is just the
  // name.
  EXPECT_EQ(file[0].relative_path, "");
  EXPECT_EQ(file[0].absolute_path, session / "att_f" / "notes.txt");

  auto folder = store.attachment_file_paths("chat_1", record(AttachmentKind::folder, "lab", "att_d/lab"));
  std::vector<std::string> shown;
  for (const auto& f : folder) shown.push_back(f.display_path);
  // The order ignores case, or "B.txt" would come before "a.txt". It also goes component by
  // component: as whole strings "sub.md" sorts before "sub/z.txt", because '.' is 0x2E and '/' is
  // 0x2F, but the component "sub" is a prefix of "sub.md" and so comes first.
  EXPECT_EQ(shown, (std::vector<std::string>{"lab/a.txt", "lab/B.txt", "lab/c.txt", "lab/sub/z.txt", "lab/Sub.md"}));
  EXPECT_EQ(folder[3].relative_path, "sub/z.txt");

  // A path that climbs out, uses a backslash, is absolute or leads to no file gives an empty list
  // and no error.
  for (const char* bad : {"../chat_2/att_f/notes.txt", "att_f\\notes.txt", "/etc/passwd", "att_f/missing.txt"}) {
    EXPECT_TRUE(store.attachment_file_paths("chat_1", record(AttachmentKind::file, "x", bad)).empty()) << bad;
  }
  EXPECT_TRUE(store.attachment_file_paths("..", record(AttachmentKind::file, "x", "att_f/notes.txt")).empty());
}

TEST(AttachStore, ResolveMembers) {
  TempDir dir;
  AttachmentStore store(dir.path());
  const fs::path session = dir / "attachments" / "chat_1";
  write_file(session / "att_d" / "lab" / "a.txt", "a");
  write_file(session / "att_f" / "n.txt", "n");
  write_file(dir / "outside.txt", "secret");
  // The link's own path is inside the attachment and its target is not, so a check on the spelling
  // of the path would let it through.
  fs::create_symlink(dir / "outside.txt", session / "att_d" / "lab" / "escape.txt");
  const auto folder = record(AttachmentKind::folder, "lab", "att_d/lab");
  const auto file = record(AttachmentKind::file, "n.txt", "att_f/n.txt");
  // Resolved paths come back canonical. The expected ones must be made canonical as well, or a
  // link somewhere above the temporary folder would make them differ.
  const fs::path base = fs::canonical(session / "att_d" / "lab");

  EXPECT_EQ(store.resolve_attachment_member("chat_1", folder, std::nullopt).value(), base);
  EXPECT_EQ(store.resolve_attachment_member("chat_1", folder, "a.txt").value(), base / "a.txt");
  EXPECT_EQ(store.resolve_attachment_member("chat_1", file, std::nullopt).value(), fs::canonical(session / "att_f" / "n.txt"));

  const auto outside = StoreError::Kind::invalid_argument;
  const auto missing = StoreError::Kind::not_found;
  struct Refusal {
    const char* chat;
    AttachmentRecord record;
    std::optional<std::string_view> member;
    StoreError::Kind kind;
  };
  // "./a.txt" leads to a real member and is refused for its spelling. "../../att_f/n.txt" goes
  // from att_d/lab up to chat_1 and down to a file that exists, but in another attachment. A file
  // record takes no member at all. A broken record path or session id is reported as missing, not
  // as a bad argument.
  const Refusal refusals[] = {
      {"chat_1", folder, "./a.txt", outside},
      {"chat_1", folder, "../../att_f/n.txt", outside},
      {"chat_1", folder, "escape.txt", outside},
      {"chat_1", file, "a.txt", outside},
      {"chat_1", folder, "missing.txt", missing},
      {"chat_1", record(AttachmentKind::folder, "x", "../x"), std::nullopt, missing},
      {"bad id", folder, std::nullopt, missing},
  };
  for (const Refusal& r : refusals) {
    auto resolved = store.resolve_attachment_member(r.chat, r.record, r.member);
    ASSERT_FALSE(resolved) << r.chat << " " << r.record.path << " " << r.member.value_or("-");
    EXPECT_EQ(resolved.error().kind(), r.kind) << resolved.error().text();
    EXPECT_EQ(resolved.error().text(),
              r.kind == missing ? "no such file" : "that path is not inside this attachment");
  }
}

TEST(AttachStore, TotalBytesCountsEachStorageFolderOnce) {
  EXPECT_EQ(attachments_total_bytes({}), 0u);
  std::vector<AttachmentRecord> records = {
      record(AttachmentKind::file, "a", "att_1/a", 10),
      record(AttachmentKind::file, "a", "att_1/a", 10),  // shares the first copy
      record(AttachmentKind::folder, "lab", "att_2/lab", 5),
  };
  // The sum is 10 + 5 and not 10 + 10 + 5, because the first two records share storage folder
  // att_1.
  EXPECT_EQ(attachments_total_bytes(records), 15u);
}

TEST(AttachStore, PathWithin) {
  EXPECT_TRUE(path_is_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_is_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_is_within("/a/b/c", "/a/b/"));
  // "/a/bc" starts with the text "/a/b" but is its sibling, so whole components must be compared.
  EXPECT_FALSE(path_is_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_is_within("/a", "/a/b"));
}

}  // namespace
}  // namespace corvanel::store::attachments
