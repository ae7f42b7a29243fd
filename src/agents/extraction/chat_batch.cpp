#include "agents/extraction/chat_batch.h"

#include "agents/extraction/extractor.h"
#include "agents/extraction/part_run.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/json_write.h"
#include "base/log.h"
#include "engine/output_budget.h"
#include "platform/clock.h"
#include "store/graph/files.h"
#include "store/session/chat_write.h"
#include "store/session/coverage_rows.h"

#include <set>

namespace corvanel::agents::extraction {
namespace {

constexpr std::string_view kChatBatchLog = "corvanel_agents::extraction";
constexpr std::string_view kManualLogTarget = "corvanel_api::routes::graph";

using store::session::ExtractionChunk;

// What a batch found before it claimed the chat.
struct Prepared {
  ExtractionEngines engines;
  store::session::SessionRecord record;
  std::vector<ExtractionChunk> chunks;  // empty: nothing left to fold
  turn::ChatWindowPtr window;           // the chat's, which every model call of the batch is fitted in
};

struct BatchRun {
  std::expected<ExtractionStats, ExtractionError> outcome;
  bool claimed = false;
};

std::optional<std::string> subject_discipline(const store::session::SessionRecord& record) {
  if (!record.subject) return std::nullopt;
  const auto* subject = std::get_if<store::SessionSubject>(&*record.subject);
  if (subject == nullptr) return std::nullopt;
  return subject->discipline;
}

// The stretch budget on the extractor's window: half of what its instructions and tool leave,
// the other half for the digest and the reply, so that a window smaller than the model's stated
// one still takes whole requests; the setting's own where that is more.
std::uint64_t fitted_chunk_tokens(std::uint64_t budget, std::optional<std::uint64_t> window) {
  if (!window) return budget;
  const PassageIds none;
  const std::uint64_t frame = (extraction_system_prompt(none).size() +
                               base::encode_json_compact(extractor_tool(none).input_schema).size()) /
                              engine::kBytesPerEstimatedToken;
  const std::uint64_t room = *window > frame ? (*window - frame) / 2 : 0;
  return std::min(budget, std::max(room, 2 * engine::kReplyFloorTokens));
}

// Steps that read files, on the blocking pool: engines, the chat, the coverage rows, the
// stretches.
std::expected<Prepared, ExtractionError> prepare_batch(const ExtractionRegistry& registry, const std::string& chat_id) {
  auto engines = resolve_extraction_engines(registry);
  if (!engines) return std::unexpected(ExtractionRefused{std::move(engines.error())});
  auto record = load_session_for_run(registry, chat_id);
  if (!record) return std::unexpected(std::move(record.error()));
  auto rows = store::graph::read_coverage_rows(*registry.graph);
  if (!rows) return std::unexpected(ExtractionStoreFailure{rows.error().text()});
  auto units = store::session::messages_outside_coverage(*record, rows->records);
  auto window = std::make_shared<turn::ChatWindow>(registry.chats, chat_id, *record);
  Prepared prepared{std::move(*engines), std::move(*record), {}, window};
  if (units.empty()) return prepared;
  const std::uint64_t budget =
      fitted_chunk_tokens(registry.settings().extraction_chunk_tokens, window->window_for(*prepared.engines.extractor));
  prepared.chunks = store::session::chunk_units(std::move(units), budget);
  return prepared;
}

// A failure before the claim: the note and the "refused" end, except for a chat that is gone.
void report_unclaimed_failure(ExtractionRegistry& registry, const std::string& chat_id, const ExtractionError& error) {
  if (std::holds_alternative<ChatNotFound>(error)) return;
  record_last_failure(registry, chat_id, extraction_error_text(error), extraction_error_code(error));
  broadcast_progress(registry, extraction_event::Finished{"refused", chat_id});
}

boost::asio::awaitable<BatchRun> run_one_batch(ExtractionRegistryPtr registry, std::string chat_id) {
  auto prepare = [registry, chat_id] { return prepare_batch(*registry, chat_id); };
  auto prepared = co_await base::run_blocking(std::move(prepare));
  if (!prepared) {
    report_unclaimed_failure(*registry, chat_id, prepared.error());
    co_return BatchRun{std::unexpected(std::move(prepared.error())), false};
  }
  std::vector<ExtractionChunk>& chunks = prepared->chunks;
  if (chunks.empty()) co_return BatchRun{ExtractionStats{}, false};

  const std::optional<std::string> discipline = subject_discipline(prepared->record);
  const std::string batch_id = next_batch_id(*registry);
  const base::CancelSignal cancel;
  const std::uint64_t count = chunks.size();
  std::vector<RunEntryPtr> entries;
  entries.reserve(count);
  for (std::uint64_t i = 1; i <= count; ++i) {
    entries.push_back(new_run_entry(chat_id, prepared->record.title, batch_id, i, count, cancel));
  }
  if (!register_chat_batch(*registry, chat_id, entries)) {
    co_return BatchRun{ExtractionStats{}, false};
  }

  const std::uint64_t started_ms = platform::unix_millis_now();
  ExtractionStats stats{.parts = count};
  StageAccumulators usage = new_stage_accumulators();
  std::string status = "done";
  std::optional<std::string> first_error;
  auto chats = registry->chats;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cancel.is_cancelled()) {
      status = "aborted";
      break;
    }
    std::set<std::string> passage_ids;
    for (const auto& unit : chunks[i].units) passage_ids.insert(unit.message_id);
    std::string source_text = render_chunk_passages(chunks[i].units);
    std::vector<ExtractionChunk> stretch;
    stretch.push_back(std::move(chunks[i]));
    ExtractionPart part{
        .source_text = std::move(source_text),
        .coverage_rows = store::session::coverage_rows_for_chunks(chat_id, base::now_iso_timestamp(), stretch),
        .registry = registry,
        .run = entries[i],
        .extractor = prepared->engines.extractor,
        .auditor = prepared->engines.auditor,
        .chat_id = chat_id,
        .source_alive = [chats, chat_id] { return chats->session_exists(chat_id); },
        .usage = usage,
        .cancel = cancel,
        .passage_ids = std::move(passage_ids),
        .discipline = discipline,
        .window = prepared->window,
    };
    auto merged = co_await run_part_guarded(*registry, std::move(part));
    if (merged) {
      add_merged_part(stats, *merged);
      continue;
    }
    if (cancel.is_cancelled()) {
      log::info(kChatBatchLog, "extraction aborted chat={} error={}", chat_id, merged.error());
      status = "aborted";
      break;
    }
    log::error(kChatBatchLog, "batch failed chat={} part={} error={}", chat_id, i + 1, merged.error());
    stats.parts_failed += 1;
    if (!first_error) first_error = merged.error();
    if (status == "done") status = "failed";
  }

