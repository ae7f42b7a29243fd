/*
 * Decides whether a chat has gathered enough uncovered text and, if so, runs its extraction batch.
 * The decision reads files, so it goes to the blocking pool, and the coroutine resumes with an
 * error, a no or a yes. Failures of either stage end in the log and the caller gets no result.
 */
#include "app/turns/post_turn_extraction.h"

#include "agents/extraction/chat_batch.h"
#include "agents/refusal/refusal.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "store/graph/files.h"
#include "store/session/coverage.h"

#include <numeric>
#include <variant>

namespace corvanel::app::turns {

namespace {

namespace asio = boost::asio;
namespace extraction = agents::extraction;

constexpr std::string_view kPostTurnExtractionLog = "corvanel_api::turns";

// Whether the chat's uncovered teaching prose is worth a run; a failure's text when it
// cannot be told. Reads the settings, the session and the coverage rows: blocking.
// With `saved`, the chat is not read again (the learner's next message is reading it).
std::expected<bool, std::string> worth_a_run(const extraction::ExtractionRegistry& registry, const std::string& chat_id,
                                             const store::session::SessionRecord* saved) {
  const store::settings::SettingsView settings = registry.settings();
  // The checks run from cheap to costly: a disabled graph ends the decision before any session is
  // read, and a practice chat ends it before the coverage rows are.
  if (!settings.graph_enabled) return false;
  // Declared outside the branch because saved is pointed at it below and must stay valid to the
  // end of the function.
  std::optional<store::session::SessionRecord> loaded;
  if (saved == nullptr) {
    auto read = extraction::load_session_for_run(registry, chat_id);
    if (!read) return std::unexpected(extraction::extraction_error_text(read.error()));
    loaded = std::move(*read);
    saved = &*loaded;
  }
  const store::session::SessionRecord* session = saved;
  if (session->kind == "practice") return false;
  auto rows = store::graph::read_coverage_rows(*registry.graph);
  if (!rows) return std::unexpected(rows.error().text());
  const auto uncovered = store::session::messages_outside_coverage(*session, rows->records);
  // The typed zero makes the sum 64 bits wide; a plain 0 would make std::accumulate add up in int.
  const std::uint64_t tokens = std::accumulate(uncovered.begin(), uncovered.end(), std::uint64_t{0},
                                               [](std::uint64_t sum, const auto& unit) { return sum + unit.tokens; });
  // Reaching the chunk size is enough: with a size of 1000, uncovered units of 300, 500 and 200
  // tokens start a run, while 300, 500 and 199 wait for a later turn.
  return tokens >= settings.extraction_chunk_tokens;
}

// Only a refusal inside ExtractionRefused is logged as information. An ExtractionRefused that
// carries another kind of failure falls through to the error line, like the remaining errors.
void report_failure(const std::string& chat_id, const extraction::ExtractionError& error) {
  if (const auto* refused = std::get_if<extraction::ExtractionRefused>(&error)) {
    if (const auto* refusal = std::get_if<agents::refusal::Refusal>(&refused->failure)) {
      log::info(kPostTurnExtractionLog, "extraction skipped honestly: {} chat={} code={}", agents::refusal::refusal_text(*refusal),
                chat_id, agents::refusal::refusal_code(*refusal));
      return;
    }
  }
  log::error(kPostTurnExtractionLog, "extraction failed chat={} error={}", chat_id, extraction::extraction_error_text(error));
}

}  // namespace

asio::awaitable<void> run_post_turn_extraction(std::string chat_id,
                                               std::shared_ptr<extraction::ExtractionRegistry> registry,
                                               std::shared_ptr<const store::session::SessionRecord> saved) {
  // The closure owns its share of the registry and the record, so the raw pointer from saved.get()
  // stays valid while the pool thread works. The registry and chat id are copied, not moved,
  // because the batch and the log lines need them afterwards.
  auto decide = [registry, chat_id, saved = std::move(saved)] { return worth_a_run(*registry, chat_id, saved.get()); };
  auto worth = co_await base::run_blocking(std::move(decide));
  if (!worth) {
    log::error(kPostTurnExtractionLog, "extraction failed chat={} error={}", chat_id, worth.error());
    co_return;
  }
  if (!*worth) co_return;
  auto batch = extraction::run_extraction_batch(registry, chat_id);
  auto ran = co_await std::move(batch);
  if (!ran) report_failure(chat_id, ran.error());
}

}  // namespace corvanel::app::turns
