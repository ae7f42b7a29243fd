#include "agents/extraction/notes_import.h"

#include "agents/extraction/part_run.h"
#include "agents/refusal/refusal.h"
#include "agents/roles/role_model.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "platform/clock.h"
#include "store/graph/files.h"
#include "store/graph/removal.h"

#include <algorithm>

namespace corvanel::agents::extraction {
namespace {

struct Prepared {
  ExtractionEngines engines;
  std::vector<std::string> stretches;
};

std::expected<Prepared, roles::RoleModelFailure> prepare_import(const ExtractionRegistry& registry,
                                                                const std::string& text) {
  auto engines = resolve_extraction_engines(registry);
  if (!engines) return std::unexpected(std::move(engines.error()));
  const std::uint64_t budget = registry.settings().extraction_chunk_tokens;
  return Prepared{std::move(*engines), chunk_notes_text(text, budget)};
}

// The file's entry in sources.json, with this import's path and time, marked unfinished until
// the import completes; written once before the parts run (an unreadable sources.json counts as
// empty, and is then moved aside by the write).
std::expected<store::graph::SourceEntry, store::StoreError> record_source_start(const store::graph::GraphStore& graph,
                                                                               const std::string& source_key,
                                                                               const std::string& file_path) {
  store::graph::SourceEntry entry;
  if (auto sources = store::graph::read_sources_doc(graph)) {
    if (auto found = sources->find(source_key); found != sources->end()) entry = std::move(found->second);
  }
  entry.id = source_key;
  entry.file_path = file_path;
  entry.imported_at = base::now_iso_timestamp();
  entry.unfinished = true;
  if (auto written = store::graph::record_import_source(graph, entry); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return entry;
}

// Finishes the source's registered runs as "failed" when the import leaves without finishing
// them itself (an exception, or its frame destroyed at shutdown), so that a crashed import
// never keeps the file's key, and with it every node deletion, blocked.
class ClaimGuard {
 public:
  ClaimGuard(ExtractionRegistry& registry, std::string source_key)
      : registry_(&registry), source_key_(std::move(source_key)) {}
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;
  ~ClaimGuard() {
    if (registry_ != nullptr) finish_extraction_runs(*registry_, source_key_, "failed");
  }
  void finish(std::string_view status) {
    finish_extraction_runs(*registry_, source_key_, status);
    registry_ = nullptr;
  }

 private:
  ExtractionRegistry* registry_;
  std::string source_key_;
};

// The import's usage record; its stats leave out the dropped chains.
Json import_run_usage(std::string_view batch_id, std::uint64_t started_ms, const ExtractionStats& stats,
                      const StageAccumulators& usage) {
  store::session::RunUsage record = build_run_usage(batch_id, started_ms, platform::unix_millis_now(),
                                                    base::now_iso_timestamp(), stats, usage);
  if (record.stats) record.stats->erase("chainsDropped");
  return base::to_json_value(record);
}

}  // namespace

Json import_stats_json(const ExtractionStats& stats) {
  Json out = Json::object();
  out["batches"] = stats.parts;
  out["mergedBatches"] = stats.parts_done;
  out["failedBatches"] = stats.parts_failed;
  out["nodesAppended"] = stats.nodes_appended;
  out["linksAppended"] = stats.links_appended;
  out["chainsAppended"] = stats.chains_appended;
  return out;
}

Json import_result_to_json(std::uint64_t request_index, std::string_view file_path, const NotesImportOutcome& outcome) {
  Json row = Json::object();
  row["requestIndex"] = request_index;
  row["filePath"] = file_path;
  auto failed = [&row](std::string outcome_label, std::string error) {
    row["ok"] = false;
    row["outcome"] = std::move(outcome_label);
    row["error"] = std::move(error);
  };
  if (const auto* completed = std::get_if<notes_import::Completed>(&outcome)) {
    row["ok"] = true;
    row["outcome"] = "completed";
    row["stats"] = import_stats_json(completed->stats);
  } else if (std::holds_alternative<notes_import::Busy>(outcome)) {
    failed("busy", "this file is already mid-import");
  } else if (const auto* ended = std::get_if<notes_import::Ended>(&outcome)) {
    failed(ended->label, ended->error);
    row["stats"] = import_stats_json(ended->stats);
  } else if (const auto* could_not = std::get_if<notes_import::Failed>(&outcome)) {
    failed("failed", could_not->error);
  } else {
    const auto& failure = std::get<notes_import::Refused>(outcome).failure;
    failed("failed", roles::role_model_failure_text(failure));
    row["code"] = roles::role_model_failure_code(failure);
    if (const auto* refusal = std::get_if<refusal::Refusal>(&failure)) {
      const Json message = refusal::refusal_message(*refusal);
      for (const auto& [key, value] : message.items()) row[key] = value;
    }
  }
  return row;
}

std::string import_label(std::string_view file_path) {
  const std::size_t slash = file_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  return std::string(name.empty() ? file_path : name);
}

boost::asio::awaitable<NotesImportOutcome> run_notes_import(ExtractionRegistryPtr registry, base::Semaphore import_gate,
                                                            std::string file_path, std::string text) {
  auto permit = co_await import_gate.acquire();
  if (!permit) co_return notes_import::Failed{std::string(base::message(permit.error()))};

  auto prepare = [registry, text = std::move(text)] { return prepare_import(*registry, text); };
  auto prepared = co_await base::run_blocking(std::move(prepare));
  if (!prepared) co_return notes_import::Refused{std::move(prepared.error())};
  const std::vector<std::string>& stretches = prepared->stretches;

  const std::string source_key = import_source_id(file_path);
  const std::string batch_id = next_batch_id(*registry);
  const base::CancelSignal cancel;
  const std::string label = import_label(file_path);
  const std::uint64_t count = stretches.size();
  const std::uint64_t shown = std::max<std::uint64_t>(count, 1);
  std::vector<RunEntryPtr> entries;
  for (std::uint64_t i = 1; i <= shown; ++i) {
    entries.push_back(new_run_entry(source_key, label, batch_id, i, shown, cancel));
  }
  if (!register_extraction_runs(*registry, source_key, entries)) co_return notes_import::Busy{};
  ClaimGuard claim(*registry, source_key);

  auto start = [registry, source_key, file_path] { return record_source_start(*registry->graph, source_key, file_path); };
  auto entry = co_await base::run_blocking(std::move(start));
  if (!entry) {
    claim.finish("failed");
    co_return notes_import::Failed{entry.error().reason()};
  }

  // The window the import's model calls are fitted in: the notes belong to no chat, so what a
  // refusal for the context size teaches is kept for this import's later calls to the same
  // endpoint and model alone, each refused call sent once more in the window it named.
  const auto window = std::make_shared<turn::ChatWindow>(nullptr, source_key, store::session::SessionRecord{});
  const std::uint64_t started_ms = platform::unix_millis_now();
  ExtractionStats stats{.parts = count};
  StageAccumulators usage = new_stage_accumulators();
  std::optional<std::string> first_error;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cancel.is_cancelled()) {
      if (!first_error) first_error = "aborted";
      break;
    }
    ExtractionPart part{
        .source_text = "FILE " + file_path + " (part " + std::to_string(i + 1) + "/" + std::to_string(count) +
                       ")\n\n" + stretches[i],
        .coverage_rows = {},
        .registry = registry,
        .run = entries[i],
        .extractor = prepared->engines.extractor,
        .auditor = prepared->engines.auditor,
        .chat_id = source_key,
        .source_alive = [] { return true; },
        .usage = usage,
        .cancel = cancel,
        .passage_ids = std::nullopt,
        .discipline = std::nullopt,
        .window = window,
    };
    auto merged = co_await run_part_guarded(*registry, std::move(part));
    if (merged) {
      add_merged_part(stats, *merged);
    } else {
      stats.parts_failed += 1;
      if (!first_error) first_error = std::move(merged.error());
    }
    if (cancel.is_cancelled()) break;
  }

