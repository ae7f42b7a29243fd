/*
 * Turns review records into JSON and back, and finds entries in them. The writers emit every key,
 * with null for an absent optional text. The readers are strict only where a record would be
 * useless: an event without a node id, a known grade or a fitting attempt number is dropped, while
 * a missing time or call id becomes an empty text. Exam sittings pass their results through the
 * same event writer and reader, so one unreadable result is lost without losing the sitting.
 */
#include "store/review.h"

#include "base/ids.h"
#include "base/unicode.h"
#include "store/jsonio.h"

#include <array>
#include <limits>

namespace corvanel::store {
namespace {

// The order must match the enum's numeric values, because names are found by casting the enum to
// an index and parse_review_grade casts the index back. Reordering one side alone would change the
// meaning of grades already stored.
constexpr std::array<std::string_view, 3> kGradeNames = {"good", "partial", "miss"};
constexpr std::array<std::string_view, 4> kSeededNames = {"new", "existing", "shaky", "confusing"};

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A member of another type counts the same as a missing one, so callers cannot tell either from a
// stored empty text.
std::string text_member_or_empty(const Json& object, std::string_view key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

// at() checks the bound, so a value outside the table throws instead of reading past its end.
std::string_view review_grade_name(ReviewGrade grade) { return kGradeNames.at(static_cast<std::size_t>(grade)); }
std::string_view seeded_kind_name(SeededKind kind) { return kSeededNames.at(static_cast<std::size_t>(kind)); }

std::optional<ReviewGrade> parse_review_grade(std::string_view name) {
  for (std::size_t i = 0; i < kGradeNames.size(); ++i) {
    if (kGradeNames[i] == name) return static_cast<ReviewGrade>(i);
  }
  return std::nullopt;
}

Json history_entry_to_json(const ReviewHistoryEntry& entry) {
  Json out = Json::object();
  out["at"] = entry.at;
  out["grade"] = review_grade_name(entry.grade);
  out["attempt"] = entry.attempt;
  out["key"] = entry.key;
  return out;
}

Json review_items_to_json(const std::map<std::string, ReviewItem>& nodes) {
  Json out = Json::object();
  for (const auto& [id, item] : nodes) {
    Json history = Json::array();
    for (const ReviewHistoryEntry& entry : item.history) history.push_back(history_entry_to_json(entry));
    Json value = Json::object();
    value["strength"] = item.strength;
    value["lastReviewed"] = text_or_null(item.last_reviewed);
    value["nextDue"] = item.next_due;
    value["seeded"] = seeded_kind_name(item.seeded);
    value["seededAt"] = text_or_null(item.seeded_at);
    value["history"] = std::move(history);
    out[id] = std::move(value);
  }
  return out;
}

// Gives an array whatever the number of events: one event is still wrapped, and none gives an
// empty array.
Json review_event_to_json(std::span<const ReviewEvent> events) {
  Json out = Json::array();
  for (const ReviewEvent& event : events) {
    Json value = Json::object();
    value["nodeId"] = event.node_id;
    value["grade"] = review_grade_name(event.grade);
    value["attempt"] = event.attempt;
    value["callId"] = event.call_id;
    value["at"] = event.at;
    out.push_back(std::move(value));
  }
  return out;
}

std::optional<ReviewEvent> read_review_event(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto node_id = value.find("nodeId");
  if (node_id == value.end() || !node_id->is_string()) return std::nullopt;
  const auto grade_name = value.find("grade");
  if (grade_name == value.end() || !grade_name->is_string()) return std::nullopt;
  const auto grade = parse_review_grade(grade_name->get_ref<const std::string&>());
  if (!grade) return std::nullopt;
  const auto attempt = value.find("attempt");
  if (attempt == value.end() || !attempt->is_number_integer()) return std::nullopt;
  // The number may be held as signed or unsigned 64-bit, so each form is checked in its own type
  // before the narrowing cast below. 4294967295 passes, while 4294967296 and -1 are refused; 2.0
  // was already refused as not an integer.
  if (attempt->is_number_unsigned() ? attempt->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                                    : (attempt->get<std::int64_t>() < 0 ||
                                       attempt->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()))
    return std::nullopt;
  return ReviewEvent{.node_id = node_id->get<std::string>(),
                     .call_id = text_member_or_empty(value, "callId"),
                     .at = text_member_or_empty(value, "at"),
                     .attempt = static_cast<std::uint32_t>(attempt->get<std::int64_t>()),
                     .grade = *grade};
}

// The read meant for a locked caller is used only when `held` owns this very store's mutex; a
// released lock or one on another mutex leads to the lenient read. No document, or one that is not
// an object, becomes an empty object, so callers can look up keys directly.
Json read_review_file(const ReviewStore& store, const std::unique_lock<std::mutex>& held) {
  const bool locked = held.owns_lock() && held.mutex() == &store.lock;
  auto document = locked ? read_json_value_setting_aside_while_locked(store.path) : read_json_lenient<Json>(store.path);
  if (!document || !document->is_object()) return Json::object();
  return std::move(*document);
}

// The pointers refer into the caller's history and keep its order, so that history must outlive
// them unchanged. The bound is inclusive, and entries whose time cannot be parsed are left out.
std::vector<const ReviewHistoryEntry*> history_since(std::span<const ReviewHistoryEntry> history,
                                                     std::int64_t since_ms) {
  std::vector<const ReviewHistoryEntry*> kept;
  for (const ReviewHistoryEntry& entry : history) {
    const auto at = base::parse_iso_timestamp_ms(entry.at);
    if (at && *at >= since_ms) kept.push_back(&entry);
  }
  return kept;
}

Json exam_sitting_to_json(const ExamSitting& sitting) {
  Json out = Json::object();
  out["nodeIds"] = sitting.node_ids;
  out["examId"] = text_or_null(sitting.exam_id);
  out["startedAt"] = sitting.started_at;
  out["results"] = review_event_to_json(sitting.results);
  return out;
}

// Only the node ids are required; the other members fall back to none, empty text or an empty
// list. Ids that are not texts are skipped one by one, and the sitting is refused only if no id
// remains.
std::optional<ExamSitting> read_exam_sitting(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto node_ids = value.find("nodeIds");
  if (node_ids == value.end() || !node_ids->is_array()) return std::nullopt;
  ExamSitting sitting;
  // Ids are trimmed and blank ones left out: a sitting of blank ids names no proposition.
  for (const Json& id : *node_ids) {
    if (!id.is_string()) continue;
    const std::string_view trimmed = base::trim(id.get_ref<const std::string&>());
    if (!trimmed.empty()) sitting.node_ids.emplace_back(trimmed);
  }
  if (sitting.node_ids.empty()) return std::nullopt;
  const auto exam_id = value.find("examId");
  // The null that exam_sitting_to_json writes for an absent id is not a string, so it reads back
  // as absent.
  if (exam_id != value.end() && exam_id->is_string()) sitting.exam_id = exam_id->get<std::string>();
  sitting.started_at = text_member_or_empty(value, "startedAt");
  const auto results = value.find("results");
  if (results != value.end() && results->is_array()) {
    for (const Json& r : *results) {
      if (auto event = read_review_event(r)) sitting.results.push_back(std::move(*event));
    }
  }
  return sitting;
}

// Returns the first match in stored order, pointing into the sitting's results, so adding or
// removing results can invalidate it. An attempt beyond the 32-bit range simply matches nothing.
const ReviewEvent* find_node_attempt(const ExamSitting& sitting, std::string_view node_id, std::uint64_t attempt) {
  for (const ReviewEvent& result : sitting.results) {
    if (result.node_id == node_id && result.attempt == attempt) return &result;
  }
  return nullptr;
}

}  // namespace corvanel::store
