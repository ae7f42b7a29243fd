// Reading a request body, closing a connection over a plain stream.
#include "net/server_connection_body.h"

namespace corvanel::net::connection_detail {

template asio::awaitable<std::expected<std::size_t, std::string>> Connection<PlainStream>::ConnectionBody::read_some(
    std::span<char> out);
template asio::awaitable<void> Connection<PlainStream>::close(bool linger);

}  // namespace corvanel::net::connection_detail
