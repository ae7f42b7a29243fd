#pragma once
// The extraction registry: the core's one coordinator of knowledge-extraction work, made once
// when the application state is built and shared with every chat batch, notes import, part run
// and route that shows or stops extraction.
//
// A batch works on one source, named by its source key (`chat_id`: a chat id, or an imported
// file's "src_…" id), and splits it into parts. All parts of a batch are registered together
// under the key, share one cancellation signal and one batch id, and leave together when the
// batch finishes. "Running", wherever the system speaks of extraction, means listed here.
//
//   auto entries = ...;                                    // one RunEntry per part, phase queued
//   if (!register_extraction_runs(*registry, chat_id, entries)) co_return;  // already running
//   set_run_phase(*registry, *entries[0], ExtractionPhase::extracting);     // announced
//   finish_extraction_runs(*registry, chat_id, "done");                      // leaves, announced
//
// Two gates order the part runs of every source: `extract_permits` (three extractors at a time)
// and `graph_lock` (one audit-and-merge at a time); every wait on them races the batch's
// cancellation signal. Every phase change, every end of a batch and every merge is announced on
// the progress channel, which the application state relays to its event bus.
//
// Locks: the runs table, each run entry and the failure notes have their own mutexes, never
// held across a wait; the table is taken before an entry, never the other way; events are sent
// after the locks are released. Any thread may call any operation; none of them fails.
#include "agents/extraction/run_info.h"
#include "agents/tools/graphmap/graph_map.h"
#include "base/async/broadcast.h"
#include "base/async/cancel.h"
#include "base/async/mutex.h"
#include "base/async/semaphore.h"
#include "base/json.h"
#include "engine/engine_source.h"
#include "store/graph/merge.h"
#include "store/graph/store.h"
#include "store/session/store.h"
#include "store/session/usage.h"
#include "store/settings/settings_view.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::agents::extraction {

using store::session::StageUsage;
using store::session::Stages;

using store::settings::SettingsSource;

inline constexpr std::size_t kExtractPermits = 3;
inline constexpr std::size_t kProgressCapacity = 256;

// One registered part: its listed record and a clone of its batch's cancellation signal,
// behind the entry's own mutex. Held by the registry while registered and by the part that
// works on it, so a part may still update its entry after its batch has left the registry.
struct RunEntry {
  RunEntry(ExtractionRun run, base::CancelSignal cancel) : run(std::move(run)), cancel(std::move(cancel)) {}

  mutable std::mutex mutex;
  ExtractionRun run;
  base::CancelSignal cancel;
};
using RunEntryPtr = std::shared_ptr<RunEntry>;

// What the progress channel carries (in process only).
namespace extraction_event {
// A part entered `phase`.
struct Progress {
  ExtractionPhase phase = ExtractionPhase::queued;
  std::uint64_t index = 0;
  std::string chat_id;
  friend bool operator==(const Progress&, const Progress&) = default;
};
// A batch ended (or was refused before it ran): "done", "partial", "failed", "aborted",
// "refused".
struct Finished {
  std::string status;
  std::string chat_id;
  friend bool operator==(const Finished&, const Finished&) = default;
};
// A part merged into the graph; `revision` is the graph folder's change stamp after it. Open
// views of the map reload on it.
struct GraphChanged {
  std::uint64_t revision = 0;
  std::string chat_id;
  friend bool operator==(const GraphChanged&, const GraphChanged&) = default;
};
}  // namespace extraction_event

using ExtractionEvent =
    std::variant<extraction_event::Progress, extraction_event::Finished, extraction_event::GraphChanged>;
using ExtractionEventReceiver = base::BroadcastReceiver<ExtractionEvent>;

// The last failure of a source, as the chat view shows it. Kept in memory only.
struct LastFailure {
  std::string at;       // when it was recorded (ISO-8601 UTC with milliseconds)
  std::string message;
  std::optional<std::string> code;  // "models_not_configured", "provider_key_missing", ...
  friend bool operator==(const LastFailure&, const LastFailure&) = default;
};

struct ExtractionPart;

// Runs one part (digest, extractor, audit, merge). The application uses run_extraction_part
// (part_run.h); tests put a stand-in here.
using PartRunner = std::function<boost::asio::awaitable<std::expected<store::graph::Merged, std::string>>(ExtractionPart)>;

class ExtractionRegistry {
 public:
  ExtractionRegistry(std::shared_ptr<store::graph::GraphStore> graph, std::shared_ptr<store::session::ChatStore> chats,
                     std::shared_ptr<const engine::EngineSource> engines, SettingsSource settings,
                     graphmap::GraphMapPtr knowledge, PartRunner part_runner);
  ExtractionRegistry(const ExtractionRegistry&) = delete;
  ExtractionRegistry& operator=(const ExtractionRegistry&) = delete;

