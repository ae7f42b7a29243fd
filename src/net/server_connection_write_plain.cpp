// Writing responses over a plain stream.
#include "net/server_connection_write.h"

namespace corvanel::net {
namespace connection_detail {

// Emits the writing half for PlainStream. Heads and in-memory bodies go through write_all, which
// tries one send without waiting before it arms a timeout.
template asio::awaitable<bool> Connection<PlainStream>::write_all(asio::const_buffer first, asio::const_buffer second,
                                                                  asio::const_buffer third);
// write_response calls this once the head is out; sendfile then writes to the bare socket.
template asio::awaitable<bool> Connection<PlainStream>::send_file(const OpenFile& file);
template asio::awaitable<bool> Connection<PlainStream>::write_response(Response res, unsigned version, bool keep,
                                                                       bool head_only);
template asio::awaitable<bool> Connection<PlainStream>::write_event_stream_head(const Response& res, unsigned version);

}  // namespace connection_detail

}  // namespace corvanel::net
