/*
 * Carries a turn's events into its event pump's channel and turns end states into words. Copies of
 * a sink share one sender through a shared pointer, which is null in a default-built sink.
 */
#include "agents/turn/turn_events.h"

#include "base/async/channel.h"

namespace corvanel::agents::turn {

TurnEventSink::TurnEventSink() = default;

TurnEventSink::TurnEventSink(base::UnboundedSender<TurnEvent> sender)
    : sender_(std::make_shared<const base::UnboundedSender<TurnEvent>>(std::move(sender))) {}

// A true answer can be stale at once, as the channel may close right after; `send` therefore
// doesn't ask first.
bool TurnEventSink::is_open() const { return sender_ && !sender_->is_closed(); }

void TurnEventSink::send(TurnEvent event) const {
  // A closed channel refuses the event and frees it; nothing else can go wrong.
  if (sender_) (void)sender_->send(std::move(event));
}

std::string_view turn_end_word(TurnEnd end) {
  switch (end) {
    case TurnEnd::completed: return "completed";
    case TurnEnd::question: return "question";
    case TurnEnd::failed: return "failed";
  }
  // Reached only by a value outside the enumerators; without a `default`, compilers can warn when
  // a new enumerator has no case.
  return "failed";
}

std::string_view turn_finish_reason_word(TurnFinishReason reason) {
  switch (reason) {
    case TurnFinishReason::aborted: return "aborted";
    case TurnFinishReason::auth_failed: return "auth_failed";
    case TurnFinishReason::rate_limited: return "rate_limited";
    case TurnFinishReason::overloaded: return "overloaded";
    case TurnFinishReason::invalid_request: return "invalid_request";
    case TurnFinishReason::error: return "error";
  }
  return "error";
}

void emit_turn_event(const TurnEventSink& sink, TurnEvent event) { sink.send(std::move(event)); }

}  // namespace corvanel::agents::turn