  const std::shared_ptr<store::graph::GraphStore> graph;
  const std::shared_ptr<store::session::ChatStore> chats;
  const std::shared_ptr<const engine::EngineSource> engines;
  const SettingsSource settings;
  // The map reader behind the identity audit's graph tools.
  const graphmap::GraphMapPtr knowledge;
  const PartRunner part_runner;
  // At most three parts extract at the same time, over all sources.
  const base::Semaphore extract_permits{kExtractPermits};
  // One part at a time audits and merges into the graph.
  const base::AsyncMutex graph_lock;

 private:
  friend std::string next_batch_id(ExtractionRegistry& registry);
  friend bool register_extraction_runs(ExtractionRegistry& registry, std::string_view chat_id,
                                       std::vector<RunEntryPtr> entries);
  friend void finish_extraction_runs(ExtractionRegistry& registry, std::string_view chat_id, std::string_view status);
  friend bool register_chat_batch(ExtractionRegistry& registry, std::string_view chat_id,
                                  std::vector<RunEntryPtr> entries);
  friend bool take_batch_request(ExtractionRegistry& registry, std::string_view chat_id);
  friend bool abort_extraction_runs(ExtractionRegistry& registry, std::string_view chat_id);
  friend bool hold_extraction_source(ExtractionRegistry& registry, std::string_view chat_id);
  friend void release_extraction_source(ExtractionRegistry& registry, std::string_view chat_id);
  friend std::vector<ExtractionRun> list_extraction_runs(const ExtractionRegistry& registry);
  friend bool extraction_running(const ExtractionRegistry& registry, std::string_view chat_id);
  friend ExtractionEventReceiver subscribe_progress(const ExtractionRegistry& registry);
  friend void broadcast_progress(const ExtractionRegistry& registry, ExtractionEvent event);
  friend void record_last_failure(ExtractionRegistry& registry, std::string_view chat_id, std::string message,
                                  std::optional<std::string> code);
  friend std::optional<LastFailure> last_failure(const ExtractionRegistry& registry, std::string_view chat_id);
  friend void clear_last_failure(ExtractionRegistry& registry, std::string_view chat_id);

  base::Broadcast<ExtractionEvent> progress_{kProgressCapacity};
  mutable std::mutex runs_mutex_;
  std::map<std::string, std::vector<RunEntryPtr>, std::less<>> runs_;
  // Chats whose batch was asked for while one ran; each runs once more when that one ends.
  std::set<std::string, std::less<>> batch_requests_;
  // Sources that may not register a batch now (a chat being deleted).
  std::set<std::string, std::less<>> held_;
  std::atomic<std::uint64_t> batch_counter_{0};
  mutable std::mutex failures_mutex_;
  std::map<std::string, LastFailure, std::less<>> failures_;
};
using ExtractionRegistryPtr = std::shared_ptr<ExtractionRegistry>;

// Runs a part with the registry's part runner; an exception escaping it becomes the part's
// failure ("extraction part crashed: …"), so that its batch always finishes and frees its slot.
boost::asio::awaitable<std::expected<store::graph::Merged, std::string>> run_part_guarded(
    const ExtractionRegistry& registry, ExtractionPart part);

// A new registry: no runs, no failures, the counter at 0, no subscriber yet.
ExtractionRegistryPtr extraction_registry(std::shared_ptr<store::graph::GraphStore> graph,
                                          std::shared_ptr<store::session::ChatStore> chats,
                                          std::shared_ptr<const engine::EngineSource> engines,
                                          SettingsSource settings, graphmap::GraphMapPtr knowledge,
                                          PartRunner part_runner);

// A new batch id: now (ISO-8601 UTC with milliseconds), "#", and the counter's value before it
// was incremented, zero-padded to six digits. Ids sort in the order their batches began.
std::string next_batch_id(ExtractionRegistry& registry);
// Batch ids from a given instant (milliseconds since 1970) and counter value.
std::string format_batch_id(std::uint64_t unix_ms, std::uint64_t sequence);

// A new entry of part `index` of `count`, phase queued, usage null.
RunEntryPtr new_run_entry(std::string chat_id, std::string title, std::string started_at, std::uint64_t index,
                          std::uint64_t count, base::CancelSignal cancel);

// Registers a batch's entries (in part order) under the key; false, and the entries are
// dropped, when the key already has registered entries or is held.
bool register_extraction_runs(ExtractionRegistry& registry, std::string_view chat_id, std::vector<RunEntryPtr> entries);

// Stores the phase in the entry, then announces it.
void set_run_phase(const ExtractionRegistry& registry, RunEntry& entry, ExtractionPhase phase);

// Removes the key's entries and announces Finished{status} (also when nothing was registered).
void finish_extraction_runs(ExtractionRegistry& registry, std::string_view chat_id, std::string_view status);

