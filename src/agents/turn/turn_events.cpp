#include "agents/turn/turn_events.h"

#include "base/async/channel.h"

namespace corvanel::agents::turn {

TurnEventSink::TurnEventSink() = default;

TurnEventSink::TurnEventSink(base::UnboundedSender<TurnEvent> sender)
    : sender_(std::make_shared<const base::UnboundedSender<TurnEvent>>(std::move(sender))) {}

bool TurnEventSink::is_open() const { return sender_ && !sender_->is_closed(); }

void TurnEventSink::send(TurnEvent event) const {
  // A closed channel refuses the event and frees it; nothing else can go wrong.
  if (sender_) (void)sender_->send(std::move(event));
}

void emit_turn_event(const TurnEventSink& sink, TurnEvent event) { sink.send(std::move(event)); }

}  // namespace corvanel::agents::turn
