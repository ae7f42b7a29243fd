#pragma once
// One attachment of a session as stored in its `attachments` list and served by the API, with
// its parts: what was left out of a folder (`Skipped`), the first files of a folder
// (`TreeEntry`) and how the agent reads a file (`ReadAs`).
//
// JSON keys in this order: id, name, kind, mime (null when unknown), size, fileCount (null for
// a file), skipped, sent, importToNotes, createdAt, path, contentHash and readAs (left out when
// absent), preview (left out when empty), then the unknown keys kept from reading.
//
// Reading is lenient: a record is unreadable unless id, name and path are non-empty texts and
// kind is "file" or "folder"; any other named key of the wrong type takes its default (0,
// false, "", absent). Elements of `skipped` and `preview` that do not read, and records of a
// list of attachments that do not read, are kept as they were and written back at their place.
#include "base/json.h"
#include "base/json_record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::store::attachments {

enum class AttachmentKind { file, folder };
enum class ReadAs { text, image, pdf, unsupported };
enum class SkipReason { too_large, junk, hidden, cap, unreadable };

constexpr std::array<std::pair<AttachmentKind, std::string_view>, 2> json_enum_names(AttachmentKind) {
  return {{{AttachmentKind::file, "file"}, {AttachmentKind::folder, "folder"}}};
}
constexpr std::array<std::pair<ReadAs, std::string_view>, 4> json_enum_names(ReadAs) {
  return {{{ReadAs::text, "text"}, {ReadAs::image, "image"}, {ReadAs::pdf, "pdf"}, {ReadAs::unsupported, "unsupported"}}};
}
constexpr std::array<std::pair<SkipReason, std::string_view>, 5> json_enum_names(SkipReason) {
  return {{{SkipReason::too_large, "too_large"},
           {SkipReason::junk, "junk"},
           {SkipReason::hidden, "hidden"},
           {SkipReason::cap, "cap"},
           {SkipReason::unreadable, "unreadable"}}};
}

std::string_view attachment_kind_name(AttachmentKind kind);
std::string_view read_as_name(ReadAs read_as);
std::string_view skip_reason_name(SkipReason reason);

// One entry left out of an attach action: a plain file's cleaned name, or a path inside a
// folder beginning with the folder's name (lab/raw/.cache).
struct Skipped {
  std::string path;
  SkipReason reason = SkipReason::unreadable;

  template <class V>
  void fields(V& v) {
    v("path", path);
    v("reason", reason);
  }
  bool operator==(const Skipped&) const = default;
};

// One file of a folder attachment, its path as in Skipped.
struct TreeEntry {
  std::string path;
  std::uint64_t size = 0;

  template <class V>
  void fields(V& v) {
    v("path", path);
    v("size", size);
  }
  bool operator==(const TreeEntry&) const = default;
};

struct AttachmentRecord {
  std::string id;  // "att_…"
  std::string name;
  AttachmentKind kind = AttachmentKind::file;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> file_count;  // folders only
  base::LenientList<Skipped> skipped;
  bool sent = false;
  bool import_to_notes = false;
  std::string created_at;
  std::string path;  // relative to the session folder: "<storage folder>/<name>"
  std::optional<std::string> content_hash;  // "sha256:" + 64 hex digits
  std::optional<ReadAs> read_as;            // files only
  base::LenientList<TreeEntry> preview;     // folders only, at most 200 entries
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id, Presence::always, Reading::required);
    v("name", name, Presence::always, Reading::required);
    v("kind", kind, Presence::always, Reading::required);
    v("mime", mime, Presence::null_when_absent, Reading::tolerant);
    v("size", size, Presence::always, Reading::tolerant);
    v("fileCount", file_count, Presence::null_when_absent, Reading::tolerant);
    v("skipped", skipped, Presence::always, Reading::defaulted);
    v("sent", sent, Presence::always, Reading::tolerant);
    v("importToNotes", import_to_notes, Presence::always, Reading::tolerant);
    v("createdAt", created_at, Presence::always, Reading::tolerant);
    v("path", path, Presence::always, Reading::required);
    v("contentHash", content_hash, Presence::omit_when_absent, Reading::tolerant);
    v("readAs", read_as, Presence::omit_when_absent, Reading::tolerant);
    v("preview", preview, Presence::omit_when_empty, Reading::defaulted);
    v.extra(extra);
  }
};

// Copies into `extra`, in source order, every entry of a parsed record object whose key is
// none of the record's 14 keys (compared case-sensitively), so that keys this build does not
// know survive a read and write.
void collect_attachment_extra_keys(const Json::object_t& entries, base::JsonExtra& extra);

// The JSON value of a record (the same keys and order as the stored text).
Json attachment_record_to_json_value(const AttachmentRecord& record);
// One element of a session's `attachments` array; none when it does not read as a record.
std::optional<AttachmentRecord> read_attachment_entry(const Json& value);
// A session's `attachments` member (null when missing): records that do not read are kept as
// JSON at their place, a member that is not an array reads as an empty list.
base::LenientList<AttachmentRecord> read_attachment_list(const Json* member);
Json attachment_list_to_json_value(const base::LenientList<AttachmentRecord>& list);

// The records whose `sent` is true, in list order; valid while the list is unchanged.
std::vector<const AttachmentRecord*> sent_attachments(const std::vector<AttachmentRecord>& records);

}  // namespace corvanel::store::attachments

namespace corvanel::base {

// The generic record walk, plus the rule that id, name and path must not be empty. The reader
// is defined in record.cpp, so that the files including the session record do not each
// instantiate it.
template <>
struct JsonCodec<store::attachments::AttachmentRecord> : RecordWalkWriter<store::attachments::AttachmentRecord> {
  static bool read(JsonNode node, store::attachments::AttachmentRecord& out, JsonReadContext& cx);
};

}  // namespace corvanel::base
