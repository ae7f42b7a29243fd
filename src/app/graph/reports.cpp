/*
 * Builds the reports on extraction runs and jobs, plus the two notebook downloads. The cost report
 * feeds the runs stored with the chats, then those stored with the imported sources, into one
 * ExtractionCostTally, which prices their stages step by step against a catalogue taken at the
 * start and is used up by its final answer. The other reports assemble their JSON straight from
 * the registry and the stores. A failed listing or map read becomes a Refusal, while a single
 * unreadable chat or run entry is passed over.
 */
#include "app/graph/reports.h"

#include "agents/extraction/registry.h"
#include "app/activity/rows.h"
#include "app/list_orders.h"
#include "app/services.h"
#include "base/json_record.h"
#include "engine/engine_source.h"
#include "engine/pricing.h"
#include "notebook/document_layout.h"
#include "notebook/export.h"
#include "base/ids.h"
#include "store/graph/files.h"
#include "store/graph/store.h"
#include "store/job_store.h"
#include "store/session/store.h"

#include <cmath>
#include <string_view>
#include <utility>

namespace corvanel::app {
namespace {

// Limits the listed rows only; the sums and counters cover all runs added.
constexpr std::size_t kRecentRuns = 20;

bool subscription_provider(std::string_view provider) {
  return provider == "chatgpt-subscription" || provider == "claude-cli";
}

// One model call's counts in the shape the pricing reads ("totals" of a usage value).
Json step_usage(const std::string& model, const store::session::CallUsage& step) {
  Json totals = Json::object();
  // An unknown count leaves its key out, which keeps it distinct from a reported 0.
  auto put = [&totals](const char* key, const std::optional<std::uint64_t>& count) {
    if (count) totals[key] = *count;
  };
  put("inputTokens", step.input_tokens);
  put("outputTokens", step.output_tokens);
  put("cacheReadTokens", step.cache_read_tokens);
  put("cacheWriteTokens", step.cache_write_tokens);
  Json usage = Json::object();
  usage["model"] = model;
  usage["totals"] = std::move(totals);
  return usage;
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Without engines the catalogue is empty, so no stage finds a price and each one with steps lands
// in one of the two counters.
std::vector<engine::ModelInfo> model_catalog(const Services& services) {
  return services.engines ? services.engines->list_models() : std::vector<engine::ModelInfo>{};
}

}  // namespace

Json graph_status_json(const Services& services) {
  Json answer = Json::object();
  answer["runs"] = extraction_run_status_json(agents::extraction::list_extraction_runs(*services.extraction));
  return answer;
}

ExtractionCostTally::ExtractionCostTally(std::vector<engine::ModelInfo> catalog) : catalog_(std::move(catalog)) {}

// Misses are cached too: a model text without a colon, or one not in the catalogue, is stored as
// an empty vector. The returned reference stays valid while other models are added, because
// std::map does not move its elements.
const std::vector<engine::ModelInfo>& ExtractionCostTally::model_rows(const std::string& model) {
  if (const auto found = rows_by_model_.find(model); found != rows_by_model_.end()) return found->second;
  std::vector<engine::ModelInfo> rows;
  // The split is at the first colon, so "a:b:c" gives provider "a" and model id "b:c".
  const std::size_t colon = model.find(':');
  if (colon != std::string::npos) {
    const std::string_view text(model);
    if (auto row = engine::find_model_catalog_row(catalog_, text.substr(0, colon), text.substr(colon + 1))) {
      rows.push_back(std::move(*row));
    }
  }
  return rows_by_model_.emplace(model, std::move(rows)).first->second;
}

// The sum argument picks the total to add to, so both stages share this code. A stage without
// steps leaves totals and counters alone. The counters go up per stage: a run whose two stages
// both have steps but no model adds 2 to unpriced_.
void ExtractionCostTally::add_stage(const std::optional<store::session::StageUsage>& stage, double& sum) {
  if (!stage || stage->steps.empty()) return;
  if (!stage->model) {
    unpriced_ += 1;
    return;
  }
  const std::string& model = *stage->model;
  const std::vector<engine::ModelInfo>& rows = model_rows(model);
  // A price wins over the provider: a subscription model with catalogue pricing is summed and not
  // counted as subscription.
  if (!rows.empty() && rows.front().pricing) {
    for (const store::session::CallUsage& step : stage->steps) {
      const std::optional<Json> usage = step_usage(model, step);
      const std::optional<double> cost = engine::price_usage_totals(rows, usage);
      // One NaN or infinite cost would spoil the total for good, so such a step, like one without
      // a cost, adds nothing.
      if (cost && std::isfinite(*cost)) sum += *cost;
    }
    return;
  }
  const std::size_t colon = model.find(':');
  if (colon != std::string::npos && subscription_provider(std::string_view(model).substr(0, colon))) {
    subscription_ += 1;
  } else {
    unpriced_ += 1;
  }
}

void ExtractionCostTally::add_run(const std::string& source, const store::session::RunUsage& run) {
  if (run.stages) {
    add_stage(run.stages->extractor, extraction_usd_);
    add_stage(run.stages->auditor, audit_usd_);
  }
  // A run without stages adds no cost but still gets its row.
  Json row = Json::object();
  row["source"] = source;
  row["startedAt"] = run.started_at;
  row["at"] = optional_json(run.at);
  row["durationMs"] = run.duration_ms ? Json(*run.duration_ms) : Json(nullptr);
  row["stats"] = run.stats ? *run.stats : Json(nullptr);
  rows_.push_back(std::move(row));
}

Json ExtractionCostTally::answer() && {
  // Sorting has to come before the cut, or the rows kept would depend on the order in which runs
  // were added.
  sort_cost_rows(rows_);
  if (rows_.size() > kRecentRuns) rows_.resize(kRecentRuns);
  auto usd = [](double amount) {
    Json stage = Json::object();
    stage["usd"] = amount;
    return stage;
  };
  Json stages = Json::object();
  stages["extraction"] = usd(extraction_usd_);
  stages["audit"] = usd(audit_usd_);
  Json answer = Json::object();
  answer["stages"] = std::move(stages);
  answer["unpricedRuns"] = unpriced_;
  answer["subscriptionRuns"] = subscription_;
  answer["recent"] = std::move(rows_);
  return answer;
}

std::expected<Json, Refusal> extraction_costs(const Services& services) {
  ExtractionCostTally tally(model_catalog(services));
  auto ids = services.chats->list_session_ids();
  if (!ids) return std::unexpected(store_failure(kSessionsUnlisted, std::move(ids.error())));
  for (const std::string& id : *ids) {
    auto record = services.chats->load_session(id);
    // Passes over a failed load and an empty result alike, so one bad chat does not cost the whole
    // report.
    if (!record || !*record) continue;
    for (const store::session::RunUsage& run : (*record)->extractions) tally.add_run(id, run);
  }
  auto sources = store::graph::read_sources_doc(*services.graph);
  if (!sources) return std::unexpected(store_failure(kKnowledgeMapUnread, std::move(sources.error())));
  for (const auto& named : *sources) {
    const store::graph::SourceEntry& entry = named.second;
    for (const Json& value : entry.extractions) {
      // The stored value goes back to text to be read as a RunUsage. The replace handler matters:
      // by default dump throws on invalid UTF-8. An entry that does not read as the type is
      // skipped.
      auto run = base::read_json<store::session::RunUsage>(value.dump(-1, ' ', false, Json::error_handler_t::replace));
      if (run) tally.add_run(entry.id, *run);
    }
  }
  return std::move(tally).answer();
}

std::expected<Json, Refusal> list_activity(const Services& services) {
  // Listing the jobs is the one read here that is turned into a refusal, and it comes first, so a
  // failure ends the call before the rest is gathered.
  auto jobs = services.jobs->list_stored_jobs();
  if (!jobs) return std::unexpected(store_failure(kJobsUnlisted, std::move(jobs.error())));
  Json answer = Json::object();
  answer["jobs"] = job_activity_json(*services.chats, model_catalog(services), std::move(*jobs));
  answer["extractions"] = extraction_run_activity_json(agents::extraction::list_extraction_runs(*services.extraction));
  answer["graphRevision"] = store::graph::graph_revision(*services.graph);
  return answer;
}

std::expected<std::string, Refusal> notebook_markdown(const Services& services) {
  auto text = notebook::render_notebook_markdown(*services.graph, *services.chats, std::nullopt,
                                                 base::now_iso_timestamp());
  if (!text) return std::unexpected(store_failure(kKnowledgeMapUnread, std::move(text.error())));
  return std::move(*text);
}

std::expected<std::string, Refusal> notebook_document_json(const Services& services) {
  auto document = notebook::build_notebook_document(*services.graph, *services.chats, base::now_iso_timestamp(),
                                                    services.notebook_document.get());
  if (!document) return std::unexpected(store_failure(kKnowledgeMapUnread, std::move(document.error())));
  std::string out;
  // The serializer's error is joined into the message by hand, and whatever it had put into out is
  // dropped.
  if (auto written = notebook::serialize_notebook_document(*document, out); !written) {
    return std::unexpected(refuse_plain(RefusalKind::store_failure, std::string(kKnowledgeMapUnread) + ": " + written.error()));
  }
  return out;
}

}  // namespace corvanel::app
