#pragma once
// An open-response question the tutor posed and that still waits for its grade, as read back
// from a session's transcript.
#include <string>
#include <vector>

namespace corvanel::store::learning {

struct RubricLevel {
  std::string label;
  std::string descriptor;
  bool operator==(const RubricLevel&) const = default;
};

// One criterion with its levels, best first.
struct RubricCriterion {
  std::string name;
  std::vector<RubricLevel> levels;
  bool operator==(const RubricCriterion&) const = default;
};

struct OpenResponse {
  std::string for_call_id;                // the open_response call the grade answers
  std::vector<RubricCriterion> rubric;
  std::string model_answer;
  std::string node_id;
  bool not_sure = false;                  // the learner answered "not sure" or left it empty
  bool operator==(const OpenResponse&) const = default;
};

}  // namespace corvanel::store::learning
