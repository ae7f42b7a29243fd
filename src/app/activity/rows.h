#pragma once
// Per-element rows of the listing routes: extraction runs (GET /api/graph/status "runs",
// GET /api/activity "extractions"), running jobs (GET /api/activity "jobs"), bookmarks
// (GET /api/bookmarks), and the running-job guard of session deletion. Each builder returns
// its rows in input order; none fails on stored data.
#include "agents/extraction/run_info.h"
#include "base/json.h"
#include "engine/model_info.h"
#include "store/job_record.h"
#include "store/session/annotations.h"
#include "store/session/store.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::app {

// {id: "<chatId>#<part>", chatId, title, phase, startedAt, usage}. The title gains
// " <part>/<count>" when the source has more than one part.
std::vector<Json> extraction_run_status_json(std::vector<agents::extraction::ExtractionRun> runs);
// {id, chatId, part, title, phase, startedAt}.
std::vector<Json> extraction_run_activity_json(std::vector<agents::extraction::ExtractionRun> runs);

// One row per job stored as running: the job record followed by sessionTitle (null when the
// session cannot be read), costUsd and contextLimit (null when the catalogue cannot tell).
std::vector<Json> job_activity_json(const store::session::ChatStore& chats,
                                    const std::vector<engine::ModelInfo>& catalog, std::vector<store::JobRecord> jobs);

// The ids of the jobs stored as running whose tasks run in this process (`job_is_running`
// asks the job registry's running set).
std::vector<std::string> running_job_ids(const std::function<bool(std::string_view)>& job_is_running,
                                         const std::vector<store::JobRecord>& jobs);

struct BookmarkEntry {
  std::string chat_id;
  std::string chat_title;
  store::session::Annotation annotation;
};

// {chatId, chatTitle, annotation}.
std::vector<Json> bookmark_row_json(std::vector<BookmarkEntry> bookmarks);

}  // namespace corvanel::app