// A chat batch's registration: as register_extraction_runs, except that a refused batch is
// remembered, in the same step, so that the running batch runs once more when it ends (the
// prose of a turn that settled meanwhile is not left out until a later turn).
bool register_chat_batch(ExtractionRegistry& registry, std::string_view chat_id, std::vector<RunEntryPtr> entries);
// Whether a batch of the chat was refused since the running one registered; the request is taken.
bool take_batch_request(ExtractionRegistry& registry, std::string_view chat_id);

// Fires the cancellation signal of every entry of the key (they stay listed until their batch
// finishes) and forgets a remembered batch request of it; true when there was an entry.
bool abort_extraction_runs(ExtractionRegistry& registry, std::string_view chat_id);

// Keeps batches of the key from registering until it is released (a chat's deletion holds its
// chat meanwhile): a refused chat batch is not remembered either. False when the key was
// already held.
bool hold_extraction_source(ExtractionRegistry& registry, std::string_view chat_id);
void release_extraction_source(ExtractionRegistry& registry, std::string_view chat_id);

// Copies of every registered run, sorted by `started_at` (stable: a batch's parts in order).
std::vector<ExtractionRun> list_extraction_runs(const ExtractionRegistry& registry);
// Whether any run of the key is listed.
bool extraction_running(const ExtractionRegistry& registry, std::string_view chat_id);

// A receiver of the events sent from now on.
ExtractionEventReceiver subscribe_progress(const ExtractionRegistry& registry);
// Sends to every current receiver; dropped when there is none. A receiver more than 256 events
// behind loses the oldest and is told how many.
void broadcast_progress(const ExtractionRegistry& registry, ExtractionEvent event);

// Replaces the key's failure note (stamped now).
void record_last_failure(ExtractionRegistry& registry, std::string_view chat_id, std::string message,
                         std::optional<std::string> code = std::nullopt);
std::optional<LastFailure> last_failure(const ExtractionRegistry& registry, std::string_view chat_id);
void clear_last_failure(ExtractionRegistry& registry, std::string_view chat_id);

// --- Usage of a batch ---

// The extractor's and the auditor's usage of a batch, added to by its parts in call order.
struct StageAccumulators {
  StageUsage extractor;
  StageUsage auditor;
};
StageAccumulators new_stage_accumulators();
// Both stages, copied.
Stages stages_snapshot(const StageAccumulators& accumulators);
// The entry's live usage becomes the JSON form of the snapshot (null should it not build), each
// stage's steps beyond its latest 8 folded into its first (their counts summed): a long
// import's parts each hold a bounded snapshot, with the totals whole.
void set_run_usage(RunEntry& entry, const StageAccumulators& accumulators);

// What a batch did: parts, parts merged, parts failed, and the totals over the merged parts.
struct ExtractionStats {
  std::uint64_t parts = 0;
  std::uint64_t parts_done = 0;
  std::uint64_t parts_failed = 0;
  std::uint64_t nodes_appended = 0;
  std::uint64_t links_appended = 0;
  std::uint64_t chains_appended = 0;
  std::uint64_t chains_dropped = 0;
  friend bool operator==(const ExtractionStats&, const ExtractionStats&) = default;
};
// Adds a merged part's counts.
void add_merged_part(ExtractionStats& stats, const store::graph::Merged& merged);

// The chat's usage record of a batch: startedAt, at, durationMs (0 when the clock went back),
// stats (only when a part merged) and stages.
store::session::RunUsage build_run_usage(std::string_view batch_id, std::uint64_t started_ms, std::uint64_t now_ms,
                                         std::string_view now_iso, const ExtractionStats& stats,
                                         const StageAccumulators& accumulators);

// Appends the batch's usage record to the chat's `extractions` under the chat's write lock,
// unless the chat already holds one of this batch id. A deleted chat is skipped silently; a
// store failure is logged ("run-usage append failed") and the usage is lost. Blocking file work.
void append_run_usage(ExtractionRegistry& registry, std::string_view chat_id, std::string_view batch_id,
                      std::uint64_t started_ms, const ExtractionStats& stats, const StageAccumulators& accumulators);

// --- Graph digest ---

// What the graph already holds from one source: the extractor builds on it, and its node ids
// are the existing ids a submitted chain may name. `text` is absent when no node of the graph
// came from the source. Bounded whatever the source's share of the map: the source's latest
// nodes that 16 KiB of lines hold (the newest always), and the latest of its chains that 4 KiB
// hold, each list in file order.
struct GraphDigest {
  std::optional<std::string> text;
  std::set<std::string> node_ids;
};
// Reads the node and chain files (blocking); fails with the store error's text.
std::expected<GraphDigest, std::string> graph_digest_for_source(const store::graph::GraphStore& graph,
                                                                std::string_view chat_id);

}  // namespace corvanel::agents::extraction
