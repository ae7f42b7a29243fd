// Writing event streams over a plain stream.
#include "net/server_connection_events.h"

namespace corvanel::net {
namespace connection_detail {

template asio::awaitable<bool> Connection<PlainStream>::write_event_stream(EventStream& events, bool chunked);
template std::vector<base::CancelSignal::Registration> Connection<PlainStream>::watch_stream_end(
    const EventStream& events, const std::shared_ptr<SseQueue>& queue);
template void Connection<PlainStream>::start_producer(SseProducer& producer, const std::shared_ptr<SseQueue>& queue,
                                                 SseWriter& writer);
template void Connection<PlainStream>::watch_client(std::shared_ptr<SseQueue> queue);

}  // namespace connection_detail

}  // namespace corvanel::net
