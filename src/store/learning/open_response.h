#pragma once
// An open-response question the tutor posed and that still waits for its grade, as read back
// from a session's transcript.
//
// The question is an "open_response" tool call (its arguments carry `rubric`, `modelAnswer`
// and `nodeId`); the learner's answer is that call's tool result (details `text`, `dontKnow`,
// `dismissed`); the grade is a "grade_response" result whose details name the call in
// `forCallId`.
#include "base/json.h"
#include "store/learning/rubric.h"
#include "store/session/record.h"

#include <optional>
#include <string>
#include <vector>

namespace corvanel::store::learning {

struct OpenResponse {
  std::string for_call_id;                // the open_response call the grade answers, as stored
  std::vector<RubricCriterion> criteria;  // the call's rubric, validated
  std::string model_answer;               // trimmed; empty when absent
  std::optional<std::string> node_id;     // trimmed; none when absent or blank
  Json rubric = Json::array();            // the call's rubric as stored (parsed when stored as text)
  bool not_sure = false;                  // the learner answered "not sure" or left it empty
  bool operator==(const OpenResponse&) const = default;
};

// The newest answered open_response call of a valid turn, when it is neither failed,
// dismissed, already graded nor carrying an invalid rubric; none otherwise.
std::optional<OpenResponse> answered_open_response(const session::SessionRecord& record);

// Removes the private `modelAnswer` from the open_response calls of an assistant message, so
// the learner never receives it before the grade reveals it. Arguments stored as the JSON text
// of an object become that object; anything else that is not an object is left as it is. The
// key order follows the stored maps: the last key takes the removed key's place.
void strip_model_answer(session::StoredMessage& message);
void strip_model_answers(session::SessionRecord& record);

}  // namespace corvanel::store::learning
