#pragma once
// One attachment of a chat as stored in the session file and served by the API, with its
// companions: the files of a folder left out of the copy (`Skipped`), the preview entries of a
// folder (`TreeEntry`) and the read mode the agent is told (`ReadAs`).
//
// JSON form, keys in this order: id, name, kind, mime (null when none), size, fileCount (null
// when none), skipped, sent, importToNotes, createdAt, path, contentHash (when present), readAs
// (when present), preview (when not empty), then the kept unknown keys.
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {

enum class AttachmentKind { file, folder };
enum class ReadAs { text, image, pdf, unsupported };
enum class SkipReason { too_large, junk, hidden, cap, unreadable };

struct Skipped {
  std::string path;  // inside the folder
  SkipReason reason = SkipReason::unreadable;
};

struct TreeEntry {
  std::string path;
  std::uint64_t size = 0;
};

struct AttachmentRecord {
  std::string id;
  std::string name;
  AttachmentKind kind = AttachmentKind::file;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> file_count;
  std::vector<Skipped> skipped;
  bool sent = false;
  bool import_to_notes = false;
  std::string created_at;
  std::string path;
  std::optional<std::string> content_hash;  // "sha256:" + hex
  std::optional<ReadAs> read_as;
  std::vector<TreeEntry> preview;
  Json extra = Json::object();
};

std::string_view attachment_kind_name(AttachmentKind kind);
std::string_view read_as_name(ReadAs read_as);
std::string_view skip_reason_name(SkipReason reason);

Json attachment_record_to_json_value(const AttachmentRecord& record);
Json skipped_to_json_value(const Skipped& skipped);
Json tree_entry_to_json_value(const TreeEntry& entry);

// The lenient read of the session file: none unless id, name and path are texts and kind is
// exactly "file" or "folder"; any other named key of the wrong kind takes its absent value;
// unknown keys go to `extra` in stored order.
std::optional<AttachmentRecord> attachment_record_from_json_value(const Json& value);

}  // namespace corvanel::store
