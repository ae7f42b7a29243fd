/*
 * Carries a background job through its stored record: dispatch creates and starts it, progress
 * writes update it, completion or abort settles it, and a recovery pass picks up what was left
 * over. The job store is the shared state. Completion and abort are decided inside an update
 * callback, and only a change that took effect is followed by a wake note to the chat. The record
 * is written before the task is spawned, cancelled or announced, so whoever acts next finds the
 * new state. The coroutines reach the store through run_blocking; the plain functions call it
 * directly and block their caller.
 */
#include "agents/jobs/job_lifecycle.h"

#include "agents/jobs/job_records.h"
#include "agents/steer/notes.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/log.h"
#include "store/job_store.h"

#include <limits>
#include <utility>

namespace corvanel::agents::jobs {

namespace {

constexpr std::string_view kSubagentsLog = "corvanel_agents::subagents";
constexpr std::string_view kJobsLog = "corvanel_agents::jobs";

// A progress write that did not reach the record: a record that could not be read is told
// from one that could not be written.
void log_job_record_failure(const std::string& id, const store::JobStore::UpdateFailure& failure) {
  if (failure.reading) {
    log::warn(kSubagentsLog, "job record read failed job={} error={}", id, failure.error.text());
  } else {
    log::warn(kSubagentsLog, "job record update failed job={} error={}", id, failure.error.text());
  }
}

// A non-object input, a missing key and a value that is not a string all give the fallback, so a
// failure result can be built from any input.
std::string input_text(const Json& input, std::string_view key, std::string fallback) {
  if (!input.is_object()) return fallback;
  auto found = input.find(key);
  if (found == input.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

// Keeps "not reported" apart from zero: none plus none stays none, none plus 5 is 5. The sum
// saturates, and the test subtracts before it adds so that it cannot overflow itself: with a total
// 3 below the maximum and a count of 5, 5 > 3 holds and the total becomes the maximum.
void add_count(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& count) {
  if (!count) return;
  const std::uint64_t sum = total.value_or(0);
  total = *count > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                    : sum + *count;
}

}  // namespace

// Puts the failure where the kind's text would be: `brief` for research and pdf, `notes` for demo
// and visual, beside empty content fields. Kind "pdf" with failure "timeout" gives the brief "PDF
// failed: timeout" and two empty page lists. A kind outside the four gets only an `error` field
// that starts with its name.
Json failed_job_result(std::string_view kind, const Json& input, std::string_view failure) {
  const std::string text(failure);
  Json result = Json::object();
  if (kind == "research") {
    result["brief"] = "Research failed: " + text;
    result["sources"] = Json::array();
  } else if (kind == "pdf") {
    result["path"] = input_text(input, "path", "");
    result["question"] = input_text(input, "question", "");
    result["brief"] = "PDF failed: " + text;
    result["pagesRead"] = Json::array();
    result["pagesConsulted"] = Json::array();
  } else if (kind == "demo") {
    result["title"] = input_text(input, "title", "demo");
    result["html"] = "";
    result["tested"] = true;
    result["notes"] = "FAILED: " + text;
  } else if (kind == "visual") {
    result["svg"] = "";
    result["notes"] = "FAILED: " + text;
  } else {
    result["error"] = std::string(kind) + " failed: " + text;
  }
  return result;
}

// A total appears only if at least one step reported that count. Two steps with 100 and 40 input
// tokens, the second also with 30 cache-read tokens, give inputTokens 140 and cacheReadTokens 30,
// and no key for the rest.
Json job_usage_summary(const JobUsage& usage) {
  Json summary = Json::object();
  if (usage.model) summary["model"] = *usage.model;
  std::optional<std::uint64_t> input, output, cache_read, cache_write, reasoning;
  for (const auto& step : usage.steps) {
    add_count(input, step.input_tokens);
    add_count(output, step.output_tokens);
    add_count(cache_read, step.cache_read_tokens);
    add_count(cache_write, step.cache_write_tokens);
    add_count(reasoning, step.reasoning_tokens);
  }
  Json totals = Json::object();
  if (input) totals["inputTokens"] = *input;
  if (output) totals["outputTokens"] = *output;
  if (cache_read) totals["cacheReadTokens"] = *cache_read;
  if (cache_write) totals["cacheWriteTokens"] = *cache_write;
  if (reasoning) totals["reasoningTokens"] = *reasoning;
  summary["totals"] = std::move(totals);
  Json steps = Json::array();
  try {
    for (const auto& step : usage.steps) steps.push_back(base::to_json_value(step));
  } catch (const std::exception&) {
    // One step that cannot be converted empties the whole list, so a partial list never looks
    // complete; `stepCount` and the totals still cover every step.
    steps = Json::array();
  }
  summary["steps"] = std::move(steps);
  summary["stepCount"] = usage.steps.size();
  if (!usage.steps.empty()) {
    try {
      summary["lastStep"] = base::to_json_value(usage.steps.back());
    } catch (const std::exception&) {
      // Null says that a last step exists but could not be converted; without any step the key is
      // absent.
      summary["lastStep"] = nullptr;
    }
  }
  return summary;
}

boost::asio::awaitable<void> set_job_activity(JobProgress& progress, std::string activity) {
  auto jobs = progress.services->jobs;
  // The lambda owns the id and the text and does not touch `progress` from the thread it runs on.
  // It is mutable because the text is moved out of it. A failed write is logged and the job goes
  // on.
  auto save = [jobs, id = progress.job_id, activity = std::move(activity)]() mutable {
    const std::string now = base::now_iso_timestamp();
    auto updated = jobs->update_job_by_step(id, [&](store::JobRecord& job) {
      return store::set_job_activity(job, std::move(activity), now);
    });
    if (!updated) log_job_record_failure(id, updated.error());
  };
  co_await base::run_blocking(std::move(save));
}

boost::asio::awaitable<void> record_job_usage(JobProgress& progress, std::string model_label,
                                              store::session::CallUsage usage) {
  Json summary;
  {
    // The lock covers the append and the summary together, so the summary matches the steps at
    // that moment. It ends before the co_await: a mutex must be unlocked by the thread that locked
    // it, and a coroutine may resume on another.
    std::lock_guard lock(progress.usage.mutex);
    progress.usage.value.steps.push_back(std::move(usage));
    progress.usage.value.model = std::move(model_label);
    summary = job_usage_summary(progress.usage.value);
  }
  auto jobs = progress.services->jobs;
  // Each write carries the summary of all steps so far, not just the new one, so a write that
  // failed is made good by the next that succeeds.
  auto save = [jobs, id = progress.job_id, summary = std::move(summary)]() mutable {
    const std::string now = base::now_iso_timestamp();
    auto updated = jobs->update_job_by_step(id, [&](store::JobRecord& job) {
      return store::set_job_usage(job, std::move(summary), now);
    });
    if (!updated) log_job_record_failure(id, updated.error());
  };
  co_await base::run_blocking(std::move(save));
}

// True only when this call settled the job and the record was saved. A failed outcome without a
// `failure` gets the general failure text and code; a `failure` beside a successful outcome is
// ignored.
bool complete_job(const AgentServices& services, const std::string& job_id, const std::string& chat_id,
                  JobOutcome outcome, std::optional<JobFailure> failure) {
  const std::string now = base::now_iso_timestamp();
  bool completed = false;
  // `completed` is kept outside the callback because the update hands back the record, which does
  // not tell whether this call changed it.
  auto updated = services.jobs->update_job(job_id, [&](store::JobRecord& job) {
    if (outcome.failed) {
      JobFailure why = failure.value_or(JobFailure{std::string(kJobFailedText), std::string(kJobFailedCode)});
      completed = store::mark_job_failed(job, outcome.result, std::move(why.error), std::move(why.code), now);
    } else {
      completed = store::mark_job_done(job, outcome.result, now);
    }
    return completed;
  });
  if (!updated) {
    log::warn(kSubagentsLog, "job completion save failed job={} error={}", job_id, updated.error().text());
    return false;
  }
  // No record, or a job already settled, ends here without a note, so a job that was aborted first
  // is not announced a second time as finished.
  if (!*updated || !completed) return false;
  if (services.wake) services.wake(chat_id, steer::job_result_note(**updated, now));
  return true;
}

std::expected<AbortAnswer, store::StoreError> abort_job(const AgentServices& services, const std::string& job_id) {
  const std::string now = base::now_iso_timestamp();
  bool aborted = false;
  // Three outcomes are told apart below: no record means not_found, a record that refused the mark
  // means not_running, and a changed one goes on to cancellation. A store failure returns before
  // that, so the task is not cancelled while its record still says running.
  auto updated = services.jobs->update_job(job_id, [&](store::JobRecord& job) {
    aborted = store::mark_job_aborted(job, now);
    return aborted;
  });
  if (!updated) {
    log::warn(kSubagentsLog, "abort save failed job={} error={}", job_id, updated.error().text());
    return std::unexpected(std::move(updated.error()));
  }
  if (!*updated) return AbortAnswer::not_found;
  if (!aborted) return AbortAnswer::not_running;
  // The abort is on disk: the task may stop now, and whatever it still hands to complete_job
  // finds the job no longer running. A task of another process just finds the record aborted.
  if (services.runner) (void)services.runner->cancel_running_job(job_id);
  if (services.wake) services.wake((*updated)->chat_id, steer::job_aborted_note(**updated, now));
  return AbortAnswer::aborted;
}

// Marks a job's result as delivered once its note has reached the chat. Notes without a text
// `jobId` in their details do not belong to a job and are passed over.
void ack_job_delivery(const store::JobStore& jobs, std::string_view chat_id, const WakeCargo& note) {
  (void)chat_id;
  if (!note.details || !note.details->is_object()) return;
  auto job_id = note.details->find("jobId");
  if (job_id == note.details->end() || !job_id->is_string()) return;
  const std::string id = job_id->get<std::string>();
  auto loaded = jobs.load_job(id);
  if (!loaded) {
    log::warn(kJobsLog, "delivery ack load failed job={} error={}", id, loaded.error().text());
    return;
  }
  // A record that no longer exists is not a failure and is skipped without a warning.
  if (!*loaded) return;
  const std::string now = base::now_iso_timestamp();
  auto updated = jobs.update_job(id, [&](store::JobRecord& job) { return store::mark_job_delivered(job, now); });
  if (!updated) log::warn(kJobsLog, "delivery ack save failed job={} error={}", id, updated.error().text());
}

boost::asio::awaitable<std::expected<std::string, std::string>> dispatch_job(AgentServicesPtr services,
                                                                             std::string kind, std::string chat_id,
                                                                             std::string tool_call_id, Json input) {
  struct Created {
    std::string id;
    bool fresh = false;
  };
  // Copies its captures instead of moving them, because `input` is needed again for the task after
  // the record is saved.
  auto create = [services, kind, chat_id, tool_call_id, input]() -> std::expected<Created, std::string> {
    // A replayed call answers the job it started before, whatever became of it. A lookup that
    // fails is no reason to refuse the dispatch.
    auto found = services->jobs->find_job_for_call(chat_id, tool_call_id);
    if (found && *found) return Created{(*found)->id, false};
    const std::string now = base::now_iso_timestamp();
    store::JobRecord record = new_job_record(base::new_id("job"), kind, chat_id, tool_call_id, now);
    record.input = input;
    record.activity = "queued";
    // The save comes before the spawn: if it fails, no task is started and the model gets the
    // reason.
    auto saved = services->jobs->save_job(record);
    if (!saved) {
      log::warn(kSubagentsLog, "job dispatch save failed job={} error={}", record.id, saved.error().text());
      return std::unexpected(saved.error().reason());
    }
    return Created{record.id, true};
  };
  auto created = co_await base::run_blocking(std::move(create));
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Only a newly created record starts a task; a replayed call just gets the known id back.
  // Without an executor the record stays as saved and its id is still answered.
  if (created->fresh) {
    auto executor = services->executor;
    if (executor) base::spawn(executor, run_job(services, created->id, std::move(input)), "job task");
  }
  co_return created->id;
}

namespace {

class ServicesDispatcher final : public JobDispatcher {
 public:
  explicit ServicesDispatcher(AgentServicesPtr services) : services_(std::move(services)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> dispatch(std::string kind, std::string chat_id,
                                                                           std::string tool_call_id,
                                                                           Json input) const override {
    // Returns the awaitable without awaiting it. The services pointer is copied into the call, so
    // the pending work does not depend on this dispatcher staying alive.
    return dispatch_job(services_, std::move(kind), std::move(chat_id), std::move(tool_call_id), std::move(input));
  }

 private:
  AgentServicesPtr services_;
};

}  // namespace

JobDispatcherPtr new_job_dispatcher(AgentServicesPtr services) {
  return std::make_shared<ServicesDispatcher>(std::move(services));
}

void spawn_job_task(AgentServicesPtr services, std::string job_id) {
  if (!services || !services->executor) return;
  // Copied out first because `services` is moved in the next call, and the order in which
  // arguments are evaluated is not fixed.
  auto executor = services->executor;
  base::spawn(executor, run_job(std::move(services), std::move(job_id), std::nullopt), "job task");
}

// Handles two leftovers: a note still pending is queued again, and a running job without a result
// or a task is spawned again. Of three records, one with a task here, one done with its note
// pending and one orphaned in an existing idle chat, the first is skipped, the second queues a
// note and the third is spawned, so the answer is 1.
std::size_t recover_orphaned_jobs(JobRegistry& registry, const std::vector<store::JobRecord>& stored,
                                  const JobRunner& runner, const RecoveryHost& host,
                                  const std::function<void(const std::string&)>& spawn) {
  std::size_t spawned = 0;
  for (const store::JobRecord& job : stored) {
    if (runner.is_running(job.id)) continue;  // its task runs in this process
    // Checked before the status, so a settled job still gets its note out; the delivery kind picks
    // the abort or the result wording.
    if (job.delivery && job.delivery->status == store::DeliveryStatus::pending) {
      const std::string now = base::now_iso_timestamp();
      registry.enqueue_job_wake(job.chat_id, job.delivery->kind == store::DeliveryKind::abort
                                                 ? steer::job_aborted_note(job, now)
                                                 : steer::job_result_note(job, now));
      continue;
    }
    if (job.status != store::JobStatus::running || job.result) continue;
    // Only a chat known to exist gets its job again; one that cannot be checked now is tried
    // by a later pass.
    if (!host.chat_exists || host.chat_exists(job.chat_id) != ChatPresence::present) continue;
    // A missing `turn_in_flight` counts as no turn running, whereas a missing `chat_exists` above
    // keeps the job from being spawned.
    if (host.turn_in_flight && host.turn_in_flight(job.chat_id)) continue;
    log::info(kJobsLog, "crash recovery: re-spawning orphaned job job={}", job.id);
    if (spawn) spawn(job.id);
    ++spawned;
  }
  return spawned;
}

}  // namespace corvanel::agents::jobs
