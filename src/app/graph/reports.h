#pragma once
// What the knowledge map's background work looks like from outside: the extraction runs in
// flight (GET /api/graph/status), what extraction has cost (GET /api/graph/costs), and the
// activity list of running jobs and runs with the graph revision (GET /api/activity).
#include "app/refusal.h"
#include "base/json.h"
#include "engine/model_info.h"
#include "store/session/usage.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::app {

struct Services;

// {"runs": [...]} in the registry's order. Never fails.
Json graph_status_json(const Services& services);

// Adds up the cost of extraction runs, one run at a time, and keeps their rows.
class ExtractionCostTally {
 public:
  explicit ExtractionCostTally(std::vector<engine::ModelInfo> catalog);
  // Prices the run's extractor stage, then its auditor stage, and keeps its row under `source`.
  void add_run(const std::string& source, const store::session::RunUsage& run);
  // {"stages": {"extraction": {"usd"}, "audit": {"usd"}}, "unpricedRuns", "subscriptionRuns",
  // "recent": the 20 rows with the greatest "startedAt", greatest first}.
  Json answer() &&;

 private:
  // The catalogue row of a model text ("<provider>:<model id>"), as a catalogue of 0 or 1 rows;
  // looked up once per model text.
  const std::vector<engine::ModelInfo>& model_rows(const std::string& model);
  void add_stage(const std::optional<store::session::StageUsage>& stage, double& sum);

  std::vector<engine::ModelInfo> catalog_;
  std::map<std::string, std::vector<engine::ModelInfo>, std::less<>> rows_by_model_;
  double extraction_usd_ = 0;
  double audit_usd_ = 0;
  std::uint64_t unpriced_ = 0;
  std::uint64_t subscription_ = 0;
  std::vector<Json> rows_;
};

// Every chat's and every imported file's extraction runs priced with the current catalogue.
// Refusal: "your input could not be saved: ..." when the chats folder or sources.json cannot be
// read; unreadable sessions are left out. Blocking.
std::expected<Json, Refusal> extraction_costs(const Services& services);

// {"jobs": running jobs in id order, "extractions": the registry's runs, "graphRevision"}.
// Refusal: "your input could not be saved: ..." when the jobs cannot be listed. Blocking.
std::expected<Json, Refusal> list_activity(const Services& services);

// The notebook downloads, written now. Refusal: "the knowledge map could not be read: ..." when
// the map cannot be read (or, for the document, holds text that is not UTF-8). Blocking.
std::expected<std::string, Refusal> notebook_markdown(const Services& services);
std::expected<std::string, Refusal> notebook_document_json(const Services& services);

}  // namespace corvanel::app
