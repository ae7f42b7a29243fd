#pragma once
// The background jobs of one session, for the session view's job list (GET /api/jobs).
#include "app/refusal.h"
#include "base/json.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::store {
struct JobRecord;
}

namespace corvanel::app {

struct Services;

// The session id a job list names: the "chatId" trimmed of white space, when it is a safe
// file id; else invalid_input "chatId is required". Whether the session exists is not asked.
std::expected<std::string, Refusal> job_list_chat_id(const std::optional<std::string>& chat_id);

// {"jobs": [the session's stored job records, newest update first], "turnInFlight": whether a
// turn of the session runs}. An unreadable job file is left out; a jobs folder that cannot be
// listed refuses as "your input could not be saved". Blocking: it reads every job file once,
// and `look_first` (the recovery pass) sees all of them before the session's are kept.
using StoredJobsVisit = std::function<void(const std::vector<store::JobRecord>&)>;
std::expected<Json, Refusal> list_chat_jobs(const Services& services, const std::string& chat_id,
                                            const StoredJobsVisit& look_first = {});

}  // namespace corvanel::app
