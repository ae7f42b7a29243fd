#include "agents/jobs/job_lifecycle.h"

#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/log.h"
#include "store/job_store.h"

#include <limits>
#include <utility>

namespace corvanel::agents::jobs {
namespace {

constexpr std::string_view kLifecycleLog = "corvanel_agents::subagents";

std::string lifecycle_input_string(const Json& input, std::string_view key, std::string fallback) {
  if (!input.is_object()) return fallback;
  const auto found = input.find(key);
  if (found == input.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

void lifecycle_add_saturating(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& count) {
  if (!count) return;
  const std::uint64_t sum = total.value_or(0);
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  total = *count > most - sum ? most : sum + *count;
}

// One change of the job's record on the blocking pool; a failed save is logged, never raised.
boost::asio::awaitable<void> lifecycle_change_job(const JobProgress& progress, std::function<bool(store::JobRecord&)> change) {
  auto save = [jobs = progress.services->jobs, id = progress.job_id, change = std::move(change)] {
    auto updated = jobs->update_job(id, change);
    if (!updated) log::warn(kLifecycleLog, "job record update failed job={} error={}", id, updated.error().text());
  };
  co_await base::run_blocking(std::move(save));
}

}  // namespace

Json failed_job_result(std::string_view kind, const Json& input, std::string_view failure) {
  const std::string text(failure);
  Json result = Json::object();
  if (kind == "research") {
    result["brief"] = "Research failed: " + text;
    result["sources"] = Json::array();
  } else if (kind == "pdf") {
    result["path"] = lifecycle_input_string(input, "path", "");
    result["question"] = lifecycle_input_string(input, "question", "");
    result["brief"] = "PDF failed: " + text;
    result["pagesRead"] = Json::array();
    result["pagesConsulted"] = Json::array();
  } else if (kind == "demo") {
    result["title"] = lifecycle_input_string(input, "title", "demo");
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

Json job_usage_summary(const JobUsage& usage) {
  Json summary = Json::object();
  if (usage.model) summary["model"] = *usage.model;
  std::optional<std::uint64_t> input, output, cache_read, cache_write, reasoning;
  for (const auto& step : usage.steps) {
    lifecycle_add_saturating(input, step.input_tokens);
    lifecycle_add_saturating(output, step.output_tokens);
    lifecycle_add_saturating(cache_read, step.cache_read_tokens);
    lifecycle_add_saturating(cache_write, step.cache_write_tokens);
    lifecycle_add_saturating(reasoning, step.reasoning_tokens);
  }
  Json totals = Json::object();
  if (input) totals["inputTokens"] = *input;
  if (output) totals["outputTokens"] = *output;
  if (cache_read) totals["cacheReadTokens"] = *cache_read;
  if (cache_write) totals["cacheWriteTokens"] = *cache_write;
  if (reasoning) totals["reasoningTokens"] = *reasoning;
  summary["totals"] = std::move(totals);
  Json steps = Json::array();
  for (const auto& step : usage.steps) steps.push_back(base::to_json_value(step));
  summary["steps"] = std::move(steps);
  summary["stepCount"] = usage.steps.size();
  if (!usage.steps.empty()) summary["lastStep"] = base::to_json_value(usage.steps.back());
  return summary;
}

boost::asio::awaitable<void> set_job_activity(JobProgress& progress, std::string activity) {
  const std::string now = base::now_iso_timestamp();
  co_await lifecycle_change_job(progress, [activity = std::move(activity), now](store::JobRecord& job) mutable {
    return store::set_job_activity(job, std::move(activity), now);
  });
}

boost::asio::awaitable<void> record_job_usage(JobProgress& progress, std::string model_label,
                                              store::session::CallUsage usage) {
  Json summary;
  {
    std::lock_guard lock(progress.usage.mutex);
    progress.usage.value.steps.push_back(std::move(usage));
    progress.usage.value.model = std::move(model_label);
    summary = job_usage_summary(progress.usage.value);
  }
  const std::string now = base::now_iso_timestamp();
  co_await lifecycle_change_job(progress, [summary = std::move(summary), now](store::JobRecord& job) mutable {
    return store::set_job_usage(job, std::move(summary), now);
  });
}

}  // namespace corvanel::agents::jobs
