/*
 * Checks that attachment records survive a trip from JSON to memory and back without losing what
 * the program does not understand. Reading fills the known fields, puts unknown keys into the
 * record's extra map and remembers list elements that did not read; writing puts the known keys
 * out in a fixed order and returns the kept parts to their places. Many expectations compare whole
 * strings, so a change in key order fails them as well.
 */
#include "store/attachments/record.h"

#include <gtest/gtest.h>

namespace corvanel::store::attachments {
namespace {

using base::encode_json_compact;
using base::read_json;

TEST(AttachRecord, ExtraKeysAreEveryKeyNoneOfTheFourteenMatch) {
  // Eighteen keys, four of them unknown. Keys match by exact case, so "Preview" and "ID" are extra
  // although "preview" and "id" are known.
  const Json entry = Json::parse(
      R"({"zeta":1,"id":"att_1","Preview":[1],"name":"n","kind":"file","size":3,"mime":null,"fileCount":null,)"
      R"("skipped":[],"sent":true,"importToNotes":false,"createdAt":"t","path":"att_1/n","contentHash":"h",)"
      R"("readAs":"text","preview":[],"ID":"x","alpha":{"b":[true]}})");
  base::JsonExtra extra;
  // Put in beforehand to show that collecting adds to the map without clearing it.
  extra["kept"] = 0;
  collect_attachment_extra_keys(entry.get_ref<const Json::object_t&>(), extra);
  // Comparing the dumped text checks the order too: extra keys stay in the order of the entry.
  EXPECT_EQ(Json(extra).dump(), R"({"kept":0,"zeta":1,"Preview":[1],"ID":"x","alpha":{"b":[true]}})");

  // The record reader keeps the same keys.
  auto record = read_attachment_entry(entry);
  ASSERT_TRUE(record);
  // A fresh map, since the record's own extra keys do not include "kept".
  base::JsonExtra collected;
  collect_attachment_extra_keys(entry.get_ref<const Json::object_t&>(), collected);
  EXPECT_EQ(Json(record->extra), Json(collected));
}

TEST(AttachRecord, FileRecordKeysInOrder) {
  AttachmentRecord file;
  file.id = "att_1";
  file.name = "notes.txt";
  file.size = 10;
  file.created_at = "2026-01-01T00:00:00.000Z";
  file.path = "att_1/notes.txt";
  // Unset mime and fileCount are written as null, while an unset contentHash or readAs and an
  // empty preview are left out entirely. The kind was not set and defaults to a file.
  EXPECT_EQ(encode_json_compact(file),
            R"({"id":"att_1","name":"notes.txt","kind":"file","mime":null,"size":10,"fileCount":null,"skipped":[],)"
            R"("sent":false,"importToNotes":false,"createdAt":"2026-01-01T00:00:00.000Z","path":"att_1/notes.txt"})");

  file.mime = "text/plain";
  file.content_hash = "sha256:ab";
  file.read_as = ReadAs::text;
  // Extra keys are written after all known ones.
  file.extra["later"] = 1;
  EXPECT_EQ(encode_json_compact(file),
            R"({"id":"att_1","name":"notes.txt","kind":"file","mime":"text/plain","size":10,"fileCount":null,)"
            R"("skipped":[],"sent":false,"importToNotes":false,"createdAt":"2026-01-01T00:00:00.000Z",)"
            R"("path":"att_1/notes.txt","contentHash":"sha256:ab","readAs":"text","later":1})");
}

TEST(AttachRecord, ReadsLenientlyAndWritesBackWhatItKept) {
  const std::string stored =
      R"({"first":1,"id":"att_3","name":"lab","kind":"folder","path":"att_3/lab","size":"big","mime":7,)"
      R"("fileCount":-2,"sent":"yes","importToNotes":true,"createdAt":5,"readAs":"movie","contentHash":null,)"
      R"("skipped":[{"path":"lab/.env","reason":"hidden"},{"path":"lab/x","reason":"other"},{"path":"","reason":"cap"}],)"
      R"("preview":[{"path":"lab/a","size":1},{"path":"lab/b"}],"last":[2]})";
  // Only id, name, kind and path have to be right. A wrong type elsewhere falls back to the
  // field's empty value: the size "big" becomes 0 and "yes" for sent becomes false.
  auto record = read_json<AttachmentRecord>(stored);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->kind, AttachmentKind::folder);
  EXPECT_EQ(record->size, 0u);
  EXPECT_FALSE(record->mime);
  EXPECT_FALSE(record->file_count);
  EXPECT_FALSE(record->sent);
  EXPECT_TRUE(record->import_to_notes);
  EXPECT_EQ(record->created_at, "");
  EXPECT_FALSE(record->read_as);
  EXPECT_FALSE(record->content_hash);
  // The element with the reason "other" is not among the items but is kept for writing. An empty
  // path is allowed in a skipped entry.
  ASSERT_EQ(record->skipped.items.size(), 2u);
  EXPECT_EQ(record->skipped.items[1], (Skipped{"", SkipReason::cap}));
  // An entry without a size does not read, so "lab/b" is only carried along.
  ASSERT_EQ(record->preview.items.size(), 1u);
  // Elements that did not read stay in place; unknown keys come after preview.
  EXPECT_EQ(encode_json_compact(*record),
            R"({"id":"att_3","name":"lab","kind":"folder","mime":null,"size":0,"fileCount":null,)"
            R"("skipped":[{"path":"lab/.env","reason":"hidden"},{"path":"lab/x","reason":"other"},{"path":"","reason":"cap"}],)"
            R"("sent":false,"importToNotes":true,"createdAt":"","path":"att_3/lab",)"
            R"("preview":[{"path":"lab/a","size":1},{"path":"lab/b"}],"first":1,"last":[2]})");
}

TEST(AttachRecord, UnreadableRecords) {
  // Each row breaks one need: a missing id or path, a kind in the wrong case, an empty id, name or
  // path, an id that is a number, and an entry that is not an object.
  const char* bad[] = {
      R"({"name":"a","kind":"file","path":"p"})",
      R"({"id":"a","name":"a","kind":"File","path":"p"})",
      R"({"id":"a","name":"a","kind":"file"})",
      R"({"id":"","name":"a","kind":"file","path":"p"})",
      R"({"id":"a","name":"","kind":"file","path":"p"})",
      R"({"id":"a","name":"a","kind":"file","path":""})",
      R"({"id":1,"name":"a","kind":"file","path":"p"})",
      R"("att")",
  };
  for (const char* text : bad) EXPECT_FALSE(read_attachment_entry(Json::parse(text))) << text;
  // The smallest entry that reads: just the four required keys.
  EXPECT_TRUE(read_attachment_entry(Json::parse(R"({"id":"a","name":"a","kind":"file","path":"p"})")));
}

TEST(AttachRecord, ListKeepsRecordsThatDoNotReadAcrossASave) {
  Json member = Json::parse(R"([{"id":"a1","name":"x","kind":"file","path":"a1/x"},{"id":"bad"},)"
                            R"({"id":"a2","name":"y","kind":"file","path":"a2/y"}])");
  auto list = read_attachment_list(&member);
  // The damaged element is left out of the items, so code going through them sees only usable
  // records.
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[1].id, "a2");
  // The program removes one attachment and adds another; the damaged one survives.
  list.items.erase(list.items.begin());
  AttachmentRecord added;
  added.id = "a3";
  added.name = "z";
  added.path = "a3/z";
  list.items.push_back(added);
  Json written = attachment_list_to_json_value(list);
  // Two records and the one kept element. Its place is remembered as a number of preceding
  // records, so it comes after whichever record is now first.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0]["id"], "a2");
  EXPECT_EQ(written[1].dump(), R"({"id":"bad"})");  // kept after the one record that preceded it
  EXPECT_EQ(written[2]["id"], "a3");

  // A lone object is not taken for a list of one, and a null pointer gives an empty list as well.
  Json object = Json::parse(R"({"id":"a1"})");
  EXPECT_TRUE(read_attachment_list(&object).empty());
  EXPECT_TRUE(read_attachment_list(nullptr).empty());
}

TEST(AttachRecord, SentAttachmentsInListOrder) {
  // Records start out unsent, so the middle one is left out without setting anything.
  std::vector<AttachmentRecord> records(3);
  records[0].id = "a";
  records[0].sent = true;
  records[1].id = "b";
  records[2].id = "c";
  records[2].sent = true;
  auto sent = sent_attachments(records);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->id, "a");
  EXPECT_EQ(sent[1]->id, "c");
  EXPECT_TRUE(sent_attachments({}).empty());
}

}  // namespace
}  // namespace corvanel::store::attachments
