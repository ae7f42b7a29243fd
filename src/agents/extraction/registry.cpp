#include "agents/extraction/registry.h"

#include "agents/extraction/part_run.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/log.h"
#include "platform/clock.h"
#include "store/graph/files.h"

#include <algorithm>
#include <exception>

namespace corvanel::agents::extraction {
namespace {

constexpr std::string_view kRegistryLog = "corvanel_agents::extraction";

constexpr std::string_view kDigestHeader =
    "The graph so far for this source (build on it; reference these ids verbatim; do not restate them):\n";
constexpr std::string_view kChainsHeading = "\n\nChains already asserted by this source:";
// What of the source's map goes into each request, in bytes of its lines.
constexpr std::size_t kDigestNodeBytes = 16 * 1024;
constexpr std::size_t kDigestChainBytes = 4 * 1024;

bool names_source(const std::vector<store::graph::ProvenancePoint>& provenance, std::string_view chat_id) {
  return std::ranges::any_of(provenance, [&](const auto& point) { return point.chat_id == chat_id; });
}

void append_joined(std::string& out, const std::vector<std::string>& parts, std::string_view separator) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
}

}  // namespace

std::string_view phase_name(ExtractionPhase phase) {
  switch (phase) {
    case ExtractionPhase::queued: return "queued";
    case ExtractionPhase::extracting: return "extracting";
    case ExtractionPhase::waiting: return "waiting";
    case ExtractionPhase::auditing: return "auditing";
    case ExtractionPhase::merging: return "merging";
  }
  return "queued";
}

ExtractionRegistry::ExtractionRegistry(std::shared_ptr<store::graph::GraphStore> graph,
                                       std::shared_ptr<store::session::ChatStore> chats,
                                       std::shared_ptr<const engine::EngineSource> engines, SettingsSource settings,
                                       graphmap::GraphMapPtr knowledge, PartRunner part_runner)
    : graph(std::move(graph)),
      chats(std::move(chats)),
      engines(std::move(engines)),
      settings(std::move(settings)),
      knowledge(std::move(knowledge)),
      part_runner(std::move(part_runner)) {}

ExtractionRegistryPtr extraction_registry(std::shared_ptr<store::graph::GraphStore> graph,
                                          std::shared_ptr<store::session::ChatStore> chats,
                                          std::shared_ptr<const engine::EngineSource> engines,
                                          SettingsSource settings, graphmap::GraphMapPtr knowledge,
                                          PartRunner part_runner) {
  return std::make_shared<ExtractionRegistry>(std::move(graph), std::move(chats), std::move(engines),
                                              std::move(settings), std::move(knowledge), std::move(part_runner));
}

boost::asio::awaitable<std::expected<store::graph::Merged, std::string>> run_part_guarded(
    const ExtractionRegistry& registry, ExtractionPart part) {
  std::exception_ptr crash;
  try {
    co_return co_await registry.part_runner(std::move(part));
  } catch (...) {
    crash = std::current_exception();
  }
  co_return std::unexpected("extraction part crashed: " + base::describe_exception(crash));
}

std::string format_batch_id(std::uint64_t unix_ms, std::uint64_t sequence) {
  std::string digits = std::to_string(sequence);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return base::format_iso_timestamp(unix_ms) + "#" + digits;
}

std::string next_batch_id(ExtractionRegistry& registry) {
  const std::uint64_t sequence = registry.batch_counter_.fetch_add(1);
  return format_batch_id(platform::unix_millis_now(), sequence);
}

RunEntryPtr new_run_entry(std::string chat_id, std::string title, std::string started_at, std::uint64_t index,
                          std::uint64_t count, base::CancelSignal cancel) {
  ExtractionRun run{.chat_id = std::move(chat_id),
                    .title = std::move(title),
                    .started_at = std::move(started_at),
                    .usage = Json(nullptr),
                    .index = index,
                    .count = count,
                    .phase = ExtractionPhase::queued};
  return std::make_shared<RunEntry>(std::move(run), std::move(cancel));
}

