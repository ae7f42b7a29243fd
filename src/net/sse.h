#pragma once
// Server-sent events: the writer a stream's producer sends events through, and the wire
// form of one event. The server writes each event as soon as it is queued (one chunk per
// event), sends a keep-alive comment when a stream was silent for its interval, and ends
// the stream when the producer returns, an end signal fires, the server stops or the
// client goes away.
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

 private:
  std::shared_ptr<SseQueue> queue_;
};

// Produces a stream's events. It runs on the connection's task once the response head is
// written and the request is gone (so it must not refer to the request); returning ends the stream
// after every queued event has been written. When the stream ends otherwise the producer is
// cancelled at its current wait, so it should only wait on operations that honour
// cancellation (Asio operations, `CancelSignal::wait`).
using SseProducer = std::function<boost::asio::awaitable<void>(SseWriter&)>;

// "event: <name>\n" (left out for an empty name), one "data: <line>\n" per line of `data`,
// then an empty line. Line breaks in the name are dropped.
std::string format_sse_event(std::string_view event, std::string_view data);

// The keep-alive comment: the line ":" and an empty line.
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

}  // namespace corvanel::net
