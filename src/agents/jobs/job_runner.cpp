#include "agents/jobs/job_services.h"

namespace corvanel::agents::jobs {

base::CancelSignal JobRunner::register_running_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  base::CancelSignal signal;
  running_.insert_or_assign(job_id, signal);
  return signal;
}

void JobRunner::unregister_running_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  running_.erase(job_id);
}

bool JobRunner::cancel_running_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  const auto found = running_.find(job_id);
  if (found == running_.end()) return false;
  found->second.cancel();
  return true;
}

bool JobRunner::is_running(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  return running_.contains(job_id);
}

std::vector<std::string> JobRunner::running_job_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(running_.size());
  for (const auto& [id, signal] : running_) ids.push_back(id);
  return ids;
}

}  // namespace corvanel::agents::jobs
