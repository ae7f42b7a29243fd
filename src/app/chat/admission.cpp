#include "app/chat/admission.h"

#include "app/chat/input.h"
#include "app/event_bus.h"
#include "app/services.h"
#include "app/sessions/actions.h"
#include "app/sessions/subject_inference.h"
#include "app/turns/compaction.h"
#include "app/turns/turn_engine.h"
#include "app/turns/turn_task.h"
#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/json_write.h"
#include "base/log.h"
#include "store/attachments/store.h"
#include "store/session/chat_write.h"
#include "store/session/store.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

namespace corvanel::app {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kAdmissionLog = "corvanel_api::turns";

// The chat's turn slot while admission holds it. Released when admission ends without
// handing it to a turn, however it ends (a refusal, or the request dropped while it waits).
class AdmissionClaim {
 public:
  AdmissionClaim(std::shared_ptr<Services> services, std::string chat_id)
      : services_(std::move(services)), chat_id_(std::move(chat_id)) {}
  AdmissionClaim(const AdmissionClaim&) = delete;
  AdmissionClaim& operator=(const AdmissionClaim&) = delete;
  ~AdmissionClaim() { release(); }

  // Claims the slot unless it is held already; false when another turn (or the chat's
  // deletion) holds it, which `refusal` tells.
  bool claim() {
    if (!turn_) turn_ = services_->live_turns.begin_live_turn(chat_id_);
    return turn_.has_value();
  }
  Refusal refusal() const { return claim_refusal(services_->live_turns, chat_id_); }
  void release() {
    if (turn_) services_->live_turns.end_live_turn(chat_id_);
    turn_.reset();
  }
  // The claim goes to the turn, which releases it when it ends.
  turns::LiveTurnPtr hand_over() {
    turns::LiveTurnPtr turn = std::move(*turn_);
    turn_.reset();
    return turn;
  }

