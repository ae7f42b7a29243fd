/*
 * Turns extraction runs, stored jobs and bookmarks into the JSON rows of the listing routes. Most
 * of the work is copying fields; the job rows also look up the session title and price the usage
 * against the model catalogue. Values that cannot be determined become null, so a row keeps the
 * same keys.
 */
#include "app/activity/rows.h"

#include "engine/pricing.h"
#include "app/sessions/lookups.h"

#include <cmath>

namespace corvanel::app {
namespace {

using agents::extraction::ExtractionRun;
using agents::extraction::phase_name;

// The index tells apart the parts of one source, which share a chat id: part 2 of chat abc is
// "abc#2".
std::string run_id(const ExtractionRun& run) { return run.chat_id + "#" + std::to_string(run.index); }

// Part 2 of 3 of "Optics" reads "Optics 2/3"; a count of 1 or less leaves the title bare.
std::string run_title(const ExtractionRun& run) {
  if (run.count <= 1) return run.title;
  return run.title + " " + std::to_string(run.index) + "/" + std::to_string(run.count);
}

Json session_title(const store::session::ChatStore& chats, const std::string& chat_id) {
  auto title = lookup_session_title(chats, chat_id);
  return title ? Json(std::move(*title)) : Json(nullptr);
}

}  // namespace

std::vector<Json> extraction_run_status_json(std::vector<ExtractionRun> runs) {
  std::vector<Json> rows;
  rows.reserve(runs.size());
  for (ExtractionRun& run : runs) {
    Json row = Json::object();
    row["id"] = run_id(run);
    row["chatId"] = run.chat_id;
    row["title"] = run_title(run);
    row["phase"] = phase_name(run.phase);
    row["startedAt"] = run.started_at;
    // Moved rather than copied, which is why the loop takes runs by non-const reference; run.usage
    // must not be read after this.
    row["usage"] = std::move(run.usage);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Json> extraction_run_activity_json(std::vector<ExtractionRun> runs) {
  std::vector<Json> rows;
  rows.reserve(runs.size());
  for (const ExtractionRun& run : runs) {
    Json row = Json::object();
    row["id"] = run_id(run);
    row["chatId"] = run.chat_id;
    row["part"] = run.index;
    row["title"] = run_title(run);
    row["phase"] = phase_name(run.phase);
    row["startedAt"] = run.started_at;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Json> job_activity_json(const store::session::ChatStore& chats,
                                    const std::vector<engine::ModelInfo>& catalog, std::vector<store::JobRecord> jobs) {
  std::vector<Json> rows;
  for (const store::JobRecord& job : jobs) {
    // Skipped before the title lookup, which reads the session file, so finished jobs cost no file
    // access.
    if (job.status != store::JobStatus::running) continue;
    Json row = store::serialize_job_record(job);
    row["sessionTitle"] = session_title(chats, job.chat_id);
    const auto cost = engine::price_usage_totals(catalog, job.usage);
    // JSON has no NaN or infinity, so a cost that is not finite is sent as null, like an unknown
    // one.
    row["costUsd"] = cost && std::isfinite(*cost) ? Json(*cost) : Json(nullptr);
    const auto context = engine::model_context_window(catalog, job.usage);
    row["contextLimit"] = context ? Json(*context) : Json(nullptr);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> running_job_ids(const std::function<bool(std::string_view)>& job_is_running,
                                         const std::vector<store::JobRecord>& jobs) {
  std::vector<std::string> ids;
  for (const store::JobRecord& job : jobs) {
    // The stored status alone is not enough: a record can still say running after its process
    // ended. Such a job is left out, because no task here is working on it.
    if (job.status == store::JobStatus::running && job_is_running(job.id)) ids.push_back(job.id);
  }
  return ids;
}

std::vector<Json> bookmark_row_json(std::vector<BookmarkEntry> bookmarks) {
  std::vector<Json> rows;
  rows.reserve(bookmarks.size());
  for (BookmarkEntry& entry : bookmarks) {
    Json row = Json::object();
    // The strings are moved out of the by-value parameter, so the entries are spent once their
    // rows are built.
    row["chatId"] = std::move(entry.chat_id);
    row["chatTitle"] = std::move(entry.chat_title);
    row["annotation"] = store::session::annotation_to_json(entry.annotation);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvanel::app
