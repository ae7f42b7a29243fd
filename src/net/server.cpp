#include "net/server.h"

#include "base/async/thread_seat.h"
#include "base/log.h"
#include "net/completion.h"
#include "net/server_connection.h"
#include "net/sockets.h"
#include "net/tls_config.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

namespace corvanel::net {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// At the cap with a client waiting: how long an evicted connection may take to close (a TLS
// one waits up to a second for its peer's close) before another is chosen, and how soon to
// look again when no connection could be chosen.
constexpr auto kEvictionLimit = std::chrono::seconds(2);
constexpr auto kRoomRecheck = std::chrono::milliseconds(100);
// The answer bytes a connection's socket holds unsent at most before a write waits for the client.
constexpr int kMostUnsent = 128 * 1024;
// At most this many connections a listener (the default), however many descriptors there are.
constexpr std::size_t kMostConnections = 1024;
// Each listener's share of the descriptors the process has left for connections, however few.
constexpr std::size_t kFewestConnections = 16;

std::atomic<std::size_t> default_connection_cap{kMostConnections};

// One counted handshake, given back when the handshake ends however it ends.
class HandshakeSlot {
 public:
  HandshakeSlot(std::shared_ptr<ConnectionTracker> core, std::uint64_t ticket) : core_(std::move(core)), ticket_(ticket) {}
  ~HandshakeSlot() { release(); }
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;

  void release() {
    if (core_) core_->end_handshake(ticket_);
    core_.reset();
  }

 private:
  std::shared_ptr<ConnectionTracker> core_;
  std::uint64_t ticket_;
};

// A TLS connection in its handshake, shared with the tracker's push-out, which closes it on
// the connection's executor unless the handshake has ended by then.
struct Handshaking {
  TlsStream stream;
  bool over = false;
  bool pushed_out = false;
};

// Handshakes one TLS connection within the limit, then serves it unless the server has
// begun to stop meanwhile. The caller has counted the handshake in.
asio::awaitable<void> handshake_and_serve(std::shared_ptr<ConnectionTracker> core, std::shared_ptr<Handshaking> shaking,
                                          tcp::endpoint peer, std::uint64_t ticket, ConnectionSlot open) {
  const auto& options = core->options;
  HandshakeSlot slot(core, ticket);
  auto& stream = shaking->stream;
  beast::get_lowest_layer(stream).expires_after(options.tls_handshake_timeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  shaking->over = true;
  slot.release();
  if (shaking->pushed_out) {
    log::debug(options.log_target, "TLS handshake closed to make room peer={}", endpoint_text(peer));
    co_return;
  }
  if (ec == beast::error::timeout) {
    log::debug(options.log_target, "TLS handshake timed out peer={}", endpoint_text(peer));
    co_return;
  }
  if (ec) {
    log::debug(options.log_target, "TLS handshake failed peer={} error={}", endpoint_text(peer), ec.message());
    co_return;
  }
  beast::get_lowest_layer(stream).expires_never();
  if (!core->enter()) co_return;
  co_await serve_connection(core, std::move(stream), peer, std::move(open));
}

void start_connection(const std::shared_ptr<ConnectionTracker>& core, tcp::socket socket, base::ThreadSeat seat) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  socket.set_option(tcp::no_delay(true), ec);
  // Writes wait once this much of the answers lies unsent, not when the system's send buffer,
  // grown to megabytes, is full: a client that asks and does not read gets no further request
  // read and answered meanwhile, and holds no more memory than that (`kMostUnsent`).
  const int most_unsent = kMostUnsent;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &most_unsent, sizeof most_unsent);
  auto ex = socket.get_executor();
  ConnectionSlot open(core, std::move(seat));
  if (core->options.tls) {
    // The accept loop never waits for a handshake: at a bound, the oldest one gives way.
    auto shaking = std::make_shared<Handshaking>(TlsStream(beast::tcp_stream(std::move(socket)), core->options.tls->context));
    auto ticket = core->begin_handshake(peer.address(), [weak = std::weak_ptr(shaking), ex] {
      asio::post(ex, [weak] {
        auto shaking = weak.lock();
        if (!shaking || shaking->over) return;
        shaking->pushed_out = true;
        beast::get_lowest_layer(shaking->stream).close();
      });
    });
    base::spawn_on_strand(ex, handshake_and_serve(core, std::move(shaking), peer, ticket, std::move(open)),
                          "tls handshake");
    return;
  }
  if (!core->enter()) return;
  base::spawn_on_strand(ex, serve_connection(core, beast::tcp_stream(std::move(socket)), peer, std::move(open)),
                        "http connection");
}

