#include "store/review/document.h"

#include "base/ids.h"
#include "base/unicode.h"
#include "store/atomic.h"
#include "store/file_stamp.h"
#include "store/jsonio.h"
#include "platform/file_info.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

namespace corvanel::store::review {
namespace {

// The form this build writes, "2025-01-02T03:04:05.678Z", as three words of masks over its
// bytes: each byte marked 'd' must be a digit, each other one is itself.
struct ReviewTimestampShape {
  std::array<std::uint64_t, 3> high_mask, high_want, low_mask, six, carry;
};

constexpr ReviewTimestampShape review_timestamp_shape() {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  ReviewTimestampShape shape{};
  for (std::size_t word = 0; word < 3; ++word) {
    std::array<unsigned char, 8> high_mask{}, high_want{}, low_mask{}, six{}, carry{};
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = kShape[word * 8 + i];
      const bool digit = c == 'd';
      // A digit is 0x30 to 0x39: its high half 3, its low half below 10 (adding 6 carries no
      // further than the byte's own high half).
      high_mask[i] = digit ? 0xF0 : 0xFF;
      high_want[i] = digit ? 0x30 : static_cast<unsigned char>(c);
      low_mask[i] = digit ? 0x0F : 0x00;
      six[i] = digit ? 0x06 : 0x00;
      carry[i] = digit ? 0xF0 : 0x00;
    }
    shape.high_mask[word] = std::bit_cast<std::uint64_t>(high_mask);
    shape.high_want[word] = std::bit_cast<std::uint64_t>(high_want);
    shape.low_mask[word] = std::bit_cast<std::uint64_t>(low_mask);
    shape.six[word] = std::bit_cast<std::uint64_t>(six);
    shape.carry[word] = std::bit_cast<std::uint64_t>(carry);
  }
  return shape;
}

// Whether a text is a timestamp (base::parse_iso_timestamp_ms reads it). The form this build
// writes (hundreds of thousands in a large file) is checked where it lies with the same rules,
// its 24 bytes eight at a time; any other form goes to the parser.
bool review_doc_is_timestamp(std::string_view text) {
  if (text.size() == 24) {
    static constexpr ReviewTimestampShape kShape = review_timestamp_shape();
    std::uint64_t words[3];
    std::memcpy(words, text.data(), sizeof words);
    auto off = [&](std::size_t w) {
      return ((words[w] & kShape.high_mask[w]) ^ kShape.high_want[w]) |
             (((words[w] & kShape.low_mask[w]) + kShape.six[w]) & kShape.carry[w]);
    };
    if ((off(0) | off(1) | off(2)) == 0) {
      auto digit = [&](std::size_t at) { return text[at] - '0'; };
      auto two = [&](std::size_t at) { return digit(at) * 10 + digit(at + 1); };
      const int year = two(0) * 100 + two(2), month = two(5), day = two(8);
      if (year < 1970 || month < 1 || month > 12 || day < 1 || two(11) >= 24 || two(14) >= 60 || two(17) > 60)
        return false;
      static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      if (day <= kDays[month - 1]) return true;
      return month == 2 && day == 29 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    }
  }
  return base::parse_iso_timestamp_ms(text).has_value();
}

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

namespace {

// Folds a value into 64 bits word by word. Each step is a bijection of the state for a fixed
// word and of the word for a fixed state, so two values whose word sequences differ in one
// word always end apart; texts and lists lead with their length, so the sequence names the
// value.
class ReviewItemDigester {
 public:
  template <class T>
  void operator()(std::string_view, const T& field, base::Presence = base::Presence::always,
                  base::Reading = base::Reading::usual) {
    add(field);
  }
  void extra(const base::JsonExtra& extra) {
    word(extra.size());
    for (const auto& [key, value] : extra) {
      text(key);
      json(value);
    }
  }
  std::uint64_t finish() const {
    std::uint64_t h = state_;
    h ^= h >> 33;
    h *= 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 29;
    h *= 0x165667B19E3779F9ULL;
    h ^= h >> 32;
    return h;
  }

