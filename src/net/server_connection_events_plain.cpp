// Writing event streams over a plain stream.
#include "net/server_connection_events.h"

namespace corvanel::net {
namespace connection_detail {

template asio::awaitable<bool> Connection<PlainStream>::write_event_stream(EventStream& events, bool chunked);
template asio::awaitable<void> Connection<PlainStream>::produce(SseProducer producer, std::shared_ptr<SseQueue> queue);
template asio::awaitable<void> Connection<PlainStream>::write_events(SseQueue& queue, bool chunked,
                                                                     std::chrono::milliseconds keep_alive,
                                                                     bool& failed);
template void Connection<PlainStream>::watch_client(std::shared_ptr<SseQueue> queue);

}  // namespace connection_detail

}  // namespace corvanel::net
