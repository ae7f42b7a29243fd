#pragma once
// Net-private: the task that serves one connection, over a plain or a TLS stream. The
// member functions are defined in four groups (server_connection_read.h, _body.h, _write.h,
// _events.h), each compiled once per stream type in a file of its own
// (server_connection_<group>_<stream>.cpp): one translation unit holding all of them took
// minutes to compile.
#include "net/completion.h"
#include "net/request_framing.h"
#include "net/server_connection.h"

#include "base/log.h"
#include "net/sse_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <type_traits>

namespace corvanel::net::connection_detail {

namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// What a closing connection reads and drops of a body the handler left unread.
inline constexpr std::uint64_t kLingerLimit = 1024 * 1024;
// How long a closing connection waits for the peer's side of the close.
inline constexpr auto kCloseLimit = std::chrono::seconds(1);
inline constexpr std::size_t kSseQueueSlots = 64;
// At most this much of a file per sendfile call, so that one large download does not hold its
// thread from the connections beside it.
inline constexpr std::size_t kSendFileBlock = 4 * 1024 * 1024;
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

inline bool is_http_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>>, public HeadWaiter {
 public:
  Connection(std::shared_ptr<ConnectionTracker> core, Stream stream, tcp::endpoint peer)
      : HeadWaiter(address_group(peer.address())),
        core_(std::move(core)),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        head_timer_(stream_.get_executor()) {
    if constexpr (!kTls) {
      // Writes are tried at once without waiting (`write_all`); asynchronous operations
      // are not affected.
      boost::system::error_code ignored;
      lowest().socket().non_blocking(true, ignored);
    }
  }
  ~Connection() { core_->remove_waiter(this); }

  // Serves requests until the connection closes, then leaves the server's count. `self` holds
  // the connection for that long.
  static asio::awaitable<void> run(std::shared_ptr<Connection> self, ConnectionSlot slot);

  void evict() override;

 private:
  enum class Outcome { keep, close, close_unread };
  // An event stream whose head is written.
  struct PendingStream {
    EventStream events;
    bool chunked;
  };
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  using Parser = http::request_parser<http::buffer_body>;

  // The body of the request being served, read straight from the connection. Once the
  // response is written it is detached and reads fail.
  class ConnectionBody : public BodySource {
   public:
    ConnectionBody(Connection* conn, Parser* parser, bool expects_continue)
        : conn_(conn), parser_(parser), expects_continue_(expects_continue) {}

    asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> out) override;

    std::optional<std::uint64_t> content_length() const override {
      if (auto length = parser_->content_length()) return *length;
      return std::nullopt;
    }

    // Copied only when asked for (a body read whole): a copy per request would count every
    // request in and out of the one budget all the server's threads share.
    std::shared_ptr<BodyBudget> budget() const override { return conn_ ? conn_->core_->body_budget : nullptr; }

    void detach() { conn_ = nullptr; }

   private:
    // When the next read must have completed: `io_timeout` from now, and no later than the
    // whole body's deadline (`ServerOptions::min_body_rate`), counted from the first read.
    std::chrono::steady_clock::time_point read_deadline();

    Connection* conn_;
    Parser* parser_;
    bool expects_continue_;
    bool continue_sent_ = false;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::uint64_t received_ = 0;
  };

  // The client presence of the request being served (`Request::client_gone`). Its watch
  // waits on the connection's thread for the socket to become readable while the handler works
  // and stops when the handler returns (`end`).
  class ConnectionPresence : public ClientPresence {
   public:
    ConnectionPresence(Connection* conn, Parser* parser, std::uint64_t round)
        : conn_(conn->shared_from_this()), parser_(parser), round_(round) {}

    base::CancelSignal gone() override;
    // On the connection's executor, once the handler has returned.
    void end();

   private:
    std::shared_ptr<Connection> conn_;
    Parser* parser_;
    const std::uint64_t round_;
    base::CancelSignal gone_;
    bool asked_ = false;
  };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Fires `gone` when the socket shows a reset or a failure while request `round` is served; a
  // completion after that request's end does nothing. The client's FIN is not its leaving: it
  // has only finished sending and may well read the answer (some clients and proxies
  // half-close after their request).
  void watch_presence(base::CancelSignal gone, std::uint64_t round);

  // After the client's FIN the socket is readable for good, so a wait for reads would wake at
  // once, again and again: this waits for what a reset or a failure shows instead (POLLERR,
  // POLLHUP; on a socket without them, the next failed write tells). `then(failed)` runs once;
  // `failed` is false for a wake-up that shows neither, after which nothing more is watched.
  template <class Then>
  void watch_failure_after_fin(Then then) {
    lowest().socket().async_wait(
        tcp::socket::wait_error,
        [self = this->shared_from_this(), then = std::move(then)](const boost::system::error_code& ec) mutable {
          then(ec || socket_failed(self->lowest().socket().native_handle()));
        });
  }