 private:
  std::shared_ptr<Services> services_;
  std::string chat_id_;
  std::optional<turns::LiveTurnPtr> turn_;
};

// What admission learns before it claims the chat's turn; with the input stored too when the
// check found nothing to compact and could store it in the same trip.
struct FirstCheck {
  store::session::SessionSnapshot chat;  // as read, for the append to take unless it changed
  bool starts_turn = true;               // the verdict of the first check
  turns::ResolvedEngine resolved;
  bool compaction_may_be_due = true;     // false: the chat as read is under the limit
  std::optional<AdmittedMessage> admitted;  // the quick way's outcome
};

// What the turn makes once the input is stored: its working copy of the stored record on its
// own thread, and beside it, on the thread after that one, its agent and first request
// (`prepare_turn`), so that none of it is on the way of the POST's answer (the request's
// thread) and the turn starts once both are done. With only two threads, the turn's own makes
// both. Not made while the input is written: work beside the save, on any thread, made its
// flush slower on a busy machine, and more so the longer the chat (a copy and a transcript of
// every message).
class TurnAhead {
 public:
  explicit TurnAhead(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  asio::any_io_executor strand() const { return strand_; }
  std::optional<store::session::SessionRecord> working;  // made on the turn's strand
  std::shared_ptr<turns::PreparedTurn> prepared;         // made on another thread, or on the strand

  // The turn waits for a preparation made on another thread too.
  void await_preparation() { awaited_.fetch_add(1, std::memory_order_relaxed); }
  // The stored input's turn, and a preparation made elsewhere, each arrive once; the last
  // starts the turn.
  void arrive_turn(asio::awaitable<void> turn) {
    turn_.emplace(std::move(turn));
    arrive();
  }
  void arrive() {
    if (awaited_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    base::spawn_on_strand(strand_, std::move(*turn_), "chat turn");
    turn_.reset();
  }

 private:
  asio::any_io_executor strand_;
  std::atomic<int> awaited_{1};
  std::optional<asio::awaitable<void>> turn_;
};

// The turn's own thread, apart from the request's, and what is made for it ahead.
struct TurnPlace {
  std::shared_ptr<TurnAhead> ahead;
  std::optional<asio::any_io_executor> prepare_thread;  // none: the turn's own

  explicit TurnPlace(const asio::any_io_executor& request)
      : ahead(std::make_shared<TurnAhead>(base::strand_apart(request))) {
    auto after = base::strand_apart(ahead->strand());
    if (!base::same_thread(after, request)) prepare_thread = std::move(after);
  }

  // A retry sets replies aside and makes its own first request: it is given only its copy.
  void start_ahead(const std::shared_ptr<Services>& services, const turns::ResolvedEngine& resolved,
                   const std::shared_ptr<const store::session::SessionRecord>& record, bool retry) const {
    asio::post(ahead->strand(), [ahead = ahead, record] { ahead->working.emplace(*record); });
    if (retry) return;
    auto prepare = [ahead = ahead, services, resolved, record] {
      try {
        ahead->prepared = turns::prepare_turn(*services, resolved, *record);
      } catch (const std::exception& error) {
        // The turn then makes its own, and meets the fault itself.
        log::warn(kAdmissionLog, "the turn could not be prepared chat={} error={}", record->id, error.what());
      }
    };
    if (!prepare_thread) {
      asio::post(ahead->strand(), std::move(prepare));
      return;
    }
    ahead->await_preparation();
    asio::post(*prepare_thread, [prepare = std::move(prepare), ahead = ahead] {
      prepare();
      ahead->arrive();
    });
  }
};

// Spawned on the turn's strand after its working copy was posted there.
asio::awaitable<void> run_detached_turn(turns::ResolvedEngine resolved, std::shared_ptr<TurnAhead> ahead,
                                        std::shared_ptr<Services> services, turns::LiveTurnPtr turn, bool retry) {
  turns::TurnStart start{std::move(resolved), std::move(*ahead->working), std::move(services), std::move(turn), retry,
                         std::move(ahead->prepared)};
  ahead.reset();
  (void)co_await turns::run_turn_task(std::move(start));
}

// What follows the stored input, run on the blocking pool in the trip that stored it: the turn
// starts from there, without waiting for this answer's way back to the request's thread, and on
// another thread than the request's (`request_thread`), so that the answer does not wait behind
// the turn's own start (its transcript and model request) either.
std::expected<AdmittedMessage, Refusal> start_after_input(const std::shared_ptr<Services>& services,
                                                          const asio::any_io_executor& request_thread,
                                                          const TurnPlace& place, const std::string& chat_id,
                                                          turns::ResolvedEngine resolved, AppendResult appended,
                                                          AdmissionClaim& claim) {
  auto* stored = std::get_if<StoredInput>(&appended);
  if (stored == nullptr) return std::unexpected(refuse(RefusalKind::not_found, "not_found", "unknown session"));
  if (!stored->starts_turn) {
    claim.release();
    publish_event(services->events, app_event::RecordChanged{chat_id});
    return AdmittedMessage{false, {}};
  }
  place.start_ahead(services, resolved, stored->session, stored->retry);
  const auto executor = base::unstranded(request_thread);
  AdmittedMessage admitted;
  if (std::ranges::any_of(stored->attachments, &AttachmentChoice::import_to_notes)) {
    admitted.imports =
        start_attachment_imports(services, executor, chat_id, stored->session->attachments.items, stored->attachments);
  }
  spawn_subject_inference(services, *stored->session, executor);
  place.ahead->arrive_turn(
      run_detached_turn(std::move(resolved), place.ahead, services, claim.hand_over(), stored->retry));
  return admitted;
}

// The last check and the input's storing, under the chat's write lock, then what follows it; the
// chat as read before (`earlier`) spares a second parse when nothing wrote it meanwhile.
// Blocking: the quick way's trip, or the trip of its own after a compaction.
std::expected<AdmittedMessage, Refusal> store_input_and_start(const std::shared_ptr<Services>& services,
                                                              const asio::any_io_executor& request_thread,
                                                              const TurnPlace& place, const std::string& chat_id,
                                                              const Json& body, AdmissionClaim& claim,
                                                              store::session::SessionSnapshot earlier,
                                                              turns::ResolvedEngine resolved) {
  auto appended = append_learner_input(
      *services->chats, chat_id, body, body["input"],
      [&claim]() -> std::optional<Refusal> {
        if (claim.claim()) return std::nullopt;
        return claim.refusal();
      },
      std::move(earlier));
  if (!appended) return std::unexpected(std::move(appended.error()));
  return start_after_input(services, request_thread, place, chat_id, std::move(resolved), std::move(*appended), claim);
}

}  // namespace

asio::awaitable<std::expected<AdmittedMessage, Refusal>> admit_chat_message(std::shared_ptr<Services> services,
                                                                            std::string chat_id, Json body) {
  // Shared with the store calls below, which may outlive this frame if the request is dropped.
  auto claim = std::make_shared<AdmissionClaim>(services, chat_id);
  // The quick way, while no compaction of this chat runs: held here, the gate keeps one from
  // starting, so when none is due the input is stored in the same trip as the first check.
  // Otherwise the input is stored after the compaction, in a trip of its own.
  auto compaction_gate = services->live_turns.compaction_gate_for_chat(chat_id);
  std::optional<base::AsyncMutex::Guard> no_compaction = compaction_gate->try_lock();
  // The session, the input's first check and the engine, in one trip to the blocking pool; on
  // the quick way the input is stored in the same trip. The engine is resolved outside the
  // store's lock (it may ask the keyring), so the append reads the chat again under the lock:
  // the read above spares the parse when the file is unchanged.
  const auto request_thread = co_await asio::this_coro::executor;
  // The turn's thread is another than the request's, chosen before the input is stored.
  const TurnPlace place(request_thread);
  auto check = [services, chat_id, body, claim, request_thread, place,
                store_now = no_compaction.has_value()]() -> std::expected<FirstCheck, Refusal> {
    // The chat as kept does for this first look, without reading the file: the append reads
    // it again under the chat's write lock, where a change on disk is found, and checks again.
    std::optional<store::session::SessionSnapshot> kept = services->chats->kept_snapshot(chat_id);
    auto loaded = kept ? std::move(*kept) : find_session_snapshot(*services->chats, chat_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const store::session::SessionRecord& session = *loaded->record;
    auto first_check = validate_chat_input(session, body, body["input"]);
    if (!first_check) return std::unexpected(std::move(first_check.error()));
    // Every input needs a usable model, also one that starts no turn.
    auto resolved = turns::resolve_turn_engine(*services, session.settings, true);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // A message the model's window cannot serve beside the tutor's prompt is refused before
    // anything is stored or sent: every request would fail at the endpoint.
    if (first_check->starts_turn) {
      const std::uint64_t message_tokens = base::encode_json_compact(body["input"]).size() / 4;
      if (auto refused = turns::window_refusal(*services, session, *resolved, message_tokens)) {
        return std::unexpected(std::move(*refused));
      }
    }
    // Settled here, in the same trip: the common verdict (nothing to compact) needs none of its
    // own. A turn running now may grow the chat before this one claims it: then the plan decides.
    const bool due = first_check->starts_turn && (services->live_turns.is_turn_running(chat_id) ||
                                                  turns::compaction_may_be_due(*services, session, *resolved));
    FirstCheck checked{std::move(*loaded), first_check->starts_turn, std::move(*resolved), due, std::nullopt};
    // The chat's write lock and a writer's seat only when they are free: while another writer
    // of the chat (or two of other chats) flushes, this thread goes back to the pool and the
    // input is stored once the task has them.
    if (store_now && !due) {
      const auto write_lock = services->chats->write_lock_for(chat_id);
      const auto held = write_lock->try_lock();
      const auto seat = held ? services->chats->write_seats().try_acquire() : std::nullopt;
      if (seat) {
        const store::session::ChatStore::HeldHere here(*write_lock);
        auto admitted = store_input_and_start(services, request_thread, place, chat_id, body, *claim,
                                              std::move(checked.chat), std::move(checked.resolved));
        if (!admitted) return std::unexpected(std::move(admitted.error()));
        checked.admitted = std::move(*admitted);
      }
    }
    return checked;
  };
  auto checked = co_await base::run_blocking(std::move(check));
  no_compaction.reset();
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (checked->admitted) co_return std::move(*checked->admitted);

  auto& resolved = checked->resolved;
  auto earlier = std::make_shared<store::session::SessionSnapshot>(std::move(checked->chat));
  if (checked->starts_turn) {
    if (!claim->claim()) co_return std::unexpected(claim->refusal());
    // Holding the claim, so no turn of the chat changes the transcript under the summary;
    // the input is stored after it, into the compacted record. The chat as read above spares
    // the compaction's check a second parse.
    co_await turns::compact_on_admit(services, chat_id, resolved, earlier, checked->compaction_may_be_due);
  }
  // The last check runs under the chat's write lock; it claims the slot itself when the verdict
  // changed to a turn, before anything is written. The chat as read above spares a second
  // parse when nothing (compaction included) wrote it meanwhile.
  // The compaction's check is over: nothing else reads the snapshot now, so it is moved on.
  auto append = [services, chat_id, body, claim, earlier, request_thread, place, resolved]() mutable {
    return store_input_and_start(services, request_thread, place, chat_id, body, *claim, std::move(*earlier),
                                 std::move(resolved));
  };
  co_return co_await store::session::run_chat_write(services->chats, chat_id, std::move(append));
}

}  // namespace corvanel::app
