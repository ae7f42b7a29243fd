#pragma once
// The HTTP/1.1 server: serves one handler over the connections of a bound TCP acceptor,
// plain or TLS, until a stop signal fires.
//
//   auto running = net::start_server(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, app);
//   if (!running) ... running.error().message() ...
//   running->local               // the bound address, with the port the system chose
//   co_await running->shutdown(std::chrono::seconds(3));
//
// `start_server` is the one way to serve: on an endpoint it binds itself, or on an acceptor
// the caller bound earlier. A task that owns a server's life awaits `serve_until`.
//
// Each connection is its own task, so a slow client holds up nobody else; under a Runtime it
// stays on one runtime thread (`base::seat_connection`), elsewhere on a strand of its own.
// Requests carry the connection's peer address. Connections are kept alive between
// requests. After the stop signal fires the server takes no new connections and closes its
// acceptor; a request in progress runs to its end and its connection closes after the
// response; idle connections close at once; event streams end. `serve` returns once every
// connection has ended; it has no time limit of its own.
#include "base/async/cancel.h"
#include "base/async/runtime.h"
#include "net/http.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace corvanel::net {

struct TlsConfig;

// The descriptors a process keeps back from its listeners' connections: the store's files, the
// model's connections, the tools' processes and pipes, the helpers and their clients.
inline constexpr std::uint64_t kDescriptorsKeptBack = 256;
// The listeners one process serves at once at most (the loopback API, the remote one, the
// knowledge base's and the tool bridge's), which share the rest of its descriptors.
inline constexpr std::uint64_t kListenersSharingDescriptors = 4;

// Sets the default `max_connections` of the servers configured from then on from the process's
// open-file limit (platform::raise_open_file_limit): the limit less `kDescriptorsKeptBack`,
// shared out equally by `kListenersSharingDescriptors`, at most 1,024 and at least 16. So that
// no flood of connections on any listener can take the descriptors a save needs. Answers the cap.
std::size_t fit_connection_caps_to_descriptors(std::uint64_t open_file_limit);
// 1,024 until `fit_connection_caps_to_descriptors` sets it.
std::size_t default_max_connections();

struct ServerOptions {
  // Request line and header fields together; larger heads are answered 431.
  std::size_t header_limit = 64 * 1024;
  // Time to receive a whole request head, and the longest an idle connection stays open.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // Longest wait for progress while reading a body or writing a response.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
  // Longest wait for room to write a response on a connection none of whose requests carried
  // a token (`Request::caller`: a hello, the page's files, a refusal), when shorter than
  // `io_timeout`: a client that asks and does not read its answers holds its slot no longer.
  std::chrono::milliseconds tokenless_io_timeout = std::chrono::seconds(10);
  // Reading one request body may take `io_timeout` plus a second for every `min_body_rate`
  // bytes received: a body that arrives slower than that on average ends its connection,
  // however often a byte comes. 0: no such limit.
  std::uint64_t min_body_rate = 16 * 1024;
  // Serve HTTPS with this configuration (see tls.h); plain HTTP when empty.
  std::shared_ptr<TlsConfig> tls;
  // A TLS handshake that takes longer is dropped.
  std::chrono::milliseconds tls_handshake_timeout = std::chrono::seconds(10);
  // Handshakes in progress at most, and at most from one address group (an address; an IPv6
  // one by its /64). At either bound a new connection pushes out the oldest unfinished
  // handshake of the group that holds the most (at the per-address bound, its own), so that
  // clients that stay silent or trickle their hello pile up no handshake tasks, and a few
  // addresses keep no other address from its handshake.
  std::size_t max_tls_handshakes = 256;
  std::size_t max_tls_handshakes_per_address = 16;
  // Connections open at once, TLS handshakes included; by default the share of descriptors
  // `fit_connection_caps_to_descriptors` set. At the cap, and when an accept finds no
  // descriptor, a client waiting to connect takes the place of another connection: one that
  // never carried a token and waits for a request head or for room to write its answer, or an
  // unfinished TLS handshake, if there is one, else one waiting for a head; the oldest of the
  // address group holding the most (`ConnectionTracker::evict_to_make_room`). With none such
  // (every connection busy in a request), further clients wait in the listen backlog until one
  // closes, so a flood cannot take descriptors or memory.
  std::size_t max_connections = default_max_connections();
  // Request-body bytes held in memory at once across all connections (bodies read whole,
  // `Request::body`), counted as they arrive. A body that would pass it is refused with 503
  // "Failed to buffer the request body: the server is busy", and its connection closes; one
  // announced longer than the room left is refused before any byte is read.
  std::uint64_t max_buffered_body_bytes = 256 * 1024 * 1024;
  // Target of the server's own log events (handshake failures, accept errors, crashes).
  std::string log_target = "corvanel_net::server";
};

// Opens (close-on-exec), binds and listens (address reuse on, so a restart can bind the same
// port at once). The connections the server accepts are close-on-exec too (net/sockets.h).
std::expected<asio::ip::tcp::acceptor, std::error_code> bind_tcp(const asio::any_io_executor& ex,
                                                                 const asio::ip::tcp::endpoint& endpoint);

class ConnectionTracker;

// A server serving in a task of its own until `stop` fires, then shutting down gracefully
// (see above). Accept errors are logged at debug level and accepting resumes after 50 ms (one
// for want of a descriptor makes room as the cap does); they never end the server.
struct RunningServer {
  asio::ip::tcp::endpoint local;
  base::CancelSignal stop;
  base::TaskHandle task;
  std::shared_ptr<ConnectionTracker> core;

  // Request-body bytes held in memory now (see `max_buffered_body_bytes`).
  std::uint64_t buffered_body_bytes() const;
  // Connections open now, TLS handshakes included.
  std::size_t open_connections() const;


  // Fires `stop` and waits at most `limit` for the serve task; aborts it when it is still
  // running then. True when it ended by itself. Connections still finishing a response
  // after an abort run on to their end.
  asio::awaitable<bool> shutdown(std::chrono::steady_clock::duration limit) const;
  // The same for a caller on a plain thread.
  bool shutdown_blocking(std::chrono::steady_clock::duration limit) const;
};

// Serves on a bound, listening acceptor, in a task on the acceptor's executor.
RunningServer start_server(asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions options = {});
// Binds `endpoint` (`bind_tcp`) and serves on it.
std::expected<RunningServer, std::error_code> start_server(const asio::any_io_executor& ex,
                                                           const asio::ip::tcp::endpoint& endpoint, Handler handler,
                                                           ServerOptions options = {});

// For a task that owns a server's life: waits until `until` fires, then shuts the server
// down and waits for it without a limit of its own. An abort of the awaiting task aborts
// the server. Throws when the server task crashed or ended before `until` fired.
asio::awaitable<void> serve_until(RunningServer server, base::CancelSignal until);

}  // namespace corvanel::net