namespace {

// Under the runs lock.
bool register_locked(std::map<std::string, std::vector<RunEntryPtr>, std::less<>>& runs, std::string_view chat_id,
                     std::vector<RunEntryPtr>& entries, std::vector<RunEntryPtr>& released) {
  auto found = runs.find(chat_id);
  if (found == runs.end()) {
    runs.emplace(std::string(chat_id), std::move(entries));
    return true;
  }
  if (!found->second.empty()) {
    released = std::move(entries);
    return false;
  }
  released = std::exchange(found->second, std::move(entries));
  return true;
}

}  // namespace

bool register_extraction_runs(ExtractionRegistry& registry, std::string_view chat_id,
                              std::vector<RunEntryPtr> entries) {
  std::vector<RunEntryPtr> released;  // refused entries, or an empty list replaced: freed after the lock
  std::lock_guard lock(registry.runs_mutex_);
  if (registry.held_.contains(chat_id)) return false;
  return register_locked(registry.runs_, chat_id, entries, released);
}

bool register_chat_batch(ExtractionRegistry& registry, std::string_view chat_id, std::vector<RunEntryPtr> entries) {
  std::vector<RunEntryPtr> released;
  std::lock_guard lock(registry.runs_mutex_);
  if (registry.held_.contains(chat_id)) return false;
  if (register_locked(registry.runs_, chat_id, entries, released)) return true;
  registry.batch_requests_.emplace(chat_id);
  return false;
}

void set_run_phase(const ExtractionRegistry& registry, RunEntry& entry, ExtractionPhase phase) {
  extraction_event::Progress event;
  {
    std::lock_guard lock(entry.mutex);
    entry.run.phase = phase;
    event = {phase, entry.run.index, entry.run.chat_id};
  }
  broadcast_progress(registry, std::move(event));
}

void finish_extraction_runs(ExtractionRegistry& registry, std::string_view chat_id, std::string_view status) {
  std::vector<RunEntryPtr> removed;
  {
    std::lock_guard lock(registry.runs_mutex_);
    if (auto found = registry.runs_.find(chat_id); found != registry.runs_.end()) {
      removed = std::move(found->second);
      registry.runs_.erase(found);
    }
  }
  broadcast_progress(registry, extraction_event::Finished{std::string(status), std::string(chat_id)});
}

bool take_batch_request(ExtractionRegistry& registry, std::string_view chat_id) {
  std::lock_guard lock(registry.runs_mutex_);
  auto found = registry.batch_requests_.find(chat_id);
  if (found == registry.batch_requests_.end()) return false;
  registry.batch_requests_.erase(found);
  return true;
}

bool abort_extraction_runs(ExtractionRegistry& registry, std::string_view chat_id) {
  std::lock_guard lock(registry.runs_mutex_);
  // The learner stopped this source's extraction: a batch asked for meanwhile does not start
  // behind their back once the aborted one has wound down.
  if (auto request = registry.batch_requests_.find(chat_id); request != registry.batch_requests_.end()) {
    registry.batch_requests_.erase(request);
  }
  auto found = registry.runs_.find(chat_id);
  if (found == registry.runs_.end() || found->second.empty()) return false;
  for (const RunEntryPtr& entry : found->second) {
    std::lock_guard entry_lock(entry->mutex);
    entry->cancel.cancel();
  }
  return true;
}

bool hold_extraction_source(ExtractionRegistry& registry, std::string_view chat_id) {
  std::lock_guard lock(registry.runs_mutex_);
  return registry.held_.emplace(chat_id).second;
}

void release_extraction_source(ExtractionRegistry& registry, std::string_view chat_id) {
  std::lock_guard lock(registry.runs_mutex_);
  if (auto found = registry.held_.find(chat_id); found != registry.held_.end()) registry.held_.erase(found);
}

std::vector<ExtractionRun> list_extraction_runs(const ExtractionRegistry& registry) {
  std::vector<ExtractionRun> runs;
  std::lock_guard lock(registry.runs_mutex_);
  for (const auto& [key, entries] : registry.runs_) {
    for (const RunEntryPtr& entry : entries) {
      std::lock_guard entry_lock(entry->mutex);
      runs.push_back(entry->run);
    }
  }
  std::ranges::stable_sort(runs, std::less<>{}, &ExtractionRun::started_at);
  return runs;
}

