#pragma once
// The orders in which listing answers present their elements. Every sort is stable: elements
// whose keys compare equal keep the order in which the list was built. Texts compare byte by
// byte (for the system's ISO-8601 timestamps, their order in time).
#include "app/activity/rows.h"
#include "base/json.h"
#include "kb/session_summary.h"
#include "store/job_record.h"
#include "store/review/document.h"

#include <vector>

namespace corvanel::app {

// A chat's jobs by updatedAt, newest first; jobs without one come last.
void sort_jobs_newest_first(std::vector<store::JobRecord>& jobs);
// Session rows by their "updatedAt" text, newest first (missing or not a text: last).
void sort_session_rows(std::vector<Json>& rows);
// The knowledge base's session list: by activity (updatedAt, else createdAt, else none),
// latest first; equal activity by id ascending.
void sort_kb_sessions(std::vector<kb::KbSessionSummary>& rows);
// Extraction cost rows by their "startedAt" text, newest first.
void sort_cost_rows(std::vector<Json>& rows);
// Import results by "requestIndex" ascending; a missing index or one that is not a
// non-negative integer counts as 0.
void sort_import_results(std::vector<Json>& rows);
// Exams by date, then createdAt, oldest first.
void sort_exams(std::vector<store::review::ExamGoal>& exams);
// Bookmarks by the annotation's createdAt, then chat id, then annotation id, all descending.
void sort_bookmarks(std::vector<BookmarkEntry>& bookmarks);

}  // namespace corvanel::app
