#pragma once
// The job registry's side of a chat's turns: the inbox of the running turn, the notes queued
// for a chat while no turn runs, and the per-chat wake task that starts a wake turn for them.
// One mutex guards every chat's entry; it is never held across a wait, and no hook is called
// under it.
//
//   auto inbox = registry.register_turn_inbox(chat_id);          // the turn body, at its start
//   registry.enqueue_job_wake(chat_id, job_result_note(job, now)); // a job that finished
//   registry.drain_pending_wakes(chat_id, outcome.acknowledged_note_ids, false);  // at its end
//
// The registry never touches a file itself: what it needs to know about a chat it asks its
// hooks, which the application state installs. Hooks read stored records, so the calls that
// use them (`enqueue_job_wake`, `drain_pending_wakes`, `register_turn_inbox`,
// `apply_background_consent`) belong on the blocking pool (`run_blocking`); the wake task runs
// its own hook calls there.

#include "agents/steer/turn_inbox.h"
#include "base/async/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::jobs {

using steer::TurnInboxHandle;
using steer::WakeCargo;

// How a wake turn went: it ran (and took these note ids into the transcript), another turn
// held the chat, the chat does not allow background use, or it could not run (`reason`).
struct WakeOutcome {
  enum class Kind { ran, conflict, consent_refused, rejected };
  Kind kind = Kind::ran;
  std::vector<std::string> delivered_note_ids;
  std::string reason;  // rejected only: "chat not found", "server is shutting down", ...
};
// "ran", "conflict", "consent_refused", "rejected": the word the wake task logs.
std::string_view wake_outcome_label(WakeOutcome::Kind kind);

// Installed once by the application state: starts a wake turn of the chat with the notes.
// Nothing of the turn runs before the returned task is awaited.
using WakeStarter =
    std::function<boost::asio::awaitable<WakeOutcome>(std::string chat_id, std::vector<WakeCargo> notes)>;

// Whether a chat's record exists. Only a chat known to be absent counts as deleted: one that
// cannot be checked (its folder unreadable, the state gone) keeps its notes' deliveries
// pending, so that crash recovery brings them back.
enum class ChatPresence { present, absent, unknown };

// What the registry asks about a chat. An empty hook answers false (unknown for the chat's
// presence; does nothing for the acknowledgement), as do the application state's hooks once
// the state is gone.
struct JobRegistryHooks {
  // Whether the chat's record file exists.
  std::function<ChatPresence(std::string_view chat_id)> chat_exists;
  // A turn of the chat holds its live-turn claim.
  std::function<bool(std::string_view chat_id)> turn_in_flight;
  // No turn runs, no question waits for the learner, the transcript does not end with a dismissal.
  std::function<bool(std::string_view chat_id)> ready_for_wake;
  // The chat's stored transcript holds a message with this id.
  std::function<bool(std::string_view chat_id, std::string_view message_id)> holds_message;
  // Model work may run for the chat without the learner waiting for it.
  std::function<bool(std::string_view chat_id)> background_use_allowed;
  // Marks the delivery of the note's job (details.jobId) delivered.
  std::function<void(std::string_view chat_id, const WakeCargo& note)> ack_job_delivery;
};

// The wake task's waits.
struct WakeTiming {
  std::chrono::milliseconds grace{750};
  // Waits after the 1st, 2nd, ... conflict; the last one repeats.
  std::vector<std::chrono::milliseconds> retry_backoff{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                       std::chrono::seconds(2), std::chrono::seconds(5)};
};

class JobRegistry {
 public:
  virtual ~JobRegistry() = default;
  // A new inbox for the chat's running turn, holding the notes already queued for the chat.
  virtual TurnInboxHandle register_turn_inbox(std::string_view chat_id) = 0;
  // The same without a trip to the blocking pool: registers and returns the inbox when no
  // queued note needs a hook's answer, else registers nothing (call register_turn_inbox there).
  virtual std::optional<TurnInboxHandle> register_turn_inbox_now(std::string_view chat_id) { return std::nullopt; }
  // Whether a running turn of the chat has registered its inbox (a steering note is taken only
  // then; the steer input asks before it writes the note into the chat's record).
  virtual bool turn_inbox_registered(std::string_view chat_id) = 0;
  // Hands a steering note to the running turn's inbox; false when no turn of the chat runs.
  // The note is in the chat's record already: a note the turn does not take waits for the
  // next turn there, which skips what its transcript holds.
  virtual bool queue_steer_note(std::string_view chat_id, WakeCargo note) = 0;
  // Delivers a note to the running turn, or queues it and arms the chat's wake task.
  virtual void enqueue_job_wake(std::string_view chat_id, WakeCargo note) = 0;
  // The chat's turn ended: its inbox goes, the listed notes are acknowledged, the rest wait
  // for a wake turn (`reply_lost`: the turn was aborted or crashed before its reply was saved;
  // job notes it did not take then wait for the chat's next turn instead). The learner's notes
  // it did not take wait for the next turn (they are in the chat's record as well).
  virtual void drain_pending_wakes(std::string_view chat_id, const std::vector<std::string>& acknowledged_ids,
                                   bool reply_lost) = 0;
  // The learner granted or refused background use: held job notes go back to the queue, or
  // queued and not yet taken ones are held.
  virtual void apply_background_consent(std::string_view chat_id, bool allowed) = 0;
  // Makes the chat's wake task look at the chat again (after a chat deletion, for one).
  virtual void request_wake_pass(std::string_view chat_id) = 0;
  // Whether the chat's wake task runs (for diagnostics and tests).
  virtual bool wake_task_active(std::string_view chat_id) = 0;
  virtual void set_wake_starter(WakeStarter starter) = 0;
};
using JobRegistryPtr = std::shared_ptr<JobRegistry>;

// The registry; its wake tasks run on `executor` (none run with an empty one) and wait on
// `clock`, which must outlive them.
JobRegistryPtr new_job_registry(JobRegistryHooks hooks, WakeTiming timing, boost::asio::any_io_executor executor,
                                const base::Clock& clock = base::real_clock());

}  // namespace corvanel::agents::jobs
