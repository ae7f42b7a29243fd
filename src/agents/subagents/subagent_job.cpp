#include "agents/subagents/subagent_job.h"

#include <utility>

namespace corvanel::agents::subagents {

JobReporting job_reporting(const jobs::JobProgressPtr& progress) {
  JobReporting reporting;
  reporting.activity = [progress](std::string activity) -> boost::asio::awaitable<void> {
    co_await jobs::set_job_activity(*progress, std::move(activity));
  };
  reporting.usage = [progress](std::string model_label, store::session::CallUsage usage) -> boost::asio::awaitable<void> {
    co_await jobs::record_job_usage(*progress, std::move(model_label), std::move(usage));
  };
  return reporting;
}

}  // namespace corvanel::agents::subagents
