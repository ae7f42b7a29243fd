// Writing event streams over a TLS stream.
#include "net/server_connection_events.h"

namespace corvanel::net {
namespace connection_detail {

template asio::awaitable<bool> Connection<TlsStream>::write_event_stream(EventStream& events, bool chunked);
template asio::awaitable<void> Connection<TlsStream>::produce(SseProducer producer, std::shared_ptr<SseQueue> queue);
template asio::awaitable<void> Connection<TlsStream>::write_events(SseQueue& queue, bool chunked,
                                                                   std::chrono::milliseconds keep_alive, bool& failed);
template void Connection<TlsStream>::watch_client(std::shared_ptr<SseQueue> queue);

}  // namespace connection_detail

}  // namespace corvanel::net