bool extraction_running(const ExtractionRegistry& registry, std::string_view chat_id) {
  std::lock_guard lock(registry.runs_mutex_);
  auto found = registry.runs_.find(chat_id);
  return found != registry.runs_.end() && !found->second.empty();
}

ExtractionEventReceiver subscribe_progress(const ExtractionRegistry& registry) { return registry.progress_.subscribe(); }

void broadcast_progress(const ExtractionRegistry& registry, ExtractionEvent event) {
  registry.progress_.send(std::move(event));
}

void record_last_failure(ExtractionRegistry& registry, std::string_view chat_id, std::string message,
                         std::optional<std::string> code) {
  LastFailure failure{base::now_iso_timestamp(), std::move(message), std::move(code)};
  std::lock_guard lock(registry.failures_mutex_);
  registry.failures_.insert_or_assign(std::string(chat_id), std::move(failure));
}

std::optional<LastFailure> last_failure(const ExtractionRegistry& registry, std::string_view chat_id) {
  std::lock_guard lock(registry.failures_mutex_);
  auto found = registry.failures_.find(chat_id);
  if (found == registry.failures_.end()) return std::nullopt;
  return found->second;
}

void clear_last_failure(ExtractionRegistry& registry, std::string_view chat_id) {
  std::lock_guard lock(registry.failures_mutex_);
  if (auto found = registry.failures_.find(chat_id); found != registry.failures_.end()) registry.failures_.erase(found);
}

// --- Usage ---

StageAccumulators new_stage_accumulators() { return {}; }

Stages stages_snapshot(const StageAccumulators& accumulators) {
  return Stages{.extractor = accumulators.extractor, .auditor = accumulators.auditor, .extra = {}};
}

namespace {

// What a listing shows of a stage: its latest steps, the earlier ones folded into its first, so
// that every part of a long import holds a snapshot of bounded size (the batch's record keeps
// every step).
constexpr std::size_t kListedStepsKept = 8;

void add_count(std::optional<std::uint64_t>& to, const std::optional<std::uint64_t>& from) {
  if (from) to = to.value_or(0) + *from;
}

StageUsage listed_stage(const StageUsage& stage) {
  if (stage.steps.size() <= kListedStepsKept) return stage;
  StageUsage listed{.model = stage.model, .steps = {}, .extra = stage.extra};
  const std::size_t folded = stage.steps.size() - (kListedStepsKept - 1);
  store::session::CallUsage earlier;
  for (std::size_t i = 0; i < folded; ++i) {
    const store::session::CallUsage& step = stage.steps[i];
    add_count(earlier.input_tokens, step.input_tokens);
    add_count(earlier.output_tokens, step.output_tokens);
    add_count(earlier.cache_read_tokens, step.cache_read_tokens);
    add_count(earlier.cache_write_tokens, step.cache_write_tokens);
    add_count(earlier.cache_write_1h_tokens, step.cache_write_1h_tokens);
    add_count(earlier.reasoning_tokens, step.reasoning_tokens);
  }
  listed.steps.push_back(std::move(earlier));
  // One at a time: a step's kept keys cannot be assigned, only copied into place.
  for (std::size_t i = folded; i < stage.steps.size(); ++i) listed.steps.push_back(stage.steps[i]);
  return listed;
}

}  // namespace

void set_run_usage(RunEntry& entry, const StageAccumulators& accumulators) {
  Json usage(nullptr);
  try {
    usage = base::to_json_value(Stages{.extractor = listed_stage(accumulators.extractor),
                                       .auditor = listed_stage(accumulators.auditor),
                                       .extra = {}});
  } catch (const std::exception&) {
    usage = Json(nullptr);
  }
  std::lock_guard lock(entry.mutex);
  entry.run.usage = std::move(usage);
}

void add_merged_part(ExtractionStats& stats, const store::graph::Merged& merged) {
  stats.parts_done += 1;
  stats.nodes_appended += merged.new_propositions;
  stats.links_appended += merged.linked_propositions;
  stats.chains_appended += merged.chains_appended;
  stats.chains_dropped += merged.chains_dropped;
}

