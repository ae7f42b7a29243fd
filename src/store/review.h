#pragma once
// Review records: review.json's store, the sitting a review session carries under the session
// key "review", and the exam goal as far as its listing order needs it.
#include "base/json.h"

#include <filesystem>
#include <mutex>
#include <cstdint>
#include <optional>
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
// unreadable or not an object. A file that does not parse is moved aside first (and logged),
// so that the next save starts afresh without destroying the learner's review history.
Json read_review_file(const ReviewStore& store);

// JSON keys in order: nodeIds, examId (null when none), startedAt, results.
struct ExamSitting {
  std::vector<std::string> node_ids;  // never empty
  std::optional<std::string> exam_id;
  std::string started_at;
  std::vector<Json> results;  // graded outcomes, kept as stored
};

Json exam_sitting_to_json(const ExamSitting& sitting);
// None unless nodeIds is an array holding at least one text (other elements are skipped).
std::optional<ExamSitting> read_exam_sitting(const Json& value);

// The sitting's first result whose "nodeId" equals `node_id` byte for byte and whose "attempt"
// is the whole number `attempt`; null when there is none. The caller reads its "grade".
const Json* find_node_attempt(const ExamSitting& sitting, std::string_view node_id, std::uint64_t attempt);

struct ExamGoal {
  std::string id;
  std::string date;        // YYYY-MM-DD
  std::string created_at;  // timestamp
};

}  // namespace corvanel::store
