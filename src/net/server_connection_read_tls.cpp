// Reading requests and calling the handler over a TLS stream.
#include "net/server_connection_read.h"

namespace corvanel::net {
namespace connection_detail {

// Instantiates the reading half for TlsStream, next to a serve_connection overload chosen by its
// stream parameter. A member newly called from another unit must join this list, or linking fails.
template asio::awaitable<void> Connection<TlsStream>::run(std::shared_ptr<Connection<TlsStream>> self,
                                                      ConnectionSlot slot);
template void Connection<TlsStream>::watch_stop();
template void Connection<TlsStream>::evict();
template asio::awaitable<Connection<TlsStream>::Outcome> Connection<TlsStream>::serve_one(
    std::optional<Connection<TlsStream>::PendingStream>& stream);
// The deadline here is the lowest layer's expiry, set once per head and not per read, so bytes
// that trickle in don't extend it.
template asio::awaitable<boost::system::error_code> Connection<TlsStream>::read_head(
    Connection<TlsStream>::Parser& parser);
template asio::awaitable<Response> Connection<TlsStream>::call_handler(Request& req);
template void Connection<TlsStream>::replace_if_invalid_headers(Response& res);
template asio::awaitable<Connection<TlsStream>::Outcome> Connection<TlsStream>::refuse(int status, std::string text);

}  // namespace connection_detail

using tcp = asio::ip::tcp;

// The server's count is given back inside run, so the awaitable has to be started.
asio::awaitable<void> serve_connection(std::shared_ptr<ConnectionTracker> core, TlsStream stream, tcp::endpoint peer,
                                       ConnectionSlot slot) {
  return connection_detail::run_connection(std::move(core), std::move(stream), std::move(peer), std::move(slot));
}

}  // namespace corvanel::net
