#pragma once
// What a running turn tells its live stream, and the sink it tells it through. The sink is
// the sending end of the unbounded channel to the turn's event pump, or nothing: events never
// wait for the pump, and once the pump has stopped (or when there is none) they are dropped.
//
//   auto [tx, rx] = base::unbounded_channel<TurnEvent>();
//   TurnEventSink sink(std::move(tx));      // the pump reads rx
//   emit_turn_event(sink, TurnEvent{TextDeltaEvent{"Hel"}});
#include "store/session/transcript.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvanel::base {
template <class T>
class UnboundedSender;
}

namespace corvanel::agents::turn {

struct TurnStartEvent {};
struct TextDeltaEvent {
  std::string text;
};
struct ThinkingDeltaEvent {
  std::string text;
};
struct ContextSizeEvent {
  std::uint64_t tokens = 0;
};
// A copy of a message just appended to the running transcript.
struct MessageAppendedEvent {
  store::session::StoredMessage message;
};

// How a turn ended, in index order.
enum class TurnEnd : std::uint8_t { completed, question, failed };
// Why a failed turn failed, in index order; one to one with engine::EngineErrorKind
// (cancelled, auth, rate limit, overloaded, invalid request, other).
enum class TurnFinishReason : std::uint8_t { aborted, auth_failed, rate_limited, overloaded, invalid_request, error };
// "completed", "question", "failed".
std::string_view turn_end_word(TurnEnd end);
// "aborted", "auth_failed", "rate_limited", "overloaded", "invalid_request", "error".
std::string_view turn_finish_reason_word(TurnFinishReason reason);
// A reason is given with failed only.
struct TurnFinishedEvent {
  TurnEnd end = TurnEnd::completed;
  std::optional<TurnFinishReason> reason;
};
// The tag is the alternative's index: 0 turn start, 1 text delta, 2 thinking delta, 3 context
// size, 4 message appended, 5 finished.
struct TurnEvent {
  std::variant<TurnStartEvent, TextDeltaEvent, ThinkingDeltaEvent, ContextSizeEvent, MessageAppendedEvent,
               TurnFinishedEvent>
      value;
};

class TurnEventSink {
 public:
  // No channel: every event is dropped.
  TurnEventSink();
  explicit TurnEventSink(base::UnboundedSender<TurnEvent> sender);

  // Whether a channel is held and still open.
  bool is_open() const;
  // Sends without waiting when the channel is open; drops the event otherwise.
  void send(TurnEvent event) const;

 private:
  std::shared_ptr<const base::UnboundedSender<TurnEvent>> sender_;
};

// Never blocks and never fails.
void emit_turn_event(const TurnEventSink& sink, TurnEvent event);

}  // namespace corvanel::agents::turn
