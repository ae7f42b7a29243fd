#pragma once
// The job registry's side of a chat's turns: the inbox of the running turn, the notes queued
// for a chat while no turn runs, and the per-chat wake task that starts a wake turn for them.
// One mutex guards every chat's entry; it is never held across a wait.
//
//   auto inbox = registry.register_turn_inbox(chat_id);          // the turn body, at its start
//   registry.enqueue_job_wake(chat_id, job_result_note(job, now)); // a job that finished
//   registry.drain_pending_wakes(chat_id, outcome.acknowledged_note_ids, false);  // at its end

#include "agents/steer/turn_inbox.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::jobs {

using steer::TurnInboxHandle;
using steer::WakeCargo;

// How a wake turn went: it ran (and took these note ids into the transcript), another turn
// held the chat, the chat does not allow background use, or the notes were refused.
struct WakeOutcome {
  enum class Kind { ran, conflict, consent_refused, rejected };
  Kind kind = Kind::ran;
  std::vector<std::string> delivered_note_ids;
};

// Installed once by the application state: starts a wake turn of the chat with the notes.
using WakeStarter =
    std::function<boost::asio::awaitable<WakeOutcome>(std::string chat_id, std::vector<WakeCargo> notes)>;

class JobRegistry {
 public:
  virtual ~JobRegistry() = default;
  // A new inbox for the chat's running turn, holding the notes already queued for the chat.
  virtual TurnInboxHandle register_turn_inbox(std::string_view chat_id) = 0;
  // Hands a steering note to the running turn's inbox; false when no turn of the chat runs.
  virtual bool queue_steer_note(std::string_view chat_id, WakeCargo note) = 0;
  // Delivers a note to the running turn, or queues it and arms the chat's wake task.
  virtual void enqueue_job_wake(std::string_view chat_id, WakeCargo note) = 0;
  // The chat's turn ended: its inbox goes, the listed notes are acknowledged, the rest wait
  // for a wake turn (`reply_lost`: the turn crashed before its reply was saved).
  virtual void drain_pending_wakes(std::string_view chat_id, const std::vector<std::string>& acknowledged_ids,
                                   bool reply_lost) = 0;
  virtual void set_wake_starter(WakeStarter starter) = 0;
};
using JobRegistryPtr = std::shared_ptr<JobRegistry>;

}  // namespace corvanel::agents::jobs
