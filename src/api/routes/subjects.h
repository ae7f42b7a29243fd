#pragma once
// GET /api/subjects: 200 {"disciplines", "books", and "booksError" when no book list can be
// had} (app/sessions/subject_list.h). The subject of one session is set by
// PUT /api/chats/{id}/subject (chat_subject.h).
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler list_subjects_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
