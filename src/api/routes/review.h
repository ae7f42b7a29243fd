#pragma once
// The review panel and the spaced review: GET /api/review (due counts, exam goals, today's open
// sitting; seeds new propositions first), POST /api/review/session (resumes today's sitting or
// starts a new review session and its first turn: {"chatId", "items"}), POST /api/review/exams
// (a new exam goal) and DELETE /api/review/exams/{id} (204).
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler get_review_route(const std::shared_ptr<AppState>& state);
net::Handler start_review_session_route(const std::shared_ptr<AppState>& state);
net::Handler create_exam_route(const std::shared_ptr<AppState>& state);
net::Handler delete_exam_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
