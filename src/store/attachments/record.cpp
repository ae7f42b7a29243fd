/*
 * Turns attachment records to and from JSON, names their enum values and picks out the sent ones.
 * Reading encodes the parsed value as text and parses it again, with JsonCodec's read refusing
 * records whose id, name or path is empty. The known keys are gathered from the record's own field
 * walk, so a field added there is recognised without a second list.
 */
#include "store/attachments/record.h"

#include <algorithm>

namespace corvanel::store::attachments {
namespace {

// The enum's type selects the table; a value missing from it gives an empty view.
template <class E>
std::string_view enum_name(E value) {
  for (const auto& [v, name] : json_enum_names(value)) {
    if (v == value) return name;
  }
  return {};
}

// The keys of the record's field walk, in its order.
struct KeyList {
  std::vector<std::string_view> keys;
  template <class T, class... Options>
  void operator()(std::string_view key, T&, Options...) {
    keys.push_back(key);
  }
  void extra(base::JsonExtra&) {}
};

// Built once, on first use. The views outlive the local record, so the keys that fields() passes
// must not point into it.
const std::vector<std::string_view>& attachment_record_keys() {
  static const std::vector<std::string_view> keys = [] {
    AttachmentRecord record;
    KeyList list;
    record.fields(list);
    return std::move(list.keys);
  }();
  return keys;
}

}  // namespace

void collect_attachment_extra_keys(const Json::object_t& entries, base::JsonExtra& extra) {
  const auto& known = attachment_record_keys();
  for (const auto& [key, value] : entries) {
    // Only keys that no field claims are copied; `entries` stays as it was.
    if (std::ranges::find(known, key) == known.end()) extra.emplace(key, Json(value));
  }
}

std::string_view attachment_kind_name(AttachmentKind kind) { return enum_name(kind); }
std::string_view read_as_name(ReadAs read_as) { return enum_name(read_as); }
std::string_view skip_reason_name(SkipReason reason) { return enum_name(reason); }

Json attachment_record_to_json_value(const AttachmentRecord& record) { return base::to_json_value(record); }

// The session record that calls these holds a parsed Json tree; the record reader works on
// text, so the value goes through its compact text once.
std::optional<AttachmentRecord> read_attachment_entry(const Json& value) {
  auto record = base::read_json<AttachmentRecord>(base::encode_json_compact(value));
  if (!record) return std::nullopt;
  return std::move(*record);
}

base::LenientList<AttachmentRecord> read_attachment_list(const Json* member) {
  // A missing member and an unreadable one both give an empty list, so the caller cannot tell them
  // apart.
  if (member == nullptr) return {};
  auto list = base::read_json<base::LenientList<AttachmentRecord>>(base::encode_json_compact(*member));
  if (!list) return {};
  return std::move(*list);
}

Json attachment_list_to_json_value(const base::LenientList<AttachmentRecord>& list) {
  return base::to_json_value(list);
}

// Keeps the order of `records`. The pointers lead into that vector, so it must outlive the result
// and not be resized meanwhile.
std::vector<const AttachmentRecord*> sent_attachments(const std::vector<AttachmentRecord>& records) {
  std::vector<const AttachmentRecord*> sent;
  for (const AttachmentRecord& record : records) {
    if (record.sent) sent.push_back(&record);
  }
  return sent;
}

}  // namespace corvanel::store::attachments

namespace corvanel::base {

bool JsonCodec<store::attachments::AttachmentRecord>::read(JsonNode node, store::attachments::AttachmentRecord& out,
                                                           JsonReadContext& cx) {
  if (node.kind() != JsonNode::Kind::object) return cx.expected("an object", node);
  if (!detail::read_members(node, out, cx)) return false;
  // These checks need the fields already read, so `out` may be filled although false is returned;
  // do not use it then.
  if (out.id.empty()) return cx.fail("empty field `id`");
  if (out.name.empty()) return cx.fail("empty field `name`");
  if (out.path.empty()) return cx.fail("empty field `path`");
  return true;
}

}  // namespace corvanel::base
