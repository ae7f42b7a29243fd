/*
 * Validates the session id of a job list request, then builds the answer from the stored jobs and
 * the live-turn registry.
 */
#include "app/activity/job_list.h"

#include "app/list_orders.h"
#include "app/services.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "store/job_store.h"

namespace corvanel::app {

std::expected<std::string, Refusal> job_list_chat_id(const std::optional<std::string>& chat_id) {
  // A missing id becomes an empty view and is refused just like a blank one.
  const std::string_view trimmed = chat_id ? base::trim(*chat_id) : std::string_view();
  if (trimmed.empty() || !base::is_safe_file_id(trimmed)) return std::unexpected(invalid_input("chatId is required"));
  return std::string(trimmed);
}

std::expected<Json, Refusal> list_chat_jobs(const Services& services, const std::string& chat_id,
                                            const StoredJobsVisit& look_first) {
  auto jobs = services.jobs->list_stored_jobs();
  if (!jobs) return std::unexpected(store_failure(kJobsUnlisted, std::move(jobs.error())));
  // Must come before the filtering, which erases other sessions' jobs from this same vector. The
  // rows are built from this one reading, so anything the visitor writes to the store is not in
  // this answer.
  if (look_first) look_first(*jobs);
  std::erase_if(*jobs, [&](const store::JobRecord& job) { return job.chat_id != chat_id; });
  sort_jobs_newest_first(*jobs);
  Json rows = Json::array();
  for (const store::JobRecord& job : *jobs) rows.push_back(store::serialize_job_record(job));
  Json answer = Json::object();
  answer["jobs"] = std::move(rows);
  answer["turnInFlight"] = services.live_turns.is_turn_running(chat_id);
  return answer;
}

}  // namespace corvanel::app