 private:
  void word(std::uint64_t w) {
    state_ += w * 0xC2B2AE3D27D4EB4FULL;
    state_ = ((state_ << 31) | (state_ >> 33)) * 0x9E3779B185EBCA87ULL;
  }
  void text(std::string_view s) {
    word(s.size());
    const char* p = s.data();
    std::size_t left = s.size();
    for (; left >= 8; p += 8, left -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      word(w);
    }
    if (left > 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, left);
      word(w);
    }
  }
  // A kept value by its kind and content (its depth is bounded by the reader's).
  void json(const Json& value) {
    word(static_cast<std::uint64_t>(value.type()));
    switch (value.type()) {
      case Json::value_t::boolean:
        word(value.get<bool>());
        break;
      case Json::value_t::number_integer:
        word(static_cast<std::uint64_t>(value.get<std::int64_t>()));
        break;
      case Json::value_t::number_unsigned:
        word(value.get<std::uint64_t>());
        break;
      case Json::value_t::number_float: {
        const double number = value.get<double>();
        std::uint64_t bits;
        std::memcpy(&bits, &number, sizeof bits);
        word(bits);
        break;
      }
      case Json::value_t::string:
        text(value.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        word(value.size());
        for (const Json& element : value) json(element);
        break;
      case Json::value_t::object:
        word(value.size());
        for (const auto& [key, element] : value.items()) {
          text(key);
          json(element);
        }
        break;
      default:  // null, and the kinds the reader never gives
        break;
    }
  }
  template <class T>
  void add(const T& value) {
    if constexpr (std::is_enum_v<T>) {
      word(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
      word(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      text(value);
    } else if constexpr (requires { value.has_value(); *value; }) {
      word(value.has_value());
      if (value) add(*value);
    } else if constexpr (base::JsonRecord<T>) {
      // The walk only reads: the visitor takes every field as const.
      const_cast<T&>(value).fields(*this);
    } else {
      // A list (history, texts): every element in order.
      word(value.size());
      for (const auto& element : value) add(element);
    }
  }

  std::uint64_t state_ = 0x27D4EB2F165667C5ULL;
};

}  // namespace

std::uint64_t review_item_digest(const ReviewItem& item) {
  ReviewItemDigester digester;
  const_cast<ReviewItem&>(item).fields(digester);
  return digester.finish();
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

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
  const std::uint64_t hash = text_digest(*bytes);
  // Trusted later only when no change came while it was read, and none so recent that another
  // could go unseen.
  const bool settled = before.exists && stamp_holds_settled(path, before, now_ns);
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

// A document read from a file of a newer version is never written: its writer knows more.
std::optional<StoreError> newer_review_doc_refusal(const ReviewDoc& doc) {
  if (doc.version <= kReviewDocVersion) return std::nullopt;
  return StoreError::message("review.json was written by a newer version of Corvanel (format " +
                             std::to_string(doc.version) + ", this build understands " +
                             std::to_string(kReviewDocVersion) + "): upgrade before changing the review schedule");
}

std::expected<void, StoreError> write_review_text(const ReviewGuard& guard, const ReviewDoc& doc, std::string_view text) {
  if (auto refused = newer_review_doc_refusal(doc)) return std::unexpected(std::move(*refused));
  return write_file_atomic(guard.store().path, text);
}

// Everything of a document but its items (small: copied whole).
ReviewDoc review_frame_of(const ReviewDoc& doc) {
  ReviewDoc frame;
  frame.version = doc.version;
  frame.initialized_at = doc.initialized_at;
  frame.exams = doc.exams;
  frame.open_session = doc.open_session;
  frame.extra = doc.extra;
  return frame;
}

// The stored text of a document (review_doc_text's bytes), built around its items: an item
// whose `reuse` entry names a member of `old_text` is copied from there, any other is encoded.
// `spans` gets where each item's member lies in the new text.
struct ReviewTextBuild {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

constexpr std::string_view kNodesMember = "\n  \"nodes\": {}";

// The new text as a sequence of runs, each copied from the old text or from the bytes encoded
// anew (the frame, the commas between items copied from apart, the changed items).
class ReviewTextLayout {
 public:
  struct Run {
    bool from_old;
    std::size_t source;  // offset in the old text or in `fresh`
    std::size_t size;
  };

  std::size_t size() const { return size_; }
  std::string& fresh() { return fresh_; }
  const std::vector<Run>& runs() const { return runs_; }

  void old(std::size_t source, std::size_t size) {
    if (size == 0) return;
    if (!runs_.empty() && runs_.back().from_old && runs_.back().source + runs_.back().size == source) {
      runs_.back().size += size;
    } else {
      runs_.push_back({true, source, size});
    }
    size_ += size;
  }
  // The bytes of `fresh` from `mark` on, appended there since the last run.
  void fresh_from(std::size_t mark) {
    const std::size_t size = fresh_.size() - mark;
    if (size == 0) return;
    if (!runs_.empty() && !runs_.back().from_old && runs_.back().source + runs_.back().size == mark) {
      runs_.back().size += size;
    } else {
      runs_.push_back({false, mark, size});
    }
    size_ += size;
  }
  // Whether the last run ends in the old text right at `offset`.
  bool old_ends_at(std::size_t offset) const {
    return !runs_.empty() && runs_.back().from_old && runs_.back().source + runs_.back().size == offset;
  }

 private:
  std::vector<Run> runs_;
  std::string fresh_;
  std::size_t size_ = 0;
};

// Lays the runs out in `buffer`, which holds the old text: in place when it has the room, so
// that a file of tens of megabytes is not copied into a second buffer of its size. The runs
// from the old text keep their order, so those moving towards the front are moved first to
// last and those moving back last to first: none overwrites one not yet moved.
std::string lay_out_review_text(ReviewTextLayout& layout, std::string&& buffer) {
  const auto& runs = layout.runs();
  std::string& fresh = layout.fresh();
  if (runs.size() == 1 && !runs[0].from_old) return std::move(fresh);  // nothing copied: encoded whole
  if (layout.size() > buffer.capacity()) {
    std::string text;
    text.reserve(layout.size() + 1);
    for (const auto& run : runs) text.append(run.from_old ? buffer : fresh, run.source, run.size);
    return text;
  }
  std::vector<std::size_t> at(runs.size());
  for (std::size_t i = 0, offset = 0; i < runs.size(); offset += runs[i].size, ++i) at[i] = offset;
  const std::size_t old_size = buffer.size();
  buffer.resize_and_overwrite(std::max(old_size, layout.size()), [&](char* data, std::size_t) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].from_old && at[i] < runs[i].source) std::memmove(data + at[i], data + runs[i].source, runs[i].size);
    }
    for (std::size_t i = runs.size(); i-- > 0;) {
      if (runs[i].from_old && at[i] > runs[i].source) std::memmove(data + at[i], data + runs[i].source, runs[i].size);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (!runs[i].from_old) std::memcpy(data + at[i], fresh.data() + runs[i].source, runs[i].size);
    }
    return layout.size();
  });
  return std::move(buffer);
}

ReviewTextBuild build_review_text(const ReviewDoc& doc, std::string&& old_text,
                                  std::span<const std::optional<std::pair<std::size_t, std::size_t>>> reuse,
                                  std::size_t expected_size) {
  // Everything but the items, as the whole document writes it, cut where the items go.
  const std::string frame_text = review_doc_text(review_frame_of(doc));
  // Only the top level's own member starts a line with two spaces and this key: deeper lines
  // are indented further and texts never hold a raw line feed.
  const std::size_t at = frame_text.find(kNodesMember);
  const std::size_t open = at + kNodesMember.size() - 1;  // the `}` of the empty object

  ReviewTextBuild built;
  ReviewTextLayout layout;
  std::string& text = layout.fresh();
  if (reuse.empty()) {
    // Encoded whole: growing a text of megabytes step by step would touch about twice its size.
    const std::size_t old_size = std::max(old_text.size(), expected_size);
    const std::size_t expected = old_size + (old_size >> 6) + 4096;
    old_text = std::string();
    text.reserve(expected);
  }
  text.append(frame_text, 0, open);
  layout.fresh_from(0);
  built.spans.reserve(doc.nodes.size());
  if (!doc.nodes.empty()) {
    // A writer standing where the items go: two objects deep, an item already written (so each
    // key comes with its comma).
    base::JsonTextWriter w(text, base::JsonLayout::pretty, {false, false});
    std::size_t index = 0;
    for (const auto& [id, item] : doc.nodes) {
      const bool first = index == 0;
      const auto& old = index < reuse.size() ? reuse[index] : std::nullopt;
      ++index;
      if (old) {
        if (!first) {
          // The comma before it comes along from the old text when the item before it did.
          if (old->first > 0 && old_text[old->first - 1] == ',' && layout.old_ends_at(old->first - 1)) {
            layout.old(old->first - 1, 1);
          } else {
            const std::size_t comma = text.size();
            text.push_back(',');
            layout.fresh_from(comma);
          }
        }
        built.spans.emplace_back(layout.size(), old->second);
        layout.old(old->first, old->second);
        continue;
      }
      const std::size_t comma = text.size();
      w.key(id);
      if (first) text.erase(comma, 1);
      const std::size_t begin = layout.size() + (first ? 0 : 1);
      base::JsonCodec<ReviewItem>::write(w, item);
      layout.fresh_from(comma);
      built.spans.emplace_back(begin, layout.size() - begin);
    }
    const std::size_t close = text.size();
    text.append("\n  ");
    layout.fresh_from(close);
  }
  const std::size_t rest = text.size();
  text.append(frame_text, open, std::string::npos);
  layout.fresh_from(rest);
  built.text = lay_out_review_text(layout, std::move(old_text));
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
  if (auto refused = newer_review_doc_refusal(doc)) return std::unexpected(std::move(*refused));
  return write_review_text(guard, doc, review_doc_text(doc));
}

namespace {

// The ids of a document's items in order, with each item's digest.
struct ReviewItemIndex {
  std::vector<std::string> ids;
  std::vector<std::uint64_t> digests;
};

ReviewItemIndex index_review_items(const ReviewDoc& doc) {
  ReviewItemIndex index;
  index.ids.reserve(doc.nodes.size());
  index.digests.reserve(doc.nodes.size());
  for (const auto& [id, item] : doc.nodes) {
    index.ids.push_back(id);
    index.digests.push_back(detail::review_item_digest(item));
  }
  return index;
}

using ReviewSpan = std::pair<std::size_t, std::size_t>;

// Writes a changed document and answers what is to be kept of the file written.
std::expected<detail::KeptReviewDoc, StoreError> write_review_change(const ReviewGuard& guard, ReviewDoc&& doc,
                                                                     std::string old_text,
                                                                     std::span<const std::optional<ReviewSpan>> reuse,
                                                                     std::size_t expected_size) {
  // A document of a newer version is refused before it is encoded.
  if (auto refused = newer_review_doc_refusal(doc)) return std::unexpected(std::move(*refused));
  ReviewTextBuild built = build_review_text(doc, std::move(old_text), reuse, expected_size);
  if (auto written = write_review_text(guard, doc, built.text); !written) return std::unexpected(std::move(written.error()));
  return detail::KeptReviewDoc{.doc = std::move(doc),
                               .size = built.text.size(),
                               .content_hash = text_digest(built.text),
                               .trusted_stamp = std::nullopt,
                               .item_spans = std::move(built.spans),
                               .item_ids = {},
                               .item_digests = {}};
}

// A transaction over a file that is missing, or whose JSON is not an object (read as the empty
// document, and left as it is unless changed).
std::expected<bool, StoreError> update_unkept_review_doc(const ReviewGuard& guard, ReviewDocRead read,
                                                         const std::function<bool(ReviewDoc&)>& change, ReviewDoc* after) {
  ReviewDoc working = std::move(read.doc);
  if (!change(working)) return false;
  if (read.on_disk && working == ReviewDoc{}) {
    if (after != nullptr) *after = std::move(working);
    return false;
  }
  auto kept = write_review_change(guard, std::move(working), {}, {}, 0);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (after != nullptr) *after = kept->doc;
  guard.store().kept = std::move(*kept);
  return true;
}

}  // namespace

std::expected<bool, StoreError> update_review_doc(ReviewStore& store, const std::function<bool(ReviewDoc&)>& change,
                                                  ReviewDoc* after) {
  const ReviewGuard guard = review_store_lock(store);
  auto look = look_at_review_file(store);
  if (!look) return std::unexpected(std::move(look.error()));
  if (look->state != ReviewFileState::kept) return update_unkept_review_doc(guard, std::move(look->unkept), change, after);

  // The change edits the kept document itself, which is not copied: until it is known to be
  // again what the file holds (nothing changed, or what changed was written) the store keeps
  // nothing, so that a change that throws or fails leaves no trace but a fresh read.
  detail::KeptReviewDoc held = std::move(*store.kept);
  store.kept.reset();
  if (held.item_ids.size() != held.doc.nodes.size()) {
    // First transaction over what was read: the items as the file holds them, by their digests.
    ReviewItemIndex index = index_review_items(held.doc);
    held.item_ids = std::move(index.ids);
    held.item_digests = std::move(index.digests);
  }
  const ReviewDoc frame_before = review_frame_of(held.doc);
  ReviewDoc& working = held.doc;
  const bool go_on = change(working);

  // Item by item, in id order in both: which items stand as they were in the file. An item
  // whose digest is unchanged is the same value, and its text is copied from the file.
  ReviewItemIndex now = index_review_items(working);
  bool spans = held.item_spans.size() == held.item_ids.size();
  std::vector<std::optional<ReviewSpan>> reuse;
  if (spans) reuse.resize(now.ids.size());
  bool changed = review_frames_differ(working, frame_before) || now.ids.size() != held.item_ids.size();
  for (std::size_t index = 0, old = 0; index < now.ids.size(); ++index) {
    while (old < held.item_ids.size() && held.item_ids[old] < now.ids[index]) ++old;
    const bool same = old < held.item_ids.size() && held.item_ids[old] == now.ids[index] &&
                      held.item_digests[old] == now.digests[index];
    if (!same) {
      changed = true;
    } else if (spans) {
      reuse[index] = held.item_spans[old];
    }
  }
  if (!go_on || !changed) {
    // An abandoned change that changed nothing leaves the document as the file holds it.
    if (!changed) {
      if (go_on && after != nullptr) *after = held.doc;
      store.kept = std::move(held);
    }
    return false;
  }
  std::string text = std::move(look->text);
  if (spans && text.empty()) {
    // The file was known by its stamp: its text, where the unchanged items are copied from, is
    // read now, and used only when it is still the text kept.
    auto bytes = store::detail::read_file(store.path, kReviewFileMaxBytes);
    if (bytes && bytes->size() == held.size && text_digest(*bytes) == held.content_hash) {
      text = std::move(*bytes);
    } else {
      spans = false;
    }
  }
  if (!spans) reuse.clear();
  auto written = write_review_change(guard, std::move(working), std::move(text), reuse, held.size);
  if (!written) return std::unexpected(std::move(written.error()));  // nothing kept: what the file holds now is not known
  written->item_ids = std::move(now.ids);
  written->item_digests = std::move(now.digests);
  if (after != nullptr) *after = written->doc;
  store.kept = std::move(*written);
  return true;
}

}  // namespace corvanel::store::review

namespace corvanel::base {

namespace review_records = store::review;

bool JsonCodec<review_records::ReviewHistoryEntry>::read(JsonNode node, review_records::ReviewHistoryEntry& out, JsonReadContext& cx) {
  if (node.kind() != JsonNode::Kind::object) return cx.expected("an object", node);
  // 0 until read: a value that does not read leaves it, and it reads as 1 then, as 0 does.
  out.attempt = 0;
  if (!detail::read_members(node, out, cx)) return false;
  if (!review_records::review_doc_is_timestamp(out.at)) return cx.fail("`at` is not a timestamp");
  // The attempt is forgiving except for a number no attempt can be: that entry is not trusted.
  // Only an attempt that did not read can have been one.
  if (out.attempt == 0) for (JsonNode::Member member : node.members()) {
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