  // On stop, a connection waiting for its next request closes at once.
  void watch_stop();

  asio::awaitable<Outcome> serve_one(std::optional<PendingStream>& stream);

  // Reads the next request head, one read operation per wait, the request line mended first
  // where the parser would refuse a form a server must accept (`prepare_request_line`). A
  // stop while no byte of it has arrived closes the connection; a head already on its way is
  // read to its end. A plain stream reads straight from the socket under the connection's
  // head deadline (`arm_head_deadline`) rather than a timer per read; a TLS one under its
  // stream's time-out.
  asio::awaitable<boost::system::error_code> read_head(Parser& parser);

  // On the connection's executor: closes the connection if it still waits for a head or for
  // room to write, else passes the eviction on to the connection that the rule now chooses.
  void give_up_head();

  // Starts the time allowed for the next request head. One timer per connection watches it
  // and moves on lazily with the deadline: keep-alive requests set no timer of their own.
  void arm_head_deadline();
  void watch_head_deadline();

  asio::awaitable<Response> call_handler(Request& req);

  // A header a handler set must not be able to break the response apart.
  void replace_if_invalid_headers(Response& res);

  asio::awaitable<Outcome> refuse(int status, std::string text);

  // While an answer waits for the peer to take it (`write_waiting_`); a connection none of
  // whose requests carried a token may be closed to make room meanwhile, like one waiting for a
  // head, and waits at most `write_wait_limit`. It reads nothing meanwhile: a request behind
  // this answer waits for the answer to go out.
  struct WaitingForRoom {
    Connection& conn;
    explicit WaitingForRoom(Connection& conn);
    ~WaitingForRoom();
  };
  // The longest wait for room to write: `io_timeout`, or `tokenless_io_timeout` when shorter
  // and no request of this connection carried a token.
  std::chrono::milliseconds write_wait_limit() const;

  // Writes the buffers whole, within the write timeout.
  asio::awaitable<bool> write_all(asio::const_buffer first, asio::const_buffer second = {},
                                  asio::const_buffer third = {});

  // A file body over a plain stream, straight from the file to the socket (sendfile), each
  // wait for room within the write timeout. False when the file ends short of its size.
  asio::awaitable<bool> send_file(const OpenFile& file);

  // Writes a response with a byte or file body.
  asio::awaitable<bool> write_response(Response res, unsigned version, bool keep, bool head_only);

  asio::awaitable<bool> write_event_stream_head(const Response& res, unsigned version);

  // Writes an event stream's events until the producer ends, an end signal or the server's
  // stop fires, or the client goes. The connection closes afterwards.
  asio::awaitable<bool> write_event_stream(EventStream& events, bool chunked);

  // Closes the queue (on its executor) when the server stops or one of the stream's end
  // signals fires; kept apart from write_event_stream so that its task's frame holds only the
  // registrations.
  std::vector<base::CancelSignal::Registration> watch_stream_end(const EventStream& events,
                                                                 const std::shared_ptr<SseQueue>& queue);

  // Starts the producer on a task of its own, which the queue tracks (`SseQueue::end_producer`).
  void start_producer(SseProducer& producer, const std::shared_ptr<SseQueue>& queue, SseWriter& writer);

  // Closes the queue when the connection is reset or fails; a client that has only finished
  // sending (its FIN) still reads the stream. Bytes it sends meanwhile are dropped: the
  // connection closes after the stream. A wait for readiness holds no buffer while the client
  // is silent.
  void watch_client(std::shared_ptr<SseQueue> queue);

  asio::awaitable<void> close(bool linger);

  std::shared_ptr<ConnectionTracker> core_;
  Stream stream_;
  beast::flat_buffer buffer_;
  // The response head being written, kept for the next response.
  std::string head_;
  tcp::endpoint peer_;
  bool idle_ = false;
  base::CancelSignal::Registration stop_registration_;
  // The head deadline (plain streams): once a head read passes it, the watch marks the
  // connection timed out and cancels the read operation that waits.
  asio::steady_timer head_timer_;
  std::chrono::steady_clock::time_point head_deadline_{};
  bool head_watch_armed_ = false;
  // From the start of a head read to its end, and while a read operation of it waits.
  bool awaiting_head_ = false;
  bool reading_head_ = false;
  bool head_timed_out_ = false;
  // Closed to make room for a new connection (`evict`) while waiting for a head or for room.
  bool evicted_ = false;
  bool write_waiting_ = false;
  // Counts requests served and answered (each takes two), so that a watch knows its own; and
  // whether the client's presence is watched now.
  std::uint64_t round_ = 0;
  bool presence_watched_ = false;
};

}  // namespace corvanel::net::connection_detail
