#include "store/review/document.h"

#include "base/ids.h"
#include "base/unicode.h"
#include "store/atomic.h"
#include "store/jsonio.h"

#include <limits>

namespace corvanel::store::review {
namespace {

bool review_doc_is_timestamp(std::string_view text) { return base::parse_iso_timestamp_ms(text).has_value(); }

// An optional time that is not a timestamp is dropped.
void drop_unless_timestamp(std::optional<std::string>& time) {
  if (time && !review_doc_is_timestamp(*time)) time.reset();
}

}  // namespace

std::string_view seeded_kind_name(SeededKind kind) {
  for (const auto& [value, name] : json_enum_names(kind)) {
    if (value == kind) return name;
  }
  return "new";
}

std::optional<SeededKind> parse_seeded_kind(std::string_view name) {
  for (const auto& [value, known] : json_enum_names(SeededKind{})) {
    if (known == name) return value;
  }
  return std::nullopt;
}

std::expected<ReviewDoc, base::JsonError> read_review_doc_text(std::string_view text) {
  return base::read_json<ReviewDoc>(text);
}

std::string review_doc_text(const ReviewDoc& doc, std::size_t expected_size) {
  // Growing a text of megabytes step by step would touch about twice its size.
  std::string text;
  text.reserve(expected_size + 1);
  base::JsonTextWriter w(text, base::JsonLayout::pretty);
  base::JsonCodec<ReviewDoc>::write(w, doc);
  text.push_back('\n');
  return text;
}

Json review_doc_to_json(const ReviewDoc& doc) { return base::to_json_value(doc); }
Json exam_to_json(const ExamGoal& exam) { return base::to_json_value(exam); }
Json scope_to_json(const ExamScope& scope) { return base::to_json_value(scope); }

bool scope_contains(const ExamScope& scope, const std::optional<std::string>& discipline,
                    std::span<const std::string_view> chat_ids) {
  if (discipline && std::ranges::find(scope.disciplines, *discipline) != scope.disciplines.end()) return true;
  for (const std::string_view chat_id : chat_ids) {
    if (std::ranges::find(scope.chat_ids, chat_id) != scope.chat_ids.end()) return true;
  }
  return false;
}

std::vector<const ReviewHistoryEntry*> history_since(std::span<const ReviewHistoryEntry> history,
                                                     std::int64_t since_ms) {
  std::vector<const ReviewHistoryEntry*> kept;
  for (const ReviewHistoryEntry& entry : history) {
    const auto at = base::parse_iso_timestamp_ms(entry.at);
    if (at && *at >= since_ms) kept.push_back(&entry);
  }
  return kept;
}

ReviewStore::ReviewStore(std::filesystem::path path, ZoneSourcePtr zone)
    : path(std::move(path)), zone(zone ? std::move(zone) : host_zone()) {}

std::expected<ReviewDocRead, StoreError> read_review_doc(const ReviewGuard& guard) {
  const std::filesystem::path& path = guard.store().path;
  auto bytes = store::detail::read_file(path, kReviewFileMaxBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return ReviewDocRead{};
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  const std::size_t size = bytes->size();
  auto doc = base::read_json_owned<ReviewDoc>(std::move(*bytes));
  if (doc) return ReviewDocRead{.doc = std::move(*doc), .on_disk = true, .size = size};
  // The lock is held: the file read again is the one that failed to read.
  bytes = store::detail::read_file(path, kReviewFileMaxBytes);
  if (!bytes) return std::unexpected(StoreError::io(path, bytes.error()));
  // Sound JSON that is not an object holds no review history: read as empty, left in place.
  if (auto parsed = base::JsonDocument::parse(*bytes); parsed && parsed->root().kind() != base::JsonNode::Kind::object)
    return ReviewDocRead{.doc = {}, .on_disk = true};
  // The lock is held: no writer can have replaced the file since it was read, so what is moved
  // aside is what failed to read.
  if (auto moved = store::detail::set_aside_damaged_and_warn(path, doc.error().message); !moved) {
    return std::unexpected(StoreError::io_failed("could not move the damaged review file aside", path, moved.error()));
  }
  return ReviewDocRead{};
}

std::expected<ReviewDoc, StoreError> read_review_doc_locked(ReviewStore& store) {
  const ReviewGuard guard = review_store_lock(store);
  auto read = read_review_doc(guard);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->doc);
}

namespace {

std::expected<void, StoreError> write_review_text(const ReviewGuard& guard, const ReviewDoc& doc, std::string_view text) {
  if (doc.version > kReviewDocVersion) {
    return std::unexpected(StoreError::message(
        "review.json was written by a newer version of Corvanel (format " + std::to_string(doc.version) +
        ", this build understands " + std::to_string(kReviewDocVersion) +
        "): upgrade before changing the review schedule"));
  }
  return write_file_atomic(guard.store().path, text);
}

}  // namespace

std::expected<void, StoreError> write_review_doc(const ReviewGuard& guard, const ReviewDoc& doc) {
  // A document of a newer version is refused before it is encoded.
  return write_review_text(guard, doc, doc.version > kReviewDocVersion ? std::string() : review_doc_text(doc));
}

std::expected<bool, StoreError> update_review_doc(ReviewStore& store, const std::function<bool(ReviewDoc&)>& change,
                                                  ReviewDoc* after) {
  const ReviewGuard guard = review_store_lock(store);
  auto read = read_review_doc(guard);
  if (!read) return std::unexpected(std::move(read.error()));
  // Whether the change changed anything is asked of the documents themselves: a copy of what
  // was read costs a fraction of encoding the whole file a second time to compare two texts,
  // and an unchanged document is not encoded at all. Equal documents write equal texts (every
  // field is written, each value in one form).
  const bool on_disk = read->on_disk;
  std::optional<ReviewDoc> before;
  if (on_disk) before = read->doc;
  ReviewDoc working = std::move(read->doc);
  if (!change(working)) return false;
  const bool changed = !on_disk || working != *before;
  before.reset();  // released before the file is encoded and written
  if (changed) {
    // Room for the text read and a few more items.
    const std::string text = review_doc_text(working, read->size + (read->size >> 6) + 4096);
    if (auto written = write_review_text(guard, working, text); !written) return std::unexpected(std::move(written.error()));
  }
  if (after != nullptr) *after = std::move(working);
  return changed;
}

}  // namespace corvanel::store::review