  // The run joins the file's history; losing it to a failed write is not worth failing the
  // import over. The checkpoint row goes first: the entry says the import finished only once
  // nothing of it is left to write, so a crash in between leaves it unfinished.
  entry->extractions.push_back(import_run_usage(batch_id, started_ms, stats, usage));
  const bool every_part_merged = stats.parts_done == count;
  auto finish_files = [registry, source_key, entry = std::move(*entry),
                       every_part_merged]() mutable -> std::expected<void, store::StoreError> {
    std::expected<void, store::StoreError> checkpoint;
    if (every_part_merged) {
      store::graph::CheckpointRow row{.chat_id = source_key, .folded_at = base::now_iso_timestamp(), .extra = {}};
      checkpoint = store::graph::write_checkpoint_rows(*registry->graph, {row});
      if (checkpoint) entry.unfinished.reset();
    }
    (void)store::graph::record_import_source(*registry->graph, std::move(entry));
    return checkpoint;
  };
  auto checkpoint = co_await base::run_blocking(std::move(finish_files));

  if (every_part_merged) {
    if (!checkpoint) {
      claim.finish("failed");
      co_return notes_import::Failed{checkpoint.error().reason()};
    }
    claim.finish("done");
    co_return notes_import::Completed{stats};
  }
  const std::string status = cancel.is_cancelled() ? "aborted" : stats.parts_done == 0 ? "failed" : "partial";
  claim.finish(status);
  co_return notes_import::Ended{status, first_error.value_or("chunk(s) did not merge"), stats};
}

}  // namespace corvanel::agents::extraction
