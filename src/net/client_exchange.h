#pragma once
// Private to the HTTP client: the client's shared state, the settings of one request, and
// one exchange, that is one request and its response on one connection: connecting or
// taking a pooled connection, sending, reading the head, reading the body piece by piece,
// and handing the connection back to the pool when the body has been read to its end.
#include "net/client.h"
#include "net/client_connection.h"
#include "net/client_pool.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace corvanel::net::detail {

struct ClientState {
  asio::any_io_executor io;
  ClientOptions options;
  std::shared_ptr<ssl::context> tls;  // null: the system roots' shared context (make_tls_context)
  IdlePool pool;

  ClientState(asio::any_io_executor executor, ClientOptions opts, std::shared_ptr<ssl::context> context);
  SteadyClock::time_point now() const { return options.clock ? options.clock() : SteadyClock::now(); }
};

// The stall time-out of one request: each wait for the head or a body piece is raced
// against it; when it passes first, `stop` (the signal the exchange's connection aborts on)
// is fired and the wait answers kind timeout.
struct StallGuard {
  std::chrono::milliseconds limit;
  const base::Clock* clock = nullptr;
  base::CancelSignal stop;
};

// The settings of one request, the client's filled in where the request gave none.
struct Plan {
  SteadyClock::duration connect_timeout;
  std::optional<SteadyClock::time_point> deadline;
  std::optional<std::size_t> max_body_bytes;
  RedirectPolicy redirects;
  AddressResolver resolver;
  std::optional<base::CancelSignal> cancel;  // with a stall guard: its stop signal (a child of the caller's)
  std::optional<StallGuard> stall;
  std::size_t body_piece_bytes = 16 * 1024;
};

struct Exchange {
  explicit Exchange(std::shared_ptr<Connection> conn) : connection(std::move(conn)), strand(connection->strand()) {}

  std::weak_ptr<ClientState> client;
  PoolKey key;
  Url url;
  std::shared_ptr<Connection> connection;  // null once finished or failed
  Strand strand;                           // the connection's
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser;
  bool keep_alive_asked = true;
  bool reused = false;
  bool retry_on_fresh = false;  // a reused connection failed before the response began
  std::optional<std::size_t> max_body_bytes;
  std::optional<StallGuard> stall;
  std::size_t body_piece_bytes = 16 * 1024;
  std::size_t received = 0;
  bool finished = false;
  std::optional<ClientError> failed;
  base::CancelSignal::Registration cancel_registration;

  // On the connection's strand.
  void fail(ClientError error);
  void finish();
};

// One hop: sends `request` to `url` and reads the response head. A pooled connection that
// turns out to be closed is replaced by a new one once.
asio::awaitable<std::expected<std::shared_ptr<Exchange>, ClientError>> exchange(std::shared_ptr<ClientState> state,
                                                                                const ClientRequest& request,
                                                                                const Url& url, const Plan& plan);

// The response of an exchange whose head has arrived; its body reads through the exchange.
ClientResponse response_of(const std::shared_ptr<Exchange>& ex);

// The next piece of the body, or nullopt at its end.
asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next_piece(std::shared_ptr<Exchange> ex);

// The rest of the body, the whole body not passing `max_bytes`.
asio::awaitable<std::expected<std::string, ClientError>> whole_body(std::shared_ptr<Exchange> ex, std::size_t max_bytes);

}  // namespace corvanel::net::detail
