#pragma once
// A background job's life, from its dispatch by a turn's tool call to the delivery of its note
// to the chat: the record's creation and the job's task (`dispatch_job`, `run_job`), its
// outcome (`complete_job`), the learner's abort (`abort_job`), the acknowledgement of its
// delivered note (`ack_job_delivery`) and the re-spawn of jobs a stopped process left behind
// (`recover_orphaned_jobs`).
//
//   auto dispatcher = new_job_dispatcher(services);   // one per turn, over the state's services
//   auto id = co_await dispatcher->dispatch("research", chat_id, call_id, arguments);
//
// Every change of a record is one `update_job` of the job store (load, change, save under the
// job's lock), and the changes refuse what the job's status no longer allows: a late activity
// line cannot revive an aborted job, a completion cannot overwrite an abort. Functions marked
// "blocking" read and write files: run them on the blocking pool.
#include "agents/jobs/dispatch_job.h"
#include "agents/jobs/job_registry.h"
#include "agents/jobs/job_services.h"
#include "base/json.h"
#include "store/store_error.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {
class JobStore;
struct JobRecord;
}

namespace corvanel::agents::jobs {

// The result a failed job stores, in the shape of its kind's success result with the failure
// text where the kind's prose would be:
//   research {brief: "Research failed: <text>", sources: []}
//   pdf      {path, question (the input's strings, else ""), brief: "PDF failed: <text>",
//             pagesRead: [], pagesConsulted: []}
//   demo     {title (the input's string, else "demo"), html: "", tested: true, notes: "FAILED: <text>"}
//   visual   {svg: "", notes: "FAILED: <text>"}
//   other    {error: "<kind> failed: <text>"}
Json failed_job_result(std::string_view kind, const Json& input, std::string_view failure);

// The stored usage summary: {model?, totals {inputTokens?, outputTokens?, cacheReadTokens?,
// cacheWriteTokens?, reasoningTokens?} (saturating sums over the steps that carry each),
// steps [...], stepCount, lastStep?}.
Json job_usage_summary(const JobUsage& usage);

// Why a job failed before its sub-agent ran: the error text and code stored with it. Without
// one a failure stores "the job failed; its result explains what happened" / "job_failed".
struct JobFailure {
  std::string error;
  std::string code;
};

inline constexpr std::string_view kJobFailedText = "the job failed; its result explains what happened";
inline constexpr std::string_view kJobFailedCode = "job_failed";

// Blocking. Stores the outcome of a job still running ("done"/"finished", or "error"/"failed"
// with the failure's text and code) with a pending result delivery, then hands the result note
// to the chat. A job no longer running (aborted meanwhile), a missing record or a failed save
// stores and queues nothing (a failed save is logged; recovery re-spawns the job later).
// True when the outcome was stored.
bool complete_job(const AgentServices& services, const std::string& job_id, const std::string& chat_id,
                  JobOutcome outcome, std::optional<JobFailure> failure = std::nullopt);

enum class AbortAnswer { not_found, not_running, aborted };

// Blocking. Saves the abort first ("error", "aborted by learner" / "aborted_by_learner", a
// pending abort delivery); only once it is written does it cancel the job's task and queue the
// abort note, so a failed save (the error) cancels nothing and reports nothing as done.
std::expected<AbortAnswer, store::StoreError> abort_job(const AgentServices& services, const std::string& job_id);

// Blocking. Marks the delivery of the note's job (details.jobId, a string) delivered; failures
// are logged. The chat id is not used.
void ack_job_delivery(const store::JobStore& jobs, std::string_view chat_id, const WakeCargo& note);

// The job of this chat and tool call when one is stored (a replayed call starts nothing new);
// else a new record ("job_" id, activity "queued", the arguments as input) and its task, started
// detached. The error is the store's text when the new record cannot be saved.
boost::asio::awaitable<std::expected<std::string, std::string>> dispatch_job(AgentServicesPtr services,
                                                                             std::string kind, std::string chat_id,
                                                                             std::string tool_call_id, Json input);
// The turns' dispatcher over the services.
JobDispatcherPtr new_job_dispatcher(AgentServicesPtr services);

// Carries a stored job to its outcome: checks the record (a job no longer running is left
// alone), registers its cancellation signal, opens the engine of the kind's role and runs the
// kind's sub-agent, then completes the job unless the learner aborted it meanwhile. A sub-agent
// that throws completes the job as failed: no job is left "running" by a crash of its task.
// `input` overrides the record's (dispatch hands over the call's arguments).
boost::asio::awaitable<void> run_job(AgentServicesPtr services, std::string job_id, std::optional<Json> input);
// Starts run_job for a stored job as a detached task, with the record's input.
void spawn_job_task(AgentServicesPtr services, std::string job_id);

// What recovery asks of the application about a chat.
struct RecoveryHost {
  std::function<ChatPresence(std::string_view chat_id)> chat_exists;
  std::function<bool(std::string_view chat_id)> turn_in_flight;
};

// Walks the stored jobs (the caller's reading of the jobs folder, which the job list then also
// uses): a job whose task runs here is skipped; a pending delivery has its note (abort or
// result) queued again; a job still "running" without a result, whose chat exists and has no
// turn in flight, is handed to `spawn`. Nothing is saved. The number of jobs re-spawned.
std::size_t recover_orphaned_jobs(JobRegistry& registry, const std::vector<store::JobRecord>& stored,
                                  const JobRunner& runner, const RecoveryHost& host,
                                  const std::function<void(const std::string&)>& spawn);

}  // namespace corvanel::agents::jobs