namespace corvanel::base {

namespace review_records = store::review;

bool JsonCodec<review_records::ReviewHistoryEntry>::read(JsonNode node, review_records::ReviewHistoryEntry& out, JsonReadContext& cx) {
  if (node.kind() != JsonNode::Kind::object) return cx.expected("an object", node);
  if (!detail::read_members(node, out, cx)) return false;
  if (!review_records::review_doc_is_timestamp(out.at)) return cx.fail("`at` is not a timestamp");
  // The attempt is forgiving except for a number no attempt can be: that entry is not trusted.
  for (JsonNode::Member member : node.members()) {
    if (member.key != "attempt") continue;
    if (member.value.kind() == JsonNode::Kind::unsigned_integer &&
        member.value.get_unsigned() > std::numeric_limits<std::uint32_t>::max())
      return cx.fail("`attempt` is out of range");
    break;
  }
  if (out.attempt == 0) out.attempt = 1;
  return true;
}

bool JsonCodec<review_records::ReviewItem>::read(JsonNode node, review_records::ReviewItem& out, JsonReadContext& cx) {
  if (node.kind() != JsonNode::Kind::object) return cx.expected("an object", node);
  if (!detail::read_members(node, out, cx)) return false;
  if (!review_records::review_doc_is_timestamp(out.next_due)) return cx.fail("`nextDue` is not a timestamp");
  if (out.strength > 5) out.strength = 5;
  review_records::drop_unless_timestamp(out.last_reviewed);
  review_records::drop_unless_timestamp(out.seeded_at);
  return true;
}

bool JsonCodec<review_records::ExamGoal>::read(JsonNode node, review_records::ExamGoal& out, JsonReadContext& cx) {
  if (node.kind() != JsonNode::Kind::object) return cx.expected("an object", node);
  if (!detail::read_members(node, out, cx)) return false;
  out.id = std::string(base::trim(out.id));
  if (out.id.empty()) return cx.fail("`id` is blank");
  if (!base::parse_civil_date(out.date)) return cx.fail("`date` is not a date");
  if (out.scope.disciplines.empty() && out.scope.chat_ids.empty()) return cx.fail("`scope` names nothing");
  if (!review_records::review_doc_is_timestamp(out.created_at)) out.created_at = std::string(review_records::kEpochTimestamp);
  return true;
}

bool JsonCodec<review_records::ReviewDoc>::read(JsonNode node, review_records::ReviewDoc& out, JsonReadContext& cx) {
  if (node.kind() != JsonNode::Kind::object) return cx.expected("an object", node);
  if (!detail::read_members(node, out, cx)) return false;
  if (out.version < review_records::kReviewDocVersion) out.version = review_records::kReviewDocVersion;
  review_records::drop_unless_timestamp(out.initialized_at);
  return true;
}

}  // namespace corvanel::base
