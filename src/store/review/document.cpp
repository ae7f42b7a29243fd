#include "store/review/document.h"

#include "base/ids.h"
#include "base/unicode.h"
#include "store/atomic.h"
#include "store/jsonio.h"
#include "platform/file_info.h"

#include <chrono>
#include <cstring>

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

namespace detail {

std::uint64_t review_text_hash(std::string_view text) {
  // Four independent lanes over 32-byte stripes, then a final avalanche (the shape of xxHash64).
  constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ULL, k2 = 0xC2B2AE3D27D4EB4FULL, k3 = 0x165667B19E3779F9ULL;
  auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  auto load = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto mix = [&](std::uint64_t acc, std::uint64_t v) { return rotl(acc + v * k2, 31) * k1; };
  const char* p = text.data();
  const char* const end = p + text.size();
  std::uint64_t a = k1 + k2, b = k2, c = 0, d = 0 - k1;
  for (; end - p >= 32; p += 32) {
    a = mix(a, load(p));
    b = mix(b, load(p + 8));
    c = mix(c, load(p + 16));
    d = mix(d, load(p + 24));
  }
  std::uint64_t h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18);
  for (const std::uint64_t lane : {a, b, c, d}) h = (h ^ mix(0, lane)) * k1 + k3;
  h += text.size();
  for (; end - p >= 8; p += 8) h = rotl(h ^ mix(0, load(p)), 27) * k1 + k3;
  for (; p < end; ++p) h = rotl(h ^ (static_cast<unsigned char>(*p) * k3), 11) * k1;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= k3;
  h ^= h >> 32;
  return h;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

// A stamp that stands for the file's text: an existing file's, settled (store/file_stamp.h).
bool review_stamp_settled(const FileStamp& stamp, std::int64_t now_ns) {
  return stamp.exists && stamp_settled(stamp, now_ns);
}

// What the store knows of the file after a look.
enum class ReviewFileState { absent, kept, unkept };

struct ReviewFileLook {
  ReviewFileState state = ReviewFileState::absent;
  std::string text;  // the file's text when it was read for the look (kept: the kept document's)
  ReviewDocRead unkept;  // for `unkept`: the document read, not kept
};

// Brings the kept document up to date with the file under the held lock: a settled stamp that
// matches stands for the text, else the file is read and its text kept when it is the one kept.
std::expected<ReviewFileLook, StoreError> look_at_review_file(ReviewStore& store) {
  const fs::path& path = store.path;
  const std::int64_t now_ns = stamp_clock_ns();
  const FileStamp before = file_stamp(path);
  auto& kept = store.kept;
  if (kept && kept->trusted_stamp && *kept->trusted_stamp == before) return ReviewFileLook{ReviewFileState::kept};
  auto bytes = store::detail::read_file(path, kReviewFileMaxBytes);
  if (!bytes) {
    kept.reset();
    if (bytes.error() == std::errc::no_such_file_or_directory) return ReviewFileLook{};
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  const std::uint64_t hash = detail::review_text_hash(*bytes);
  // Trusted later only when no change came while it was read, and none so recent that another
  // could go unseen.
  const bool settled = review_stamp_settled(before, now_ns) && file_stamp(path) == before;
  if (kept && kept->size == bytes->size() && kept->content_hash == hash) {
    kept->trusted_stamp = settled ? std::optional(before) : std::nullopt;
    return ReviewFileLook{ReviewFileState::kept, std::move(*bytes)};
  }
  kept.reset();
  const std::size_t size = bytes->size();
  auto doc = base::read_json_owned<ReviewDoc>(std::move(*bytes));
  if (doc) {
    kept.emplace(detail::KeptReviewDoc{.doc = std::move(*doc),
                                       .size = size,
                                       .content_hash = hash,
                                       .trusted_stamp = settled ? std::optional(before) : std::nullopt,
                                       .item_spans = {}});
    return ReviewFileLook{ReviewFileState::kept};
  }
  // The lock is held: the file read again is the one that failed to read.
  bytes = store::detail::read_file(path, kReviewFileMaxBytes);
  if (!bytes) return std::unexpected(StoreError::io(path, bytes.error()));
  // Sound JSON that is not an object holds no review history: read as empty, left in place.
  if (auto parsed = base::JsonDocument::parse(*bytes); parsed && parsed->root().kind() != base::JsonNode::Kind::object)
    return ReviewFileLook{.state = ReviewFileState::unkept, .text = {}, .unkept = ReviewDocRead{.doc = {}, .on_disk = true}};
  // The lock is held: no writer can have replaced the file since it was read, so what is moved
  // aside is what failed to read.
  if (auto moved = store::detail::set_aside_damaged_and_warn(path, doc.error().message); !moved) {
    return std::unexpected(StoreError::io_failed("could not move the damaged review file aside", path, moved.error()));
  }
  return ReviewFileLook{.state = ReviewFileState::unkept};
}

}  // namespace

std::expected<ReviewDocRead, StoreError> read_review_doc(const ReviewGuard& guard) {
  ReviewStore& store = guard.store();
  auto look = look_at_review_file(store);
  if (!look) return std::unexpected(std::move(look.error()));
  switch (look->state) {
    case ReviewFileState::absent:
      return ReviewDocRead{};
    case ReviewFileState::unkept:
      return std::move(look->unkept);
    case ReviewFileState::kept:
      break;
  }
  look->text = std::string();  // released before the copy
  return ReviewDocRead{.doc = store.kept->doc, .on_disk = true, .size = store.kept->size};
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

// The stored text of a document (review_doc_text's bytes), built around its items: an item
// whose `reuse` entry names a member of `old_text` is copied from there, any other is encoded.
// `spans` gets where each item's member lies in the new text.
struct ReviewTextBuild {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

constexpr std::string_view kNodesMember = "\n  \"nodes\": {}";

ReviewTextBuild build_review_text(const ReviewDoc& doc, std::string_view old_text,
                                  std::span<const std::optional<std::pair<std::size_t, std::size_t>>> reuse,
                                  std::size_t expected_size) {
  // Everything but the items, as the whole document writes it, cut where the items go.
  ReviewDoc frame;
  frame.version = doc.version;
  frame.initialized_at = doc.initialized_at;
  frame.exams = doc.exams;
  frame.open_session = doc.open_session;
  frame.extra = doc.extra;
  const std::string frame_text = review_doc_text(frame);
  // Only the top level's own member starts a line with two spaces and this key: deeper lines
  // are indented further and texts never hold a raw line feed.
  const std::size_t at = frame_text.find(kNodesMember);
  const std::size_t open = at + kNodesMember.size() - 1;  // the `}` of the empty object

  ReviewTextBuild built;
  std::string& text = built.text;
  text.reserve(expected_size + 1);
  text.append(frame_text, 0, open);
  built.spans.reserve(doc.nodes.size());
  if (!doc.nodes.empty()) {
    // A writer standing where the items go: two objects deep, an item already written (so each
    // key comes with its comma). What it writes to get there is cut away.
    const std::size_t mark = text.size();
    base::JsonTextWriter w(text, base::JsonLayout::pretty);
    w.begin_object();
    w.key("");
    w.begin_object();
    w.key("");
    text.resize(mark);
    std::size_t index = 0;
    for (const auto& [id, item] : doc.nodes) {
      const bool first = index == 0;
      const auto& old = index < reuse.size() ? reuse[index] : std::nullopt;
      ++index;
      if (old) {
        if (!first) text.push_back(',');
        const std::size_t begin = text.size();
        text.append(old_text.substr(old->first, old->second));
        built.spans.emplace_back(begin, old->second);
        continue;
      }
      const std::size_t comma = text.size();
      w.key(id);
      if (first) text.erase(comma, 1);
      const std::size_t begin = first ? comma : comma + 1;
      base::JsonCodec<ReviewItem>::write(w, item);
      built.spans.emplace_back(begin, text.size() - begin);
    }
    text.append("\n  ");
  }
  text.append(frame_text, open, std::string::npos);
  return built;
}

// Whether the documents differ apart from their items.
bool review_frames_differ(const ReviewDoc& a, const ReviewDoc& b) {
  return a.version != b.version || a.initialized_at != b.initialized_at || a.exams != b.exams ||
         a.open_session != b.open_session || a.extra != b.extra;
}

}  // namespace

std::expected<void, StoreError> write_review_doc(const ReviewGuard& guard, const ReviewDoc& doc) {
  // A document of a newer version is refused before it is encoded.
  guard.store().kept.reset();  // the next use reads what was written
  return write_review_text(guard, doc, doc.version > kReviewDocVersion ? std::string() : review_doc_text(doc));
}

std::expected<bool, StoreError> update_review_doc(ReviewStore& store, const std::function<bool(ReviewDoc&)>& change,
                                                  ReviewDoc* after) {
  const ReviewGuard guard = review_store_lock(store);
  auto look = look_at_review_file(store);
  if (!look) return std::unexpected(std::move(look.error()));
  // Whether the change changed anything is asked of the documents themselves, item by item
  // against the one kept: an unchanged document is not encoded at all, and in a changed one
  // each unchanged item's text is copied from the file. Equal documents write equal texts
  // (every field is written, each value in one form).
  const detail::KeptReviewDoc* kept = look->state == ReviewFileState::kept ? &*store.kept : nullptr;
  const bool on_disk = kept != nullptr || look->unkept.on_disk;
  ReviewDoc working = kept != nullptr ? kept->doc : std::move(look->unkept.doc);
  // A file whose JSON is not an object read as the empty document, and stays unless changed.
  const bool unkept_on_disk = kept == nullptr && on_disk;
  if (!change(working)) return false;

  // Item by item, in key order in both: which items stand as they were in the file.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> reuse;
  bool changed = !on_disk || (unkept_on_disk && working != ReviewDoc{});
  bool spans = false;
  if (kept != nullptr) {
    changed = changed || review_frames_differ(working, kept->doc) || working.nodes.size() != kept->doc.nodes.size();
    spans = kept->item_spans.size() == kept->doc.nodes.size();
    if (spans) reuse.resize(working.nodes.size());
    auto old = kept->doc.nodes.begin();
    std::size_t old_index = 0, index = 0;
    for (const auto& [id, item] : working.nodes) {
      while (old != kept->doc.nodes.end() && old->first < id) ++old, ++old_index;
      const bool same = old != kept->doc.nodes.end() && old->first == id && old->second == item;
      if (!same) {
        changed = true;
      } else if (spans) {
        reuse[index] = kept->item_spans[old_index];
      }
      ++index;
    }
  }
  if (!changed) {
    if (after != nullptr) *after = std::move(working);
    return false;
  }
  if (spans && look->text.empty()) {
    // The file was known by its stamp: its text, where the unchanged items are copied from, is
    // read now, and used only when it is still the text kept.
    auto bytes = store::detail::read_file(store.path, kReviewFileMaxBytes);
    if (bytes && bytes->size() == kept->size && detail::review_text_hash(*bytes) == kept->content_hash) {
      look->text = std::move(*bytes);
    } else {
      spans = false;
    }
  }
  if (!spans) reuse.clear();
  // The document kept is replaced by the one written: released before the text is built.
  store.kept.reset();
  kept = nullptr;
  const std::size_t size = look->text.size();
  ReviewTextBuild built = build_review_text(working, look->text, reuse, size + (size >> 6) + 4096);
  look->text.clear();
  look->text.shrink_to_fit();  // released before the file is written
  if (auto written = write_review_text(guard, working, built.text); !written) {
    return std::unexpected(std::move(written.error()));  // nothing kept: what the file holds now is not known
  }
  detail::KeptReviewDoc now{.doc = {},
                            .size = built.text.size(),
                            .content_hash = detail::review_text_hash(built.text),
                            .trusted_stamp = std::nullopt,
                            .item_spans = std::move(built.spans)};
  if (after != nullptr) {
    now.doc = working;
    *after = std::move(working);
  } else {
    now.doc = std::move(working);
  }
  store.kept = std::move(now);
  return true;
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
