#pragma once
// The learner's exam goals in review.json: a name, a local calendar date (today or later) and
// a scope of disciplines and sessions. Each change is one review-store transaction and
// publishes review-changed. Blocking: run on the blocking pool.
//
//   auto exam = create_exam_goal(services, body, now_ms);   // the stored goal as JSON
//   auto gone = delete_exam_goal(services, id);             // not_found "unknown exam"
#include "app/refusal.h"
#include "base/json.h"
#include "store/review/document.h"

#include <cstdint>
#include <expected>
#include <string_view>

namespace corvanel::app {

struct Services;

// The goal the request `{name, date, scope: {disciplines?, chatIds?}}` describes, checked in
// this order: bad_name; bad_date (not a date, or before the local today); the scope's shape;
// unknown_discipline; empty_scope. All invalid_input.
[[nodiscard]] std::expected<store::review::ExamGoal, Refusal> read_exam_goal_request(
    const Json& body, std::int64_t now_ms, const store::review::ZoneSource& zone);

// Checks the request, appends the goal to review.json and answers it as stored.
[[nodiscard]] std::expected<Json, Refusal> create_exam_goal(const Services& services, const Json& body,
                                                            std::int64_t now_ms);

// Removes every goal with this id (byte for byte); not_found "unknown exam" when none has it.
[[nodiscard]] std::expected<void, Refusal> delete_exam_goal(const Services& services, std::string_view id);

}  // namespace corvanel::app
