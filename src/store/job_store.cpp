/*
 * Keeps each job as a JSON file and changes it by a locked load, change and save. update_job goes
 * through update_job_by_step, which takes the job's lock, reads the file, applies the caller's
 * change and hands the record to save_job, which writes it and then notifies. The listing reads
 * the whole folder, and the per-chat list, the search by call and the deletion are built on it.
 * The free functions at the end are changes to run inside update_job: their answer decides whether
 * the record is saved.
 */
#include "store/job_store.h"

#include "base/ids.h"
#include "base/json_write.h"
#include "platform/files.h"
#include "store/atomic.h"
#include "store/jsonio.h"
#include "store/paths.h"
#include "store/session/store.h"

#include <algorithm>
#include <system_error>

namespace corvanel::store {
namespace {

// Has three outcomes: a record, an empty optional when there is no such file, or an error. Callers
// must test the expected before the optional inside it.
[[nodiscard]] std::expected<std::optional<JobRecord>, StoreError> read_job(const std::filesystem::path& path) {
  auto bytes = detail::read_file(path);
  if (!bytes) {
    // A name too long for the file system is a job that was never stored, not a failure.
    if (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::filename_too_long)
      return std::optional<JobRecord>();
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  auto record = parse_job_record(*bytes);
  // The parser is given bytes only, so its error gains the path here.
  if (!record) return std::unexpected(std::move(record.error()).in_file(path));
  return std::optional<JobRecord>(std::move(*record));
}

// The job stored under `id`. A file whose content names another job (a copy or a renamed
// file) is corrupt: saving its record would write it over that other job's file.
[[nodiscard]] std::expected<std::optional<JobRecord>, StoreError> read_job_named(const std::filesystem::path& path,
                                                                                 std::string_view id) {
  auto job = read_job(path);
  // Errors and absent jobs pass through untouched. A file a.json that holds the id "b" is refused
  // here.
  if (job && *job && (*job)->id != id) {
    return std::unexpected(StoreError::corrupt(
        path, "the stored id " + base::encode_json_compact(Json((*job)->id)) + " is not the file's name"));
  }
  return job;
}

Delivery pending(DeliveryKind kind) { return Delivery{.kind = kind, .status = DeliveryStatus::pending}; }

}  // namespace

JobStore::JobStore(const std::filesystem::path& data_dir) : dir_(jobs_dir(data_dir)) {}

// Callers asking for one id while another still holds its pointer get the same mutex. The map
// keeps weak pointers, so the callers alone keep a lock alive.
std::shared_ptr<std::mutex> JobStore::job_lock(std::string_view id) const {
  std::lock_guard guard(locks_->guard);
  auto& slot = locks_->by_id[std::string(id)];
  if (auto lock = slot.lock()) return lock;
  auto lock = std::make_shared<std::mutex>();
  // Must come before the sweep: an entry still empty would count as expired and be erased, and the
  // next caller would get a different mutex for the same job.
  slot = lock;
  // Forget the locks no one holds any more, so the map does not grow with every job ever seen.
  std::erase_if(locks_->by_id, [](const auto& entry) { return entry.second.expired(); });
  return lock;
}

std::expected<std::optional<JobRecord>, StoreError> JobStore::load_job(std::string_view id) const {
  auto path = session::record_file_path(dir_, id);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_job_named(*path, id);
}

// Takes no lock itself, since update_job_by_step calls it with the job's mutex already held.
std::expected<void, StoreError> JobStore::save_job(const JobRecord& record) const {
  auto path = session::record_file_path(dir_, record.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto written = write_json_pretty(*path, record);
  if (!written) return written;
  // Runs on the caller's thread, and during an update with the job's lock still held, so a
  // notifier must not update the same job. The second test covers a notifier set to an empty
  // function, which would throw when called.
  if (notifier_ && *notifier_) (*notifier_)(record);
  return {};
}

std::expected<std::optional<JobRecord>, StoreError> JobStore::update_job(
    std::string_view id, const std::function<bool(JobRecord&)>& change) const {
  auto updated = update_job_by_step(id, change);
  if (!updated) return std::unexpected(std::move(updated.error().error));
  return std::move(*updated);
}

std::expected<std::optional<JobRecord>, JobStore::UpdateFailure> JobStore::update_job_by_step(
    std::string_view id, const std::function<bool(JobRecord&)>& change) const {
  auto path = session::record_file_path(dir_, id);
  if (!path) return std::unexpected(UpdateFailure{true, std::move(path.error())});
  // Declared before the guard so that it is destroyed after it: the mutex is unlocked before its
  // last owner can free it.
  auto lock = job_lock(id);
  std::lock_guard guard(*lock);
  auto loaded = read_job_named(*path, id);
  if (!loaded) return std::unexpected(UpdateFailure{true, std::move(loaded.error())});
  // A false answer skips the write, yet the record is returned as `change` left it, so a change
  // must not alter what it declines to save. It must also leave the id alone, because save_job
  // picks the file from the record's id while the lock belongs to the `id` passed in.
  if (!*loaded || !change(**loaded)) return std::move(*loaded);
  auto saved = save_job(**loaded);
  if (!saved) return std::unexpected(UpdateFailure{false, std::move(saved.error())});
  return std::move(*loaded);
}

std::expected<std::vector<JobRecord>, StoreError> JobStore::list_stored_jobs() const {
  std::vector<JobRecord> jobs;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    // No folder yet means no jobs, not a failure.
    if (ec == std::errc::no_such_file_or_directory) return jobs;
    return std::unexpected(StoreError::io(dir_, ec));
  }
  // A failed increment turns the iterator into the end iterator and leaves `ec` set, which the
  // check after the loop picks up.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The bare name ".json" has five characters and would leave an empty id; "a.json" gives "a".
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string_view id(name.data(), name.size() - 5);
    if (!base::is_safe_file_id(id)) continue;
    auto job = read_job(it->path());
    // A file that names another job would be deleted or saved as that job: leave it out.
    if (!job || !*job || (*job)->id != id) continue;
    jobs.push_back(std::move(**job));
  }
  // A listing that broke off part way is a failure, not a shorter list.
  if (ec) return std::unexpected(StoreError::io(dir_, ec));
  // Directory order is unspecified; sorting makes the list, and the first match in
  // find_job_for_call, repeatable.
  std::ranges::sort(jobs, {}, &JobRecord::id);
  return jobs;
}

std::expected<std::vector<JobRecord>, StoreError> JobStore::list_jobs_for_chat(std::string_view chat_id) const {
  auto jobs = list_stored_jobs();
  if (!jobs) return jobs;
  std::erase_if(*jobs, [&](const JobRecord& job) { return job.chat_id != chat_id; });
  return jobs;
}

std::expected<std::optional<JobRecord>, StoreError> JobStore::find_job_for_call(std::string_view chat_id,
                                                                               std::string_view tool_call_id) const {
  auto jobs = list_jobs_for_chat(chat_id);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  for (JobRecord& job : *jobs) {
    // If several jobs carry the same call id, the one with the smallest job id is given.
    if (job.tool_call_id == tool_call_id) return std::optional<JobRecord>(std::move(job));
  }
  return std::optional<JobRecord>();
}

std::expected<std::size_t, StoreError> JobStore::delete_jobs_for_chat(std::string_view chat_id) const {
  auto jobs = list_jobs_for_chat(chat_id);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  std::size_t removed = 0;
  // The folder is flushed once after the removals (also those before a failure), before the
  // chat's removal mark that stands for them goes: a power loss brings none of them back.
  auto flush_removals = [&] {
    if (removed > 0) flush_folder_after_change(dir_);
  };
  for (const JobRecord& job : *jobs) {
    auto path = session::record_file_path(dir_, job.id);
    if (!path) {
      flush_removals();
      return std::unexpected(std::move(path.error()));
    }
    auto gone = platform::remove_file(*path);
    // A file already gone is neither counted nor a failure: with three jobs listed and one file
    // missing, the answer is 2. Any other error stops the loop, and the earlier removals stand.
    if (gone) {
      ++removed;
    } else if (gone.error() != std::errc::no_such_file_or_directory) {
      flush_removals();
      return std::unexpected(StoreError::io(*path, gone.error()));
    }
  }
  flush_removals();
  return removed;
}

// A result arriving after an abort is dropped here, and the false answer keeps update_job from
// writing or notifying.
bool mark_job_done(JobRecord& job, Json result, std::string_view now) {
  if (job.status != JobStatus::running) return false;
  job.status = JobStatus::done;
  job.result = std::move(result);
  job.delivery = pending(DeliveryKind::result);
  job.activity = "finished";
  job.updated_at = std::string(now);
  return true;
}

bool mark_job_failed(JobRecord& job, Json result, std::string error, std::string error_code, std::string_view now) {
  if (job.status != JobStatus::running) return false;
  job.status = JobStatus::error;
  job.result = std::move(result);
  job.error = std::move(error);
  job.error_code = std::move(error_code);
  // A failure is delivered as a result too; only an abort uses the other kind.
  job.delivery = pending(DeliveryKind::result);
  job.activity = "failed";
  job.updated_at = std::string(now);
  return true;
}

bool mark_job_aborted(JobRecord& job, std::string_view now) {
  if (job.status != JobStatus::running) return false;
  // There is no separate aborted status: the error code and the delivery kind tell an abort from a
  // failure. The activity keeps its last text.
  job.status = JobStatus::error;
  job.error = "aborted by learner";
  job.error_code = "aborted_by_learner";
  job.delivery = pending(DeliveryKind::abort);
  job.updated_at = std::string(now);
  return true;
}

bool set_job_activity(JobRecord& job, std::string activity, std::string_view now) {
  if (job.status != JobStatus::running) return false;
  job.activity = std::move(activity);
  job.updated_at = std::string(now);
  return true;
}

// Has no status check, so it always answers true and each call inside update_job leads to a save.
bool set_job_usage(JobRecord& job, Json usage, std::string_view now) {
  job.usage = std::move(usage);
  job.updated_at = std::string(now);
  return true;
}

bool mark_job_delivered(JobRecord& job, std::string_view now) {
  // A job without a delivery does not gain one, and repeating the call leaves the status
  // delivered.
  if (job.delivery) job.delivery->status = DeliveryStatus::delivered;
  job.updated_at = std::string(now);
  return true;
}

}  // namespace corvanel::store
