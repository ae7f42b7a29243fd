#pragma once
// The notes import: folds one notes file of the learner's into the knowledge map, one stretch
// (part) after the other, under the file's source key ("src_…", from its path). It records the
// file in sources.json with the run's usage and, when every stretch merged, writes the file's
// checkpoint row; the entry stays marked unfinished unless both were written. One task per file; each holds a permit of the import gate (three at a time)
// from before it does anything until it ends. It writes no log line of its own.
#include "agents/extraction/inputs.h"
#include "agents/extraction/registry.h"
#include "base/async/semaphore.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace corvanel::agents::extraction {

namespace notes_import {
// Every stretch merged and the checkpoint row was written (also a file without stretches).
struct Completed {
  ExtractionStats stats;
};
// The file's source key already has runs: "this file is already mid-import".
struct Busy {};
// Some stretch did not merge. `label`: "aborted" (cancelled), "partial" (some merged) or
// "failed" (none merged); `error`: the first part's error, "aborted", or "chunk(s) did not merge".
struct Ended {
  std::string label;
  std::string error;
  ExtractionStats stats;
};
// The import could not go on: the store error worded without server paths (the row reaches
// the client), from sources.json or the checkpoint row.
struct Failed {
  std::string error;
};
// No engine for the extractor or the auditor; nothing was claimed or written.
struct Refused {
  roles::RoleModelFailure failure;
};
}  // namespace notes_import

using NotesImportOutcome = std::variant<notes_import::Completed, notes_import::Busy, notes_import::Ended,
                                        notes_import::Failed, notes_import::Refused>;

// Imports `text`, the content of the file at `file_path` (as the caller names it).
boost::asio::awaitable<NotesImportOutcome> run_notes_import(ExtractionRegistryPtr registry, base::Semaphore import_gate,
                                                            std::string file_path, std::string text);

// The run's counts as reported per file: {"batches", "mergedBatches", "failedBatches",
// "nodesAppended", "linksAppended", "chainsAppended"}.
Json import_stats_json(const ExtractionStats& stats);

// The result row of one file's import, as the import's callers report and sort it: always
// "requestIndex", "filePath" and "ok" first, then "outcome" and, by outcome, "error", "code"
// and "stats". A refusal's reply members follow (a key already present keeps its place).
Json import_result_to_json(std::uint64_t request_index, std::string_view file_path, const NotesImportOutcome& outcome);

// The file's label in the activity list: the text after the path's last slash or backslash,
// or the whole path when that is empty.
std::string import_label(std::string_view file_path);

}  // namespace corvanel::agents::extraction
