#pragma once
// What the researcher and the demo builder take of the job they run: the services, the owning
// chat, the job's cancellation signal, and where their activity lines and model usage go. The
// job runner's sub-agents report into the job's record (`job_reporting`); tests and benchmarks
// pass their own reporting.
//
//   SubagentJob job{progress->services, progress->chat_id, progress->cancel, job_reporting(progress)};
//   JobOutcome outcome = co_await run_research(std::move(job), engine, input, std::move(environment));
#include "agents/jobs/job_services.h"
#include "base/async/cancel.h"
#include "store/session/usage.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace corvanel::agents::subagents {

struct JobReporting {
  // The job's activity line: "starting", one per tool call, "final verification".
  std::function<boost::asio::awaitable<void>(std::string activity)> activity;
  // One model call's usage under its "{provider}:{model}" label.
  std::function<boost::asio::awaitable<void>(std::string model_label, store::session::CallUsage usage)> usage;
};

struct SubagentJob {
  jobs::AgentServicesPtr services;
  std::string chat_id;
  base::CancelSignal cancel;
  JobReporting report;
};

// Reports through the job's record: set_job_activity and record_job_usage on `progress`.
JobReporting job_reporting(const jobs::JobProgressPtr& progress);

}  // namespace corvanel::agents::subagents
