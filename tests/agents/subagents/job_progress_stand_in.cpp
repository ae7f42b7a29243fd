// Stands in for the job runner's progress operations (declared in agents/jobs/job_services.h),
// which the job runner's own change set defines: the activity line and the usage summary are
// saved the way the runner saves them, through the job store's update on the blocking pool,
// so that these tests read them where the product leaves them. Remove this file once the
// product defines them.
#include "agents/jobs/job_services.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "store/job_store.h"

namespace corvanel::agents::jobs {

boost::asio::awaitable<void> set_job_activity(JobProgress& progress, std::string activity) {
  auto save = [jobs = progress.services->jobs, id = progress.job_id, activity = std::move(activity)] {
    (void)jobs->update_job(id, [&](store::JobRecord& job) {
      return store::set_job_activity(job, activity, base::now_iso_timestamp());
    });
  };
  co_await base::run_blocking(std::move(save));
}

boost::asio::awaitable<void> record_job_usage(JobProgress& progress, std::string model_label,
                                              store::session::CallUsage usage) {
  {
    std::lock_guard lock(progress.usage.mutex);
    progress.usage.value.steps.push_back(std::move(usage));
    progress.usage.value.model = std::move(model_label);
  }
  co_return;
}

}  // namespace corvanel::agents::jobs
