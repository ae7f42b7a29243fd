#pragma once
// Net-private: what one server shares between its accept loop and its connections, and the
// task body that serves one accepted connection (plain or TLS).
#include "net/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <mutex>
#include <string>

namespace corvanel::net {

namespace beast = boost::beast;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

class ServerCore {
 public:
  ServerCore(Handler handler, ServerOptions options, base::CancelSignal stop)
      : handler(std::move(handler)), options(std::move(options)), stop(std::move(stop)) {}

  // Counts a connection in; false once the server drains (the caller drops it).
  bool enter();
  void leave();
  // Takes no more connections and completes once every counted one has left.
  asio::awaitable<void> drain();

  // Counts a TLS handshake in; false while `max_tls_handshakes` are already running.
  bool begin_handshake();
  void end_handshake();

  const Handler handler;
  const ServerOptions options;
  const base::CancelSignal stop;

 private:
  std::mutex mutex_;
  std::size_t live_ = 0;
  std::size_t handshakes_ = 0;
  bool draining_ = false;
  base::CancelSignal all_left_;
};

// Serves requests on a counted connection until it closes; leaves the core at the end.
asio::awaitable<void> serve_connection(std::shared_ptr<ServerCore> core, PlainStream stream,
                                       asio::ip::tcp::endpoint peer);
asio::awaitable<void> serve_connection(std::shared_ptr<ServerCore> core, TlsStream stream,
                                       asio::ip::tcp::endpoint peer);

// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace corvanel::net
