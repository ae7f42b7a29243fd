#pragma once
// The review sitting a review session keeps in its own session record (the key "review"): the
// propositions under review, in the order asked, and the graded outcomes found so far. Kept
// apart from review.json's records because the session record, which nearly every file
// includes, needs only this.
//
// Unknown keys of a sitting and of its results are kept and written back after the known ones.
#include "base/json_record.h"
#include "store/review/lists.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvanel::store::review {

enum class ReviewGrade : std::uint8_t { good, partial, miss };

constexpr std::array<std::pair<ReviewGrade, std::string_view>, 3> json_enum_names(ReviewGrade) {
  return {{{ReviewGrade::good, "good"}, {ReviewGrade::partial, "partial"}, {ReviewGrade::miss, "miss"}}};
}

std::string_view review_grade_name(ReviewGrade grade);  // "good", "partial", "miss"
// The exact, case-sensitive name; none for any other text.
std::optional<ReviewGrade> parse_review_grade(std::string_view name);

// One graded outcome of a sitting. JSON keys in order: nodeId, grade, attempt, callId, at.
// Reads only with nodeId a text (not trimmed), grade one of the three names and attempt a whole
// number below 2^32 (0 stays 0); callId and at read as empty unless they are texts.
struct ReviewEvent {
  std::string node_id;
  std::string call_id;  // the tool call that produced it; empty when not recorded
  std::string at;       // timestamp; empty when not recorded
  std::uint32_t attempt = 0;  // the how-many-th outcome of the node within the sitting
  ReviewGrade grade = ReviewGrade::good;
  KeptKeys extra;

  bool operator==(const ReviewEvent&) const = default;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("nodeId", node_id, Presence::always, Reading::required);
    v("grade", grade, Presence::always, Reading::required);
    v("attempt", attempt, Presence::always, Reading::required);
    v("callId", call_id, Presence::always, Reading::tolerant);
    v("at", at, Presence::always, Reading::tolerant);
    v.extra(extra);
  }
};

// JSON keys in order: nodeIds, examId (null when none), startedAt, results. Reads only when
// nodeIds holds at least one text that is not blank (the ids trimmed, blank ones and other
// elements skipped); examId is the text or none, startedAt the text or empty, and results that
// do not read are left out.
struct ExamSitting {
  TrimmedTextList node_ids;  // never empty
  std::optional<std::string> exam_id;
  std::string started_at;
  DroppingList<ReviewEvent> results;
  KeptKeys extra;

  bool operator==(const ExamSitting&) const = default;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("nodeIds", node_ids, Presence::always, Reading::required);
    v("examId", exam_id, Presence::null_when_absent, Reading::tolerant);
    v("startedAt", started_at, Presence::always, Reading::tolerant);
    v("results", results, Presence::always, Reading::defaulted);
    v.extra(extra);
  }
};

// The sitting as JSON, and back from JSON (none when it does not read by the rules above).
Json exam_sitting_to_json(const ExamSitting& sitting);
std::optional<ExamSitting> read_exam_sitting(const Json& value);

// The sitting's first result whose nodeId equals `node_id` byte for byte and whose attempt is
// `attempt`; null when there is none.
const ReviewEvent* find_node_attempt(const ExamSitting& sitting, std::string_view node_id, std::uint64_t attempt);

}  // namespace corvanel::store::review

namespace corvanel::base {

template <>
struct JsonCodec<store::review::ExamSitting> : RecordWalkWriter<store::review::ExamSitting> {
  static constexpr bool checks_structure = true;
  static bool read(JsonNode node, store::review::ExamSitting& out, JsonReadContext& cx);
};

}  // namespace corvanel::base
