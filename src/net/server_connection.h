#pragma once
// Net-private: what one server shares between its accept loop and its connections, and the
// task body that serves one accepted connection (plain or TLS).
#include "base/async/thread_seat.h"
#include "net/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace corvanel::net {

namespace beast = boost::beast;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What one client holds at most of the server's bounds: its address, or for IPv6 its /64,
// which one host commonly has whole (a v4-mapped address is its IPv4 one).
asio::ip::address address_group(const asio::ip::address& address);

// A served connection as its tracker sees it: its peer's address group, since when it has
// waited for a request head (or, while none of its requests carried a token, for room to write
// its answer), whether a request of it carried a token, and how to make it give up waiting.
class HeadWaiter {
 public:
  explicit HeadWaiter(asio::ip::address group) : group(std::move(group)) {}

  const asio::ip::address group;
  // steady_clock ticks since the wait for the current head began, or the wait of a connection
  // without a token for room to write; 0 while not waiting.
  std::atomic<std::int64_t> waiting_since{0};
  // Set once a request of it was admitted by a token (an authentication layer set its
  // `Request::caller`): such a connection is a paired device's or the page's, and goes only
  // once no connection without one is left to make room.
  std::atomic<bool> holds_token{false};
  // Closes the connection unless it has received its head (or written its answer) meanwhile.
  // Called under the tracker's lock, so it only posts to the connection's executor.
  virtual void evict() = 0;

 protected:
  ~HeadWaiter() = default;
};

// One server's handler and options with its connection counts: the accepted sockets under
// `max_connections`, the TLS handshakes, the served connections that eviction chooses from,
// and the drain latch that stops new connections and waits for the counted ones to leave.
class ConnectionTracker {
 public:
  ConnectionTracker(Handler handler, ServerOptions options, base::CancelSignal stop)
      : handler(std::move(handler)),
        options(std::move(options)),
        stop(std::move(stop)),
        body_budget(std::make_shared<BodyBudget>(this->options.max_buffered_body_bytes)) {}

  // Counts a connection in; false once the server drains (the caller drops it).
  bool enter();
  void leave();
  // Takes no more connections and completes once every counted one has left.
  asio::awaitable<void> drain();

  // Counts a TLS handshake from `peer` in and answers its ticket. With
  // `max_tls_handshakes_per_address` unfinished from the peer's address group, the oldest of
  // those is pushed out first; with `max_tls_handshakes` unfinished in all, the oldest of the
  // group that holds the most (the newcomer counted in its own; of groups holding as many, the
  // one whose oldest is oldest): clients that never finish a handshake cannot keep others from
  // theirs, and a device's one handshake goes only once as many groups hold one as the bound
  // allows. `push_out` is called under the tracker's lock, so it only posts.
  std::uint64_t begin_handshake(const asio::ip::address& peer, std::function<void()> push_out);
  // Counts it out, unless it was pushed out already.
  void end_handshake(std::uint64_t ticket);

  // Counts an accepted socket in until its task ends (`max_connections`).
  void open_connection();
  void close_connection();
  std::size_t open_connections() const;
  // Nothing while below `max_connections` (unless `out_of_descriptors`: the system refused
  // the last accept for want of a descriptor); at the cap, a signal fired once one closes.
  std::optional<base::CancelSignal> wait_for_room(bool out_of_descriptors = false);

  // The connections being served, from their first request head to their end.
  void add_waiter(HeadWaiter* connection);
  void remove_waiter(HeadWaiter* connection);
  // Closes one connection to make room for a new client. Those that hold a slot but no token
  // go first: the connections that never carried one waiting for a request head or for room
  // to write an answer (a client that asks and does not read), and the unfinished TLS
  // handshakes; only when there are none, those waiting for a head that did.
  // Of these, the oldest (longest waiting, or longest in its handshake) of the address group
  // holding the most of them (of groups holding as many, the one whose oldest is oldest), so
  // that one address cannot push out the devices' kept-alive connections. False when there is
  // none to close.
  bool evict_to_make_room();

  const Handler handler;
  const ServerOptions options;
  const base::CancelSignal stop;
  const std::shared_ptr<BodyBudget> body_budget;

 private:
  struct PendingHandshake {
    asio::ip::address group;
    std::function<void()> push_out;
    std::int64_t since;  // steady_clock ticks at its start
  };
  // Under `mutex_`: pushes out the oldest unfinished handshake, of `group` alone when given;
  // false when there is none.
  bool push_out_oldest_handshake(const asio::ip::address* group);
  // Under `mutex_`: pushes out the oldest handshake of the group holding the most, `newcomer`'s
  // group counted with one more; false when there is none.
  bool push_out_from_fullest_group(const asio::ip::address& newcomer);
  void forget_handshake(std::map<std::uint64_t, PendingHandshake>::iterator pending);

  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::optional<base::CancelSignal> room_;
  std::size_t live_ = 0;
  // Unfinished handshakes by ticket, so the oldest first, and how many each address holds.
  std::map<std::uint64_t, PendingHandshake> handshakes_;
  std::unordered_map<asio::ip::address, std::size_t> handshakes_by_group_;
  std::uint64_t next_ticket_ = 1;
  bool draining_ = false;
  base::CancelSignal all_left_;
  // Apart from `mutex_`: connections come and go here, and counting them must not wait for
  // an eviction's scan.
  std::mutex waiters_mutex_;
  std::unordered_set<HeadWaiter*> waiters_;
};

// One accepted socket counted open, from its accept until its task ends.
class ConnectionSlot {
 public:
  // `seat`: the connection's place on its runtime thread, held as long as the connection.
  ConnectionSlot(std::shared_ptr<ConnectionTracker> core, base::ThreadSeat seat)
      : core_(std::move(core)), seat_(std::move(seat)) {
    core_->open_connection();
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (core_) core_->close_connection();
  }

 private:
  std::shared_ptr<ConnectionTracker> core_;
  base::ThreadSeat seat_;
};

// Serves requests on a counted connection until it closes; leaves the core at the end.
asio::awaitable<void> serve_connection(std::shared_ptr<ConnectionTracker> core, PlainStream stream,
                                       asio::ip::tcp::endpoint peer, ConnectionSlot slot);
asio::awaitable<void> serve_connection(std::shared_ptr<ConnectionTracker> core, TlsStream stream,
                                       asio::ip::tcp::endpoint peer, ConnectionSlot slot);

// A response's status line and header fields, up to the blank line: the handler's fields
// (its own Content-Length, Transfer-Encoding and Connection left out: the server frames
// the message), then `Content-Length`
// when given, `Transfer-Encoding: chunked` when `chunked`, and what keeps or closes the
// connection for that HTTP version.
// Written into `head` (cleared first), so that a connection reuses one buffer.
void response_head(std::string& head, const Response& res, unsigned version, bool keep_alive,
                   std::optional<std::uint64_t> content_length, bool chunked);

// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// Whether a socket shows a failure or a hang-up now (POLLERR, POLLHUP): what a reset leaves on
// a socket whose peer has already finished sending. Never waits.
bool socket_failed(int fd);

}  // namespace corvanel::net
