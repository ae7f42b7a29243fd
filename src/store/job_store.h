#pragma once
// The job store: one JobRecord per file, jobs/{id}.json in the data folder. Blocking file
// work: run it on the blocking pool.
//
// Several tasks change one job (the runner's progress and usage, its end, the learner's abort,
// the delivery to the chat). Each change goes through `update_job`, which holds that job's own
// lock from the load to the write, so one writer never saves over another's change from a stale
// copy; the change functions below refuse what the job's status no longer allows, so a late
// progress write cannot undo an abort or a completion.
#include "store/job_record.h"
#include "store/store_error.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {

class JobStore {
 public:
  using Notifier = std::function<void(const JobRecord&)>;

  explicit JobStore(const std::filesystem::path& data_dir);

  // Called after every successful save (the application state publishes jobs-changed).
  void set_notifier(Notifier notifier) { notifier_ = std::make_shared<Notifier>(std::move(notifier)); }

  // A file whose content names another job reads as corrupt (saving it would overwrite that
  // job's file); update_job refuses it the same way.
  [[nodiscard]] std::expected<std::optional<JobRecord>, StoreError> load_job(std::string_view id) const;
  // Writes the record as held; a fresh job is saved this way at dispatch.
  [[nodiscard]] std::expected<void, StoreError> save_job(const JobRecord& record) const;
  // Under the job's lock: loads the job, lets `change` alter it, and saves it when `change`
  // answers true. Gives the record as it now stands, or none when there is no such job.
  [[nodiscard]] std::expected<std::optional<JobRecord>, StoreError> update_job(
      std::string_view id, const std::function<bool(JobRecord&)>& change) const;
  // The same, telling a job that could not be read from one that could not be written.
  struct UpdateFailure {
    bool reading = false;  // false: the write failed
    StoreError error;
  };
  [[nodiscard]] std::expected<std::optional<JobRecord>, UpdateFailure> update_job_by_step(
      std::string_view id, const std::function<bool(JobRecord&)>& change) const;

  // Every readable job whose file is named after its id, ordered by id; damaged files skipped.
  [[nodiscard]] std::expected<std::vector<JobRecord>, StoreError> list_stored_jobs() const;
  [[nodiscard]] std::expected<std::vector<JobRecord>, StoreError> list_jobs_for_chat(std::string_view chat_id) const;
  [[nodiscard]] std::expected<std::optional<JobRecord>, StoreError> find_job_for_call(
      std::string_view chat_id, std::string_view tool_call_id) const;
  // Removes the files of the chat's jobs; the number removed.
  [[nodiscard]] std::expected<std::size_t, StoreError> delete_jobs_for_chat(std::string_view chat_id) const;

 private:
  std::shared_ptr<std::mutex> job_lock(std::string_view id) const;

  std::filesystem::path dir_;
  std::shared_ptr<Notifier> notifier_;
  struct Locks {
    std::mutex guard;
    std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> by_id;
  };
  std::shared_ptr<Locks> locks_ = std::make_shared<Locks>();
};

// The record changes of a job's life. Each answers false, changing nothing, when the job's
// status does not allow it: only a running job changes its activity, ends or is aborted. The
// usage summary may still arrive after the end (it changes nothing else of the record).
bool mark_job_done(JobRecord& job, Json result, std::string_view now);
bool mark_job_failed(JobRecord& job, Json result, std::string error, std::string error_code, std::string_view now);
bool mark_job_aborted(JobRecord& job, std::string_view now);
bool set_job_activity(JobRecord& job, std::string activity, std::string_view now);
bool set_job_usage(JobRecord& job, Json usage, std::string_view now);
// Marks a pending delivery delivered; `updatedAt` changes in every case.
bool mark_job_delivered(JobRecord& job, std::string_view now);

}  // namespace corvanel::store
