#pragma once
// Server-sent events: the writer a stream's producer sends events through, and the wire
// form of one event. The server writes each event as soon as it is queued (one chunk per
// event), sends a keep-alive comment when a stream was silent for its interval, and ends
// the stream when the producer returns, an end signal fires, the server stops or the
// client goes away.
#include "base/sse_wire.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvanel::net {

class SseQueue;

class SseWriter {
 public:
  explicit SseWriter(std::shared_ptr<SseQueue> queue) : queue_(std::move(queue)) {}

  // Queues one event; waits while many events are still unwritten. Once the stream has
  // ended the event is dropped (the producer is being cancelled by then).
  boost::asio::awaitable<void> send(std::string_view event, std::string_view data);
  // The same for an event already in its wire form (format_sse_event), shared with other
  // streams rather than copied.
  boost::asio::awaitable<void> send_wire(std::shared_ptr<const std::string> wire);
  // Completes once every queued event has been written to the connection (at once when the
  // stream has ended). A producer that waits for this before taking its next event holds
  // nothing for a client that reads slowly, and can skip what went stale meanwhile.
  boost::asio::awaitable<void> drained();

 private:
  std::shared_ptr<SseQueue> queue_;
};

// Produces a stream's events. It runs on the connection's task once the response head is
// written and the request is gone (so it must not refer to the request); returning ends the stream
// after every queued event has been written. When the stream ends otherwise the producer is
// cancelled at its current wait, so it should only wait on operations that honour
// cancellation (Asio operations, `CancelSignal::wait`).
using SseProducer = std::function<boost::asio::awaitable<void>(SseWriter&)>;

using base::format_sse_event;

// The keep-alive comment: the line ":" and an empty line.
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

}  // namespace corvanel::net
