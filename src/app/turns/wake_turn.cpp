/*
 * Turns notes queued for a chat into a full turn without a learner message. The chat's record is
 * loaded, consent and engine are settled from its settings, the chat's turn is claimed and
 * compaction runs; then the record is read again, the notes go back to the registry and the
 * supplied runner takes over. The order matters: the claim covers compaction, the reload and the
 * requeue. Each early exit becomes a `WakeOutcome` that says why no turn ran.
 */
#include "app/turns/wake_turn.h"

#include "agents/turn/tool_timing.h"
#include "app/background_use.h"
#include "app/services.h"
#include "app/turns/compaction.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "store/session/store.h"

#include <utility>

namespace corvanel::app::turns {

namespace {

namespace asio = boost::asio;
using agents::jobs::WakeOutcome;
using store::session::SessionRecord;

WakeOutcome rejected(std::string_view reason) { return {WakeOutcome::Kind::rejected, {}, std::string(reason)}; }

// A failed load and a missing record both give nullopt, so the caller answers "chat not found" for
// either.
asio::awaitable<std::optional<SessionRecord>> load_chat(const std::shared_ptr<Services>& state,
                                                       const std::string& chat_id) {
  auto load = [chats = state->chats, chat_id]() -> std::optional<SessionRecord> {
    auto loaded = chats->load_session(chat_id);
    if (!loaded || !*loaded) return std::nullopt;
    return std::move(**loaded);
  };
  co_return co_await base::run_blocking(std::move(load));
}

}  // namespace

asio::awaitable<WakeOutcome> run_wake_turn_with(std::weak_ptr<Services> weak, std::string chat_id,
                                                std::vector<agents::jobs::WakeCargo> notes, TurnTaskRunner run_turn) {
  // The strong handle is kept for the whole coroutine, so the services cannot go away between two
  // awaits.
  auto state = weak.lock();
  if (!state) co_return rejected(kWakeShuttingDown);
  auto session = co_await load_chat(state, chat_id);
  if (!session) co_return rejected(kWakeChatNotFound);

  const auto admit_start = base::real_clock().now();  // admission: engine, claim and compaction
  // Nothing (consent refused), or the engine for background work or its refusal.
  auto decide = [state, record = *session]() {
    std::optional<std::expected<ResolvedEngine, Refusal>> resolved;
    if (background_use_allowed(*state, record.settings)) resolved = resolve_turn_engine(*state, record.settings, false);
    return resolved;
  };
  auto resolved = co_await base::run_blocking(std::move(decide));
  if (!resolved) co_return WakeOutcome{WakeOutcome::Kind::consent_refused, {}, {}};
  if (!*resolved) co_return rejected(resolved->error().message);

  // Claimed before compacting: the compaction then never runs beside another turn of the chat.
  auto claimed = state->live_turns.begin_live_turn(chat_id);
  // The exits up to here hold no claim and so release nothing.
  if (!claimed) co_return WakeOutcome{WakeOutcome::Kind::conflict, {}, {}};
  LiveTurnPtr turn = std::move(*claimed);
  auto compaction = compact_on_admit(state, chat_id, **resolved);
  co_await std::move(compaction);
  log::debug(log::kTimingTarget, "wake.admitted chat={} admit_and_compaction_ms={}", chat_id,
             agents::turn::elapsed_ms(admit_start));

  session = co_await load_chat(state, chat_id);  // compaction may have rewritten it
  if (!session) {
    // The runner, which otherwise releases the claim, has not started, so this exit must end the
    // live turn itself.
    state->live_turns.end_live_turn(chat_id);
    co_return rejected(kWakeChatNotFound);
  }
  // Queued again for this turn: its inbox takes them when it registers.
  auto requeue = [registry = state->job_registry, chat_id, notes = std::move(notes)]() mutable {
    for (auto& note : notes) registry->enqueue_job_wake(chat_id, std::move(note));
  };
  // Awaited before the runner starts, so the notes are already queued when the turn's inbox
  // registers.
  co_await base::run_blocking(std::move(requeue));

  // Engine, record and claim are moved out and must not be used below; `prepared` stays null.
  TurnStart start{std::move(**resolved), std::move(*session), state, std::move(turn), false};
  auto running = run_turn(std::move(start));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return rejected(kWakeCrashed);  // the task's guard told the learner and released the chat
  co_return WakeOutcome{WakeOutcome::Kind::ran, std::move(outcome->acknowledged_note_ids), {}};
}

}  // namespace corvanel::app::turns