  auto append = [registry, chat_id, batch_id, started_ms, stats, usage] {
    append_run_usage(*registry, chat_id, batch_id, started_ms, stats, usage);
  };
  co_await store::session::run_chat_write(registry->chats, chat_id, std::move(append));
  if (stats.parts_failed > 0) {
    record_last_failure(*registry, chat_id,
                        std::to_string(stats.parts_failed) + " of " + std::to_string(stats.parts) +
                            " extraction part(s) failed: " + first_error.value_or("unknown error"));
  } else if (stats.parts_done > 0) {
    clear_last_failure(*registry, chat_id);
  }
  finish_extraction_runs(*registry, chat_id, status);
  co_return BatchRun{stats, true};
}

void log_batch_error(std::string_view chat_id, const ExtractionError& error) {
  if (std::holds_alternative<ChatNotFound>(error)) return;
  if (auto code = extraction_error_code(error)) {
    log::info(kChatBatchLog, "extraction refused chat={} code={}", chat_id, *code);
  } else {
    log::error(kChatBatchLog, "extraction failed chat={} error={}", chat_id, extraction_error_text(error));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<ExtractionStats, ExtractionError>> run_extraction_batch(
    ExtractionRegistryPtr registry, std::string chat_id) {
  BatchRun run = co_await run_one_batch(registry, chat_id);
  // Batches asked for while this one ran: one more pass folds what they would have.
  bool claimed = run.claimed;
  while (claimed && take_batch_request(*registry, chat_id)) {
    BatchRun again = co_await run_one_batch(registry, chat_id);
    if (!again.outcome) log_batch_error(chat_id, again.outcome.error());
    claimed = again.claimed;
  }
  co_return std::move(run.outcome);
}

boost::asio::awaitable<void> manual_extraction_task(ExtractionRegistryPtr registry, std::string chat_id) {
  auto outcome = co_await run_extraction_batch(registry, chat_id);
  if (!outcome) {
    log::warn(kManualLogTarget, "manual extraction failed chat={} error={}", chat_id,
              extraction_error_text(outcome.error()));
  }
}

}  // namespace corvanel::agents::extraction