// The system refused an accept for want of a descriptor (the process's, or the system's).
bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<ConnectionTracker> core) {
  const auto& target = core->options.log_target;
  const auto& stop = core->stop;
  auto ex = acceptor.get_executor();
  bool starved = false;  // the last accept found no descriptor
  for (;;) {
    if (auto room = core->wait_for_room(std::exchange(starved, false))) {
      // At the cap, or out of descriptors, which is the same: a client that waits to connect
      // takes the place of a connection waiting for a request head (silent, slow, or idle
      // between requests; `evict_to_make_room` says which), so that silent connections cannot
      // lock everyone out; an unfinished TLS handshake may give way too. The room comes when
      // that one has closed; with none to close (every connection busy in a request), the loop
      // looks again after a short pause.
      auto ready = co_await (acceptor.async_wait(tcp::acceptor::wait_read, use_tuple) || room->wait() || stop.wait());
      if (stop.is_cancelled()) break;
      if (ready.index() != 0) continue;
      const bool pending = !std::get<0>(std::get<0>(ready));
      const bool evicted = pending && core->evict_to_make_room();
      asio::steady_timer recheck(ex, evicted ? kEvictionLimit : kRoomRecheck);
      co_await (recheck.async_wait(use_tuple) || room->wait() || stop.wait());
      if (stop.is_cancelled()) break;
      continue;
    }
    // Each connection's socket and task share one serial executor: one runtime thread's
    // own context, so that a connection's work stays on its thread without a strand.
    base::ThreadSeat seat = base::seat_connection(ex);
    auto next = co_await (accept_tcp_connection(acceptor, seat.executor()) || stop.wait());
    if (next.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      log::debug(target, "{} accept failed error={}", core->options.tls ? "remote TLS" : "HTTP", ec.message());
      if (out_of_descriptors(ec)) {
        starved = true;
        continue;
      }
      asio::steady_timer pause(ex, kAcceptPause);
      co_await (pause.async_wait(use_tuple) || stop.wait());
      continue;
    }
    start_connection(core, std::move(socket), std::move(seat));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_await core->drain();
}

}  // namespace

std::expected<tcp::acceptor, std::error_code> bind_tcp(const asio::any_io_executor& ex, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec = open_tcp_socket(acceptor, endpoint.protocol());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return acceptor;
}

std::size_t fit_connection_caps_to_descriptors(std::uint64_t open_file_limit) {
  const std::uint64_t left = open_file_limit > kDescriptorsKeptBack ? open_file_limit - kDescriptorsKeptBack : 0;
  const auto share = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(left / kListenersSharingDescriptors, kFewestConnections, kMostConnections));
  default_connection_cap.store(share, std::memory_order_relaxed);
  return share;
}

std::size_t default_max_connections() { return default_connection_cap.load(std::memory_order_relaxed); }

std::uint64_t RunningServer::buffered_body_bytes() const { return core ? core->body_budget->in_use() : 0; }

std::size_t RunningServer::open_connections() const { return core ? core->open_connections() : 0; }

asio::awaitable<void> serve_until(RunningServer server, base::CancelSignal until) {
  struct AbortUnfinished {
    const base::TaskHandle& task;
    ~AbortUnfinished() {
      if (!task.finished()) task.abort();
    }
  } abort_unfinished{server.task};
  auto forward = until.on_cancel([stop = server.stop] { stop.cancel(); });
  bool normal = co_await server.task.join();
  if (!normal) throw std::runtime_error("the HTTP server task crashed");
  if (!until.is_cancelled()) throw std::runtime_error("the HTTP server stopped by itself");
}

asio::awaitable<bool> RunningServer::shutdown(std::chrono::steady_clock::duration limit) const {
  stop.cancel();
  auto ended = co_await task.join_for(limit);
  if (ended) co_return true;
  task.abort();
  co_return false;
}

bool RunningServer::shutdown_blocking(std::chrono::steady_clock::duration limit) const {
  stop.cancel();
  if (task.join_blocking_for(limit)) return true;
  task.abort();
  return false;
}

RunningServer start_server(tcp::acceptor acceptor, Handler handler, ServerOptions options) {
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  base::CancelSignal stop;
  auto core = std::make_shared<ConnectionTracker>(std::move(handler), std::move(options), stop);
  auto ex = acceptor.get_executor();
  auto task = base::spawn_task(ex, serve(std::move(acceptor), core), "http server");
  return RunningServer{local, stop, std::move(task), std::move(core)};
}

std::expected<RunningServer, std::error_code> start_server(const asio::any_io_executor& ex, const tcp::endpoint& endpoint,
                                                           Handler handler, ServerOptions options) {
  auto acceptor = bind_tcp(ex, endpoint);
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return start_server(std::move(*acceptor), std::move(handler), std::move(options));
}

}  // namespace corvanel::net
