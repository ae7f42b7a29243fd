#pragma once
// Review records: the sitting a review session carries under the session key "review", and
// the exam goal as far as its listing order needs it.
#include "base/json.h"

#include <optional>
#include <string>
#include <vector>

namespace corvanel::store {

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

struct ExamGoal {
  std::string id;
  std::string date;        // YYYY-MM-DD
  std::string created_at;  // timestamp
};

}  // namespace corvanel::store
