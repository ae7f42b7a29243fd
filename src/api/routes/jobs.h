#pragma once
// GET /api/jobs?chatId=: the background jobs of one session, newest first, and whether a turn
// of it runs (app/activity/job_list.h). The first job list after a start, and then at most one every
// 30 seconds, first recovers the jobs an earlier run left behind.
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler list_jobs_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
