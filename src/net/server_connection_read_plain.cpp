// Reading requests and calling the handler over a plain stream.
#include "net/server_connection_read.h"

namespace corvanel::net {
namespace connection_detail {

// Emits the reading half of the connection for PlainStream, plus the function that starts it, so
// units that see just the declarations can link against both. Helpers absent from the list, such
// as give_up_head and the head deadline, are instantiated through the members that call them.
template asio::awaitable<void> Connection<PlainStream>::run(std::shared_ptr<Connection<PlainStream>> self,
                                                      ConnectionSlot slot);
template void Connection<PlainStream>::watch_stop();
template void Connection<PlainStream>::evict();
template asio::awaitable<Connection<PlainStream>::Outcome> Connection<PlainStream>::serve_one(
    std::optional<Connection<PlainStream>::PendingStream>& stream);
template asio::awaitable<boost::system::error_code> Connection<PlainStream>::read_head(
    Connection<PlainStream>::Parser& parser);
template asio::awaitable<Response> Connection<PlainStream>::call_handler(Request& req);
template void Connection<PlainStream>::replace_if_invalid_headers(Response& res);
template asio::awaitable<Connection<PlainStream>::Outcome> Connection<PlainStream>::refuse(int status,
                                                                                           std::string text);

}  // namespace connection_detail

using tcp = asio::ip::tcp;

// Not a coroutine itself: the stream moves into a shared Connection during this call, while run
// starts only when the returned awaitable is awaited.
asio::awaitable<void> serve_connection(std::shared_ptr<ConnectionTracker> core, PlainStream stream, tcp::endpoint peer,
                                       ConnectionSlot slot) {
  return connection_detail::run_connection(std::move(core), std::move(stream), std::move(peer), std::move(slot));
}

}  // namespace corvanel::net
