/*
 * Pins the JSON forms of stored attachments, map points and render settings. Most checks compare
 * dumped text or key lists, so a changed key order fails them just as a changed value does.
 * Attachments are also read back, where bad optional values fall to defaults but a record without
 * its essential keys is refused. Non-finite numbers are followed through the graph writers, since
 * JSON has no way to write them.
 */
#include "store/attachments/record.h"
#include "store/graph/map_points.h"
#include "store/graph/render_settings.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanel::store {
namespace {

using namespace attachments;

// Keeps the object's own order, so comparing with a vector checks position as well as presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Unset mime and fileCount are written as null and an empty skipped list as [], while contentHash,
// readAs and preview are left out altogether. Members of extra follow the known keys at the top
// level, not under a key of their own.
TEST(AttachmentRecordJson, FileWithoutOptionalParts) {
  AttachmentRecord file;
  file.id = "att_1";
  file.name = "notes.txt";
  file.size = 10;
  file.created_at = "2025-06-18T10:00:00.000Z";
  file.path = "attachments/chat_1/notes.txt";
  file.extra["origin"] = "drop";
  EXPECT_EQ(attachment_record_to_json_value(file).dump(),
            R"({"id":"att_1","name":"notes.txt","kind":"file","mime":null,"size":10,"fileCount":null,"skipped":[],)"
            R"("sent":false,"importToNotes":false,"createdAt":"2025-06-18T10:00:00.000Z",)"
            R"("path":"attachments/chat_1/notes.txt","origin":"drop"})");
}

TEST(AttachmentRecordJson, FolderWithEverything) {
  AttachmentRecord folder;
  folder.id = "att_2";
  folder.name = "src";
  folder.kind = AttachmentKind::folder;
  folder.mime = "inode/directory";
  folder.file_count = 3;
  folder.skipped.items = {{"big.bin", SkipReason::too_large}, {"x", SkipReason::cap}};
  folder.sent = true;
  folder.import_to_notes = true;
  folder.content_hash = "sha256:ab";
  folder.read_as = ReadAs::text;
  folder.preview.items = {{"a.txt", 5}};
  const Json value = attachment_record_to_json_value(folder);
  // createdAt and path appear although this record never sets them. The three optional keys come
  // last, after path.
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"id", "name", "kind", "mime", "size", "fileCount", "skipped", "sent",
                                                      "importToNotes", "createdAt", "path", "contentHash", "readAs",
                                                      "preview"}));
  EXPECT_EQ(value["skipped"].dump(), R"([{"path":"big.bin","reason":"too_large"},{"path":"x","reason":"cap"}])");
  EXPECT_EQ(value["preview"].dump(), R"([{"path":"a.txt","size":5}])");
  EXPECT_EQ(value["readAs"], "text");
  EXPECT_EQ(value["sent"], true);

  // An empty preview drops its key, unlike an empty skipped list, which is still written.
  folder.preview.items.clear();
  EXPECT_FALSE(attachment_record_to_json_value(folder).contains("preview"));
}

// Wrongly typed optional values fall back one by one: size "big" becomes 0, mime 7 becomes absent
// and sent "yes" becomes false. The skipped entry with the unknown reason "other" is dropped while
// its neighbour stays. Known keys never reach extra, even when their value was unusable; "first"
// and "last" do, in their stored order.
TEST(AttachmentRecordJson, ReadsLenientlyAndKeepsUnknownKeys) {
  const Json stored = Json::parse(R"({"first": 1, "id": "att_3", "name": "a.pdf", "kind": "file", "path": "p",
      "size": "big", "mime": 7, "skipped": [{"path": "q", "reason": "junk"}, {"path": "r", "reason": "other"}],
      "sent": "yes", "readAs": "pdf", "contentHash": "sha256:00", "last": [2]})");
  auto record = read_attachment_entry(stored);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->size, 0u);
  EXPECT_FALSE(record->mime.has_value());
  ASSERT_EQ(record->skipped.items.size(), 1u);
  EXPECT_EQ(record->skipped.items[0].reason, SkipReason::junk);
  EXPECT_FALSE(record->sent);
  EXPECT_EQ(record->read_as, ReadAs::pdf);
  EXPECT_EQ(Json(record->extra).dump(), R"({"first":1,"last":[2]})");

  // In turn: no id, a kind in the wrong case, no path, and a string where the object should be.
  // None of these has a default to fall back on.
  for (const char* bad : {R"({"name": "a", "kind": "file", "path": "p"})", R"({"id": "a", "name": "a", "kind": "File", "path": "p"})",
                          R"({"id": "a", "name": "a", "kind": "file"})", R"("att")"}) {
    EXPECT_FALSE(read_attachment_entry(Json::parse(bad)).has_value()) << bad;
  }
}

// Coordinates are doubles, so -2 is written as -2.0. A NaN turns only its own coordinate into null
// and leaves the other one intact.
TEST(MapPoints, KeyOrderAndNonFiniteCoordinates) {
  EXPECT_EQ(graph::provenance_point_to_json_value({"chat_1", "msg_1"}).dump(), R"({"chatId":"chat_1","messageId":"msg_1"})");
  EXPECT_EQ(graph::position_to_json_value({1.5, -2}).dump(), R"({"x":1.5,"y":-2.0})");
  EXPECT_EQ(graph::position_to_json_value({std::numeric_limits<double>::quiet_NaN(), 3}).dump(), R"({"x":null,"y":3.0})");
}

// Settings that are not touched here are written too, so the key lists cover the complete object
// and both nested ones.
TEST(RenderSettingsJson, EveryKeyInOrder) {
  graph::RenderSettings settings;
  settings.units = "px";
  settings.layout_rev = 3;
  settings.node_size = std::numeric_limits<double>::infinity();
  settings.regions.bitmap = 256;
  settings.physics.depth_mode = "radial";
  const Json value = graph::serialize_render_settings(settings);
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"units", "layoutRev", "nodeSize", "edgeWidth", "arrowLength",
                                                      "labelZoom", "labelSize", "clusterLabels", "clusterLabelSize",
                                                      "regions", "physics"}));
  EXPECT_EQ(keys_of(value["regions"]), (std::vector<std::string>{"dilation", "blur", "bitmap", "edgeAlpha", "enabled"}));
  EXPECT_EQ(keys_of(value["physics"]),
            (std::vector<std::string>{"chargeStrength", "linkStrength", "linkDistance", "gravity", "clusterPull",
                                      "velocityDecay", "depthMode", "depthStrength", "depthSpacing", "depthBaseRadius"}));
  // Dumped text is compared because it tells an integer from a double: a double would give "3.0".
  EXPECT_EQ(value["layoutRev"].dump(), "3");
  EXPECT_EQ(value["regions"]["bitmap"].dump(), "256");
  // Infinity has no JSON form and is written as null, with the key kept.
  EXPECT_EQ(value["nodeSize"], nullptr);
  EXPECT_EQ(value["physics"]["depthMode"], "radial");
}

}  // namespace
}  // namespace corvanel::store