store::session::RunUsage build_run_usage(std::string_view batch_id, std::uint64_t started_ms, std::uint64_t now_ms,
                                         std::string_view now_iso, const ExtractionStats& stats,
                                         const StageAccumulators& accumulators) {
  store::session::RunUsage usage;
  usage.started_at = std::string(batch_id);
  usage.at = std::string(now_iso);
  usage.duration_ms = now_ms >= started_ms ? now_ms - started_ms : 0;
  if (stats.parts_done > 0) {
    Json counts = Json::object();
    counts["nodesAppended"] = stats.nodes_appended;
    counts["linksAppended"] = stats.links_appended;
    counts["chainsAppended"] = stats.chains_appended;
    counts["chainsDropped"] = stats.chains_dropped;
    usage.stats = std::move(counts);
  }
  usage.stages = stages_snapshot(accumulators);
  return usage;
}

void append_run_usage(ExtractionRegistry& registry, std::string_view chat_id, std::string_view batch_id,
                      std::uint64_t started_ms, const ExtractionStats& stats, const StageAccumulators& accumulators) {
  store::session::RunUsage usage = build_run_usage(batch_id, started_ms, platform::unix_millis_now(),
                                                   base::now_iso_timestamp(), stats, accumulators);
  const store::session::ChatStore& chats = *registry.chats;
  auto failed = [&](const store::StoreError& error) {
    log::warn(kRegistryLog, "run-usage append failed chat={} error={}", chat_id, error.text());
  };
  auto lock = chats.lock(chat_id);
  auto loaded = chats.load_session(chat_id);
  if (!loaded) return failed(loaded.error());
  if (!*loaded) return;
  store::session::SessionRecord& record = **loaded;
  const bool recorded = std::ranges::any_of(
      record.extractions, [&](const store::session::RunUsage& run) { return run.started_at == batch_id; });
  if (!recorded) record.extractions.push_back(std::move(usage));
  if (auto saved = chats.save_session(record); !saved) failed(saved.error());
}

// --- Digest ---

std::expected<GraphDigest, std::string> graph_digest_for_source(const store::graph::GraphStore& graph,
                                                                std::string_view chat_id) {
  auto nodes = store::graph::read_node_lines(graph);
  if (!nodes) return std::unexpected(nodes.error().text());
  auto chains = store::graph::read_chain_lines(graph);
  if (!chains) return std::unexpected(chains.error().text());

  // The source's latest nodes, as many as the budget holds (at least the newest): a long
  // import's map must not grow every later request without bound.
  std::vector<std::string> lines;
  std::size_t taken_bytes = 0;
  GraphDigest digest;
  const auto& records = nodes->records;
  for (auto node = records.rbegin(); node != records.rend(); ++node) {
    if (!names_source(node->provenance, chat_id)) continue;
    std::string line = "\n" + node->id + " \u2014 " + node->name + ": " + node->statement;
    if (!lines.empty() && taken_bytes + line.size() > kDigestNodeBytes) break;
    taken_bytes += line.size();
    digest.node_ids.insert(node->id);
    lines.push_back(std::move(line));
  }
  if (digest.node_ids.empty()) return digest;
  std::string text(kDigestHeader);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) text += *line;

  // The source's latest chains, within their own budget.
  std::vector<std::string> chain_lines;
  taken_bytes = 0;
  for (auto chain = chains->records.rbegin(); chain != chains->records.rend(); ++chain) {
    if (!names_source(chain->provenance, chat_id)) continue;
    std::string line = "\n";
    append_joined(line, chain->premises, " + ");
    if (chain->relation == store::graph::ChainRelation::entails) {
      line += " -> ";
    } else {
      line += " -[";
      line += store::graph::chain_relation_name(chain->relation);
      line += "]-> ";
    }
    line += chain->conclusion;
    if (taken_bytes + line.size() > kDigestChainBytes) break;
    taken_bytes += line.size();
    chain_lines.push_back(std::move(line));
  }
  if (!chain_lines.empty()) {
    text += kChainsHeading;
    for (auto line = chain_lines.rbegin(); line != chain_lines.rend(); ++line) text += *line;
  }
  digest.text = std::move(text);
  return digest;
}

}  // namespace corvanel::agents::extraction
