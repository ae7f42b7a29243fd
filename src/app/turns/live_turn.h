#pragma once
// The running chat turns, in memory only. At most one turn runs per chat: a route claims the
// chat's slot with begin_live_turn and the turn releases it with end_live_turn after its
// closing "done" event. Beside the slots the registry remembers why a chat's last turn
// failed, parks dismissals that arrive while a turn runs, and marks and serialises the
// compaction of a chat. Every map has its own lock, held only for the map operation.
//
//   auto turn = state.live_turns.begin_live_turn(chat_id);
//   if (!turn) return 409;                      // a turn is already running
//   ... run the turn, publish "done" on (*turn)
//   state.live_turns.end_live_turn(chat_id);

#include "agents/turn/turn_events.h"
#include "base/async/broadcast.h"
#include "base/async/cancel.h"
#include "base/async/channel.h"
#include "base/async/mutex.h"
#include "base/json.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace corvanel::app::turns {

// One event of a turn's live channel; immutable once made and shared by every holder.
struct ChatStreamEvent {
  std::string name;  // "turn-start", "message-update", "context-window", "message", ...
  Json data;         // a JSON object, keys in insertion order
  // From the turn's counter (the first event is 1); 0 only for a message-update made for one
  // subscriber.
  std::uint64_t sequence = 0;
  // The event as server-sent-event text, written once and shared by every stream that sends
  // it: a message-update carries the whole reply so far, and a copy per stream multiplied
  // the server's memory by its number of readers.
  std::string wire;
  // The wire bytes of the logged events up to this one (0 for a message-update): a stream
  // measures how far behind it is against LiveTurn::logged_bytes.
  std::uint64_t logged_bytes = 0;
};
using ChatStreamEventPtr = std::shared_ptr<const ChatStreamEvent>;

// An event with its wire text.
ChatStreamEventPtr make_chat_stream_event(std::string_view name, Json data, std::uint64_t sequence,
                                          std::uint64_t logged_bytes = 0);

// One slot of the live channel. A logged event travels as a strong handle (the log keeps it
// anyway); a message-update as a weak one, so that the update a newer one replaced is freed at
// once, even while slow streams have yet to reach it. Those skip it: the newer update (or,
// after a reset, the "message" that carries the whole text) follows in order.
struct LiveChannelItem {
  ChatStreamEventPtr logged;
  std::weak_ptr<const ChatStreamEvent> update;
  // The event; null for a message-update that is no longer the latest.
  ChatStreamEventPtr get() const { return logged ? logged : update.lock(); }
};

inline constexpr std::size_t kLiveChannelSlots = 1024;

// What the publishers of one turn share, behind LiveTurn::state_mutex.
struct LiveTurnState {
  std::vector<ChatStreamEventPtr> log;  // every published event but message-updates
  std::string thinking_text;            // streamed since the last reset
  std::string reply_text;
  ChatStreamEventPtr last_message_update;
  bool update_pending = false;
};

// Who holds a chat's claim: a turn (or the admission about to start one), or the chat's deletion.
enum class ClaimHolder { turn, deletion };

// The record of one running turn, shared by the registry, the turn's tasks and stream routes.
struct LiveTurn {
  explicit LiveTurn(std::string chat_id, ClaimHolder holder = ClaimHolder::turn)
      : chat_id(std::move(chat_id)), holder(holder) {}
  LiveTurn(const LiveTurn&) = delete;
  LiveTurn& operator=(const LiveTurn&) = delete;

  const std::string chat_id;
  const ClaimHolder holder;
  // Cancelling it asks the running turn to stop (the abort route).
  const base::CancelSignal cancel;
  // No receiver until a stream subscribes; closes when the record goes.
  const base::Broadcast<LiveChannelItem> channel{kLiveChannelSlots};
  std::atomic<std::uint64_t> sequence{0};
  // The wire bytes of every logged event so far; shared with the streams, which outlive the
  // record when they are slow.
  const std::shared_ptr<std::atomic<std::uint64_t>> logged_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Holds one wake-up for the message-update flusher once text is pending.
  const std::pair<base::Sender<std::monostate>, base::Receiver<std::monostate>> text_pending =
      base::channel<std::monostate>(1);
  std::mutex state_mutex;
  LiveTurnState state;
  // The summary requests made for this turn so far (its admission's compaction and its refit):
  // a turn makes at most kMostSummaryRequests (app/turns/compaction.h), the compaction after it
  // included.
  std::atomic<std::size_t> summary_requests{0};
};
using LiveTurnPtr = std::shared_ptr<LiveTurn>;

// A dismissal that waits for the running turn to end: a dangling question's answer, or the
// practice problem.
struct DismissedQuestion {
  std::string tool_call_id;
  Json answer;  // the JSON value as sent
};
struct DismissedProblem {
  std::string problem_call_id;
};
using ParkedDismissal = std::variant<DismissedQuestion, DismissedProblem>;

using CompactionGate = std::shared_ptr<base::AsyncMutex>;

class LiveTurnRegistry {
 public:
  // Claims the chat's turn slot: a fresh record, or nothing when a turn already runs (or the
  // chat's deletion holds it: held_for_deletion).
  std::optional<LiveTurnPtr> begin_live_turn(std::string_view chat_id, ClaimHolder holder = ClaimHolder::turn);
  bool held_for_deletion(std::string_view chat_id) const;
  // Releases the slot; handles held elsewhere stay valid.
  void end_live_turn(std::string_view chat_id);
  std::optional<LiveTurnPtr> find_live_turn(std::string_view chat_id) const;
  bool is_turn_running(std::string_view chat_id) const;
  // Every claim held now (the core's stop settles them).
  std::vector<LiveTurnPtr> running_turns() const;

  // The text of the chat's last failed turn, until its next turn starts.
  void record_turn_failure(std::string_view chat_id, std::string text);
  std::optional<std::string> last_turn_failure(std::string_view chat_id) const;
  void clear_turn_failure(std::string_view chat_id);

  // Dismissals parked while a turn runs, handed back in arrival order.
  void queue_dismissal(std::string_view chat_id, ParkedDismissal dismissal);
  std::vector<ParkedDismissal> take_dismissals(std::string_view chat_id);

  // A deleted chat's parked dismissals and failure text; the slot, compacting mark and gate
  // stay.
  void forget_chat_turn_state(std::string_view chat_id);

  void set_compacting(std::string_view chat_id, bool compacting);
  bool is_compacting(std::string_view chat_id) const;
  // One gate per chat, made on first use and kept: compactions of a chat hold it throughout.
  CompactionGate compaction_gate_for_chat(std::string_view chat_id);

 private:
  template <class V>
  using ByChat = std::unordered_map<std::string, V>;

  mutable std::mutex turns_mutex_;
  ByChat<LiveTurnPtr> turns_;
  mutable std::mutex failures_mutex_;
  ByChat<std::string> failures_;
  mutable std::mutex dismissals_mutex_;
  ByChat<std::vector<ParkedDismissal>> dismissals_;
  mutable std::mutex compacting_mutex_;
  std::unordered_set<std::string> compacting_;
  mutable std::mutex gates_mutex_;
  ByChat<CompactionGate> gates_;
};

// A fresh record: new channel and signal, counter 0, empty state.
LiveTurnPtr new_live_turn(std::string chat_id, ClaimHolder holder = ClaimHolder::turn);

}  // namespace corvanel::app::turns
