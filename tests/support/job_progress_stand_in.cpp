// Stand-in for the job progress operations, until the job runner's own are linked in: the
// activity line is saved through the job store (a job no longer running is left alone) and
// each call's usage is added to the progress handle. Tests read both the way they read the
// real ones: the store's change callback and `JobProgress::usage`.
#include "agents/jobs/job_services.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "store/job_store.h"

namespace corvanel::agents::jobs {

boost::asio::awaitable<void> set_job_activity(JobProgress& progress, std::string activity) {
  std::shared_ptr<store::JobStore> jobs = progress.services ? progress.services->jobs : nullptr;
  if (!jobs) co_return;
  auto save = [jobs, id = progress.job_id, activity = std::move(activity)] {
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
