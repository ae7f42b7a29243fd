// Writing event streams over a TLS stream.
#include "net/server_connection_events.h"

namespace corvanel::net {
namespace connection_detail {

template asio::awaitable<bool> Connection<TlsStream>::write_event_stream(EventStream& events, bool chunked);
template std::vector<base::CancelSignal::Registration> Connection<TlsStream>::watch_stream_end(
    const EventStream& events, const std::shared_ptr<SseQueue>& queue);
template void Connection<TlsStream>::start_producer(SseProducer& producer, const std::shared_ptr<SseQueue>& queue,
                                                 SseWriter& writer);
template void Connection<TlsStream>::watch_client(std::shared_ptr<SseQueue> queue);

}  // namespace connection_detail

}  // namespace corvanel::net
