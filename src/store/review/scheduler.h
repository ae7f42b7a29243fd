#pragma once
// The review scheduler: when each proposition is next due. Pure operations on the review
// document, called with the review store's lock held (inside update_review_doc). A due time is
// the earliest of an item's nextDue, the exam-preparation time of every exam whose scope covers
// the proposition, and its activity time.
//
// Strength ladder: strength 0 to 5, next review 0, 1, 3, 7, 14 or 30 days after the attempt
// (exact 86,400,000 ms days). Good climbs one step (at most 5), partial stays, miss drops to 1.
#include "store/review/days.h"
#include "store/review/document.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanel::store::review {

// The interval of a strength, in days (a strength above 5 counts as 5).
std::int64_t review_interval_days(std::uint8_t strength);

// Records one graded attempt; false when nothing changed because the attempt was recorded
// before. A repeat is an attempt with a non-empty key that the history holds, or, once the
// history is full (20 entries, so older ones may have aged out), one at or before the oldest
// kept entry: a late write-back of an old sitting must not apply its grades again. Otherwise
// the attempt is appended (the oldest dropped beyond 20) and lastReviewed set; a first attempt
// (attempt below 2) also moves strength and nextDue by the ladder, a second only records.
bool record_review_grade(ReviewItem& item, ReviewGrade grade, std::uint32_t attempt, std::int64_t time_ms,
                         std::string_view key);

// A proposition the seeding may add, supplied by the caller for every proposition of the map.
struct ReviewSeedNode {
  std::string id;
  std::optional<std::string> created_at;  // the proposition's creation timestamp
  bool confusing = false;
  bool shaky = false;
};

// Adds an item for every candidate that has none (existing items are never touched); the first
// seeding also sets initializedAt. Confusing or shaky: strength 0, due now. Known before the
// first seeding: "existing", strength 2, due at one of the next three local midnights, chosen by
// the id alone. Later: "new", strength 1, due a day after its creation (or after now). True
// when the document changed.
bool seed_review_items(ReviewDoc& doc, std::span<const ReviewSeedNode> candidates, std::int64_t now_ms,
                       const ZoneSource& zone);

// The item of a proposition graded before it had one, created with the caller's values: no
// history, nextDue and seededAt `now_ms`. The review write-back seeds strength 0 "existing",
// a missed drill strength 1 "new". An existing item is returned unchanged.
ReviewItem& item_for_grading(ReviewDoc& doc, const std::string& node_id, std::uint8_t strength, SeededKind seeded,
                             std::int64_t now_ms);

// When preparation for the exam wants the item reviewed: weak items (strength below 3) twice,
// strong ones once, spread evenly from the exam's creation to the day before it, and no later
// than the day before after a miss. None once the exam's local day has begun, or when the exam
// adds nothing.
std::optional<std::int64_t> exam_prep_due(const ExamGoal& exam, const ReviewItem& item, std::int64_t now_ms,
                                          const ZoneSource& zone);

// When renewed activity on the proposition (after its last review) wants it reviewed: the
// earlier of now and the activity, while the item is not yet due; none otherwise.
std::optional<std::int64_t> activity_due(const ReviewItem& item, std::optional<std::int64_t> activity_ms,
                                         std::int64_t now_ms);

// The item's nextDue in milliseconds; none when it is not a timestamp.
std::optional<std::int64_t> review_item_due_ms(const ReviewItem& item);

// The item's nextDue as read at `now_ms`: a nextDue later than now plus the item's interval, or
// a lastReviewed after now, was written while the clock was ahead, and reads as due now, so
// that a card graded then (a missed one too) is not locked out until the clock catches up; its
// next grade writes times of the clock as it is. None when nextDue is not a timestamp.
std::optional<std::int64_t> review_item_due_at(const ReviewItem& item, std::int64_t now_ms);

// 64-bit FNV-1a of the text's bytes: what spreads the first seeding over three days.
std::uint64_t fnv1a_64(std::string_view text);

}  // namespace corvanel::store::review
