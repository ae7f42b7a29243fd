#include "store/attachment_record.h"

#include <algorithm>
#include <array>

namespace corvanel::store {
namespace {

constexpr std::array<std::string_view, 2> kKindNames = {"file", "folder"};
constexpr std::array<std::string_view, 4> kReadAsNames = {"text", "image", "pdf", "unsupported"};
constexpr std::array<std::string_view, 5> kSkipReasonNames = {"too_large", "junk", "hidden", "cap", "unreadable"};

constexpr std::array<std::string_view, 14> kNamedKeys = {
    "id",      "name",          "kind",      "mime", "size",        "fileCount", "skipped",
    "sent",    "importToNotes", "createdAt", "path", "contentHash", "readAs",    "preview",
};

template <typename Enum, std::size_t N>
std::optional<Enum> enum_from_name(const Json& value, const std::array<std::string_view, N>& names) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> count_of(const Json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

bool flag_of(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

template <typename T, typename ReadOne>
std::vector<T> lenient_list(const Json* value, ReadOne read_one) {
  std::vector<T> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const Json& element : *value) {
    if (auto item = read_one(element)) out.push_back(std::move(*item));
  }
  return out;
}

std::optional<Skipped> read_skipped(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto path = text_of(member(value, "path"));
  const Json* reason_value = member(value, "reason");
  auto reason = reason_value ? enum_from_name<SkipReason>(*reason_value, kSkipReasonNames) : std::nullopt;
  if (!path || !reason) return std::nullopt;
  return Skipped{std::move(*path), *reason};
}

std::optional<TreeEntry> read_tree_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto path = text_of(member(value, "path"));
  auto size = count_of(member(value, "size"));
  if (!path || !size) return std::nullopt;
  return TreeEntry{std::move(*path), *size};
}

}  // namespace

std::string_view attachment_kind_name(AttachmentKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view read_as_name(ReadAs read_as) { return kReadAsNames[static_cast<std::size_t>(read_as)]; }
std::string_view skip_reason_name(SkipReason reason) { return kSkipReasonNames[static_cast<std::size_t>(reason)]; }

Json skipped_to_json_value(const Skipped& skipped) {
  Json out = Json::object();
  out["path"] = skipped.path;
  out["reason"] = skip_reason_name(skipped.reason);
  return out;
}

Json tree_entry_to_json_value(const TreeEntry& entry) {
  Json out = Json::object();
  out["path"] = entry.path;
  out["size"] = entry.size;
  return out;
}

Json attachment_record_to_json_value(const AttachmentRecord& record) {
  Json out = Json::object();
  out["id"] = record.id;
  out["name"] = record.name;
  out["kind"] = attachment_kind_name(record.kind);
  out["mime"] = record.mime ? Json(*record.mime) : Json(nullptr);
  out["size"] = record.size;
  out["fileCount"] = record.file_count ? Json(*record.file_count) : Json(nullptr);
  Json skipped = Json::array();
  for (const Skipped& s : record.skipped) skipped.push_back(skipped_to_json_value(s));
  out["skipped"] = std::move(skipped);
  out["sent"] = record.sent;
  out["importToNotes"] = record.import_to_notes;
  out["createdAt"] = record.created_at;
  out["path"] = record.path;
  if (record.content_hash) out["contentHash"] = *record.content_hash;
  if (record.read_as) out["readAs"] = read_as_name(*record.read_as);
  if (!record.preview.empty()) {
    Json preview = Json::array();
    for (const TreeEntry& e : record.preview) preview.push_back(tree_entry_to_json_value(e));
    out["preview"] = std::move(preview);
  }
  for (const auto& [key, value] : record.extra.items()) out[key] = value;
  return out;
}

std::optional<AttachmentRecord> attachment_record_from_json_value(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = text_of(member(value, "id"));
  auto name = text_of(member(value, "name"));
  auto path = text_of(member(value, "path"));
  const Json* kind_value = member(value, "kind");
  auto kind = kind_value ? enum_from_name<AttachmentKind>(*kind_value, kKindNames) : std::nullopt;
  if (!id || !name || !path || !kind) return std::nullopt;

  AttachmentRecord record;
  record.id = std::move(*id);
  record.name = std::move(*name);
  record.path = std::move(*path);
  record.kind = *kind;
  record.mime = text_of(member(value, "mime"));
  record.size = count_of(member(value, "size")).value_or(0);
  record.file_count = count_of(member(value, "fileCount"));
  record.skipped = lenient_list<Skipped>(member(value, "skipped"), read_skipped);
  record.sent = flag_of(member(value, "sent"));
  record.import_to_notes = flag_of(member(value, "importToNotes"));
  record.created_at = text_of(member(value, "createdAt")).value_or("");
  record.content_hash = text_of(member(value, "contentHash"));
  if (const Json* read_as = member(value, "readAs")) record.read_as = enum_from_name<ReadAs>(*read_as, kReadAsNames);
  record.preview = lenient_list<TreeEntry>(member(value, "preview"), read_tree_entry);
  for (const auto& [key, entry] : value.items()) {
    if (std::find(kNamedKeys.begin(), kNamedKeys.end(), key) == kNamedKeys.end()) record.extra[key] = entry;
  }
  return record;
}

}  // namespace corvanel::store
