#pragma once
// Review records: review.json's store, a proposition's review item with its graded history, the
// sitting a review session carries under the session key "review", and the exam goal as far as
// its listing order needs it.
#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {

// review.json and the lock that every read-modify-write of it holds from the read to the end
// of the write. The whole read-modify-write runs in one blocking task (run_blocking), so the
// lock is never held across a suspension. Nothing is kept in memory: every use reads the file
// again.
struct ReviewStore {
  std::filesystem::path path;
  std::mutex lock;
};

// The stored review document as free-form JSON: an empty object when the file is missing,
// unreadable or not an object. Every read holds `store.lock` (`held`; a writer from its read to
// the end of its write, a reader for the read alone). A file that does not parse is moved aside
// first (and logged), so that the next save starts afresh without destroying the learner's
// review history; the move needs the lock, so that it can never move a document a writer has
// just saved: when `held` does not hold this store's lock, the damaged file is only logged and
// left where it is.
Json read_review_file(const ReviewStore& store, const std::unique_lock<std::mutex>& held);

enum class ReviewGrade : std::uint8_t { good, partial, miss };
// How an item entered the review set.
enum class SeededKind : std::uint8_t { fresh, existing, shaky, confusing };  // "new", ...

std::string_view review_grade_name(ReviewGrade grade);  // "good", "partial", "miss"
std::string_view seeded_kind_name(SeededKind kind);     // "new", "existing", "shaky", "confusing"
// The exact, case-sensitive name; none for any other text.
std::optional<ReviewGrade> parse_review_grade(std::string_view name);

// One graded attempt. JSON keys in order: at, grade, attempt, key.
struct ReviewHistoryEntry {
  std::string at;  // timestamp of the attempt
  ReviewGrade grade = ReviewGrade::good;
  std::uint32_t attempt = 1;  // within its review sitting, from 1
  std::string key;  // identifies the attempt so that recording it again changes nothing; may be empty
};

// The review state of one proposition (a member of review.json's "nodes", named by its id).
// JSON keys in order: strength, lastReviewed, nextDue, seeded, seededAt, history.
struct ReviewItem {
  std::uint8_t strength = 0;  // 0 to 5
  std::optional<std::string> last_reviewed;
  std::string next_due;
  SeededKind seeded = SeededKind::fresh;
  std::optional<std::string> seeded_at;
  std::vector<ReviewHistoryEntry> history;  // oldest first
};

// review.json's "nodes": each node id in ascending byte order, its item with exactly the keys
// above (an absent lastReviewed or seededAt written as null) and its history entries in stored
// order, each with exactly at, grade, attempt and key.
Json review_items_to_json(const std::map<std::string, ReviewItem>& nodes);
Json history_entry_to_json(const ReviewHistoryEntry& entry);

// The entries whose `at` is at or after `since_ms` (milliseconds since 1970), in stored order;
// an entry whose `at` is not a timestamp is left out. The views point into `history`.
std::vector<const ReviewHistoryEntry*> history_since(std::span<const ReviewHistoryEntry> history,
                                                     std::int64_t since_ms);

// One graded outcome of a review sitting. JSON keys in order: nodeId, grade, attempt, callId, at.
struct ReviewEvent {
  std::string node_id;
  std::string call_id;  // the tool call that produced it; empty when not recorded
  std::string at;       // timestamp; empty when not recorded
  std::uint32_t attempt = 0;  // the how-many-th outcome of the node within the sitting
  ReviewGrade grade = ReviewGrade::good;

  bool operator==(const ReviewEvent&) const = default;
};

// The events in list order, each an object with exactly the five keys.
Json review_event_to_json(std::span<const ReviewEvent> events);
// None unless nodeId is text, grade one of the three names and attempt a whole number below
// 2^32; callId and at read as empty unless they are texts.
std::optional<ReviewEvent> read_review_event(const Json& value);

// JSON keys in order: nodeIds, examId (null when none), startedAt, results.
struct ExamSitting {
  std::vector<std::string> node_ids;  // never empty
  std::optional<std::string> exam_id;
  std::string started_at;
  std::vector<ReviewEvent> results;
};

Json exam_sitting_to_json(const ExamSitting& sitting);
// None unless nodeIds is an array holding at least one text that is not blank; the texts are
// trimmed of white space, blank ones and other elements skipped.
// Results that do not read as a ReviewEvent are dropped.
std::optional<ExamSitting> read_exam_sitting(const Json& value);

// The sitting's first result whose nodeId equals `node_id` byte for byte and whose attempt is
// `attempt`; null when there is none.
const ReviewEvent* find_node_attempt(const ExamSitting& sitting, std::string_view node_id, std::uint64_t attempt);

struct ExamGoal {
  std::string id;
  std::string date;        // YYYY-MM-DD
  std::string created_at;  // timestamp
};

}  // namespace corvanel::store
