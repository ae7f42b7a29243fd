#include "net/server_connection.h"

#include "base/log.h"
#include "net/sse_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <type_traits>

namespace corvanel::net {

namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// What a closing connection reads and drops of a body the handler left unread.
constexpr std::uint64_t kLingerLimit = 1024 * 1024;
// How long a closing connection waits for the peer's side of the close.
constexpr auto kCloseLimit = std::chrono::seconds(1);
constexpr std::size_t kSseQueueSlots = 64;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool is_http_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

template <class Body>
void copy_head(http::response<Body>& out, const Response& res, unsigned version, bool keep_alive) {
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  out.keep_alive(keep_alive);
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

bool ServerCore::enter() {
  std::lock_guard lock(mutex_);
  if (draining_) return false;
  ++live_;
  return true;
}

void ServerCore::leave() {
  std::lock_guard lock(mutex_);
  if (--live_ == 0 && draining_) all_left_.cancel();
}

bool ServerCore::begin_handshake() {
  std::lock_guard lock(mutex_);
  if (handshakes_ >= options.max_tls_handshakes) return false;
  ++handshakes_;
  return true;
}

void ServerCore::end_handshake() {
  std::lock_guard lock(mutex_);
  --handshakes_;
}

asio::awaitable<void> ServerCore::drain() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    if (live_ == 0) all_left_.cancel();
  }
  co_await all_left_.wait();
}

namespace {

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(std::shared_ptr<ServerCore> core, Stream stream, tcp::endpoint peer)
      : core_(std::move(core)), stream_(std::move(stream)), peer_(std::move(peer)) {}

  asio::awaitable<void> run() {
    watch_stop();
    Outcome outcome;
    // An event stream is written here, once the request and its parser are gone: an idle
    // stream then holds little more than its socket.
    std::optional<PendingStream> stream;
    do {
      outcome = co_await serve_one(stream);
    } while (outcome == Outcome::keep);
    if (stream) {
      if (!co_await write_event_stream(stream->events, stream->chunked)) outcome = Outcome::close;
      stream.reset();
    }
    co_await close(outcome == Outcome::close_unread);
  }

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

    asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> out) override {
      if (!conn_) co_return std::unexpected(std::string("the request is over"));
      if (parser_->is_done()) co_return 0;
      if (expects_continue_ && !continue_sent_) {
        continue_sent_ = true;
        conn_->lowest().expires_after(conn_->core_->options.io_timeout);
        auto [ec, n] = co_await asio::async_write(conn_->stream_, asio::buffer(kContinue), use_tuple);
        if (ec) co_return std::unexpected(ec.message());
      }
      while (!parser_->is_done()) {
        auto& body = parser_->get().body();
        body.data = out.data();
        body.size = out.size();
        conn_->lowest().expires_after(conn_->core_->options.io_timeout);
        auto [ec, n] = co_await http::async_read_some(conn_->stream_, conn_->buffer_, *parser_, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return std::unexpected(ec.message());
        std::size_t got = out.size() - parser_->get().body().size;
        if (got > 0) co_return got;
      }
      co_return 0;
    }

    std::optional<std::uint64_t> content_length() const override {
      if (auto length = parser_->content_length()) return *length;
      return std::nullopt;
    }

    void detach() { conn_ = nullptr; }

   private:
    Connection* conn_;
    Parser* parser_;
    bool expects_continue_;
    bool continue_sent_ = false;
  };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // On stop, a connection waiting for its next request closes at once.
  void watch_stop() {
    std::weak_ptr<Connection> weak = this->shared_from_this();
    auto ex = stream_.get_executor();
    stop_registration_ = core_->stop.on_cancel([weak, ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock(); self && self->idle_) self->lowest().cancel();
      });
    });
  }

  asio::awaitable<Outcome> serve_one(std::optional<PendingStream>& stream) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_->options.header_limit, UINT32_MAX)));
    parser.body_limit(boost::none);
    auto ec = co_await read_head(parser);
    if (ec == http::error::header_limit) co_return co_await refuse(431, "request header fields too large");
    if (is_http_parse_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
      co_return co_await refuse(400, "bad request");
    if (ec) co_return Outcome::close;

    auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.set_target(std::string(head.target()));
    for (const auto& field : head) req.headers.add(std::string(field.name_string()), std::string(field.value()));
    req.peer = peer_;
    bool expects_continue = head.version() >= 11 && iequals_ascii(head[http::field::expect], "100-continue");
    auto body = std::make_shared<ConnectionBody>(this, &parser, expects_continue);
    req.set_body_source(body);
    unsigned version = head.version();
    bool client_keeps = parser.keep_alive();

    Response res = co_await call_handler(req);
    // A body the handler left unread ends the connection: reading past it could wait on a
    // client that waits for this answer.
    bool body_done = parser.is_done();
    bool keep = client_keeps && body_done && !core_->stop.is_cancelled() && !res.is_event_stream();
    bool head_only = req.method == "HEAD";
    replace_if_invalid_headers(res);
    bool written;
    if (auto* events = std::get_if<EventStream>(&res.body)) {
      // Only the head now; run() writes the events once the request and its parser are gone.
      written = co_await write_event_stream_head(res, version);
      if (written && !head_only) stream.emplace(PendingStream{std::move(*events), version >= 11});
    } else {
      written = co_await write_response(std::move(res), version, keep, head_only);
    }
    body->detach();
    if (!written) co_return Outcome::close;
    if (!body_done) co_return Outcome::close_unread;
    co_return keep ? Outcome::keep : Outcome::close;
  }

  // Reads the next request head. A stop while no byte of it has arrived closes the
  // connection; a head already on its way is read to its end.
  asio::awaitable<boost::system::error_code> read_head(Parser& parser) {
    lowest().expires_after(core_->options.header_timeout);
    for (;;) {
      if (core_->stop.is_cancelled() && buffer_.size() == 0 && !parser.got_some()) co_return asio::error::operation_aborted;
      idle_ = buffer_.size() == 0 && !parser.got_some();
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, use_tuple);
      idle_ = false;
      if (ec == asio::error::operation_aborted && core_->stop.is_cancelled()) continue;
      co_return ec;
    }
  }

  asio::awaitable<Response> call_handler(Request& req) {
    std::string failure;
    try {
      co_return co_await core_->handler(req);
    } catch (...) {
      failure = base::describe_exception(std::current_exception());
    }
    log::error(core_->options.log_target, "request handler crashed method={} path={} error={}", req.method, req.path,
               failure);
    co_return Response::text(500, "internal server error");
  }

  // A header a handler set must not be able to break the response apart.
  void replace_if_invalid_headers(Response& res) {
    auto bad = std::find_if(res.headers.begin(), res.headers.end(),
                            [](const Headers::Field& f) { return !is_http_token(f.first) || !is_field_value(f.second); });
    if (bad == res.headers.end()) return;
    log::error(core_->options.log_target, "invalid response header replaced the response name={}", bad->first);
    res = Response::text(500, "internal server error");
  }

  asio::awaitable<Outcome> refuse(int status, std::string text) {
    co_await write_response(Response::text(status, std::move(text)), 11, false, false);
    co_return Outcome::close_unread;
  }

  template <class Body>
  asio::awaitable<bool> write_message(http::response<Body>& msg) {
    http::response_serializer<Body> serializer(msg);
    while (!serializer.is_done()) {
      lowest().expires_after(core_->options.io_timeout);
      auto [ec, n] = co_await http::async_write_some(stream_, serializer, use_tuple);
      if (ec) co_return false;
    }
    co_return true;
  }

  // Writes a response with a byte or file body.
  asio::awaitable<bool> write_response(Response res, unsigned version, bool keep, bool head_only) {
    std::optional<std::uint64_t> size;
    if (auto* file = std::get_if<std::shared_ptr<OpenFile>>(&res.body)) {
      if (!head_only) {
        http::response<http::file_body> msg;
        copy_head(msg, res, version, keep);
        beast::file native;
        native.native_handle((*file)->release());
        boost::system::error_code ec;
        msg.body().reset(std::move(native), ec);
        if (ec) co_return co_await write_response(Response::text(500, "internal server error"), version, false, false);
        msg.prepare_payload();
        co_return co_await write_message(msg);
      }
      size = (*file)->size;
    } else if (!head_only) {
      http::response<http::string_body> msg;
      copy_head(msg, res, version, keep);
      msg.body() = std::move(std::get<std::string>(res.body));
      msg.prepare_payload();
      co_return co_await write_message(msg);
    } else {
      size = std::get<std::string>(res.body).size();
    }
    // HEAD: the head the GET answer would have, without its body.
    http::response<http::empty_body> msg;
    copy_head(msg, res, version, keep);
    if (res.status >= 200 && res.status != 204 && res.status != 304) msg.content_length(*size);
    co_return co_await write_message(msg);
  }

  asio::awaitable<bool> write_event_stream_head(const Response& res, unsigned version) {
    http::response<http::empty_body> msg;
    copy_head(msg, res, version, false);
    msg.chunked(version >= 11);
    http::response_serializer<http::empty_body> serializer(msg);
    lowest().expires_after(core_->options.io_timeout);
    auto [ec, n] = co_await http::async_write_header(stream_, serializer, use_tuple);
    co_return !ec;
  }

  // Writes an event stream's events until the producer ends, an end signal or the server's
  // stop fires, or the client goes. The connection closes afterwards.
  asio::awaitable<bool> write_event_stream(EventStream& events, bool chunked) {
    // Read bytes meanwhile are of no use: the connection closes after the stream.
    buffer_.clear();
    buffer_.shrink_to_fit();
    auto queue = std::make_shared<SseQueue>(stream_.get_executor(), kSseQueueSlots);
    base::CancelSignal ended = core_->stop.child();
    std::vector<base::CancelSignal::Registration> registrations;
    for (const auto& signal : events.end_signals) registrations.push_back(signal.on_cancel([ended] { ended.cancel(); }));
    registrations.push_back(ended.on_cancel([weak = std::weak_ptr(queue), ex = stream_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto queue = weak.lock()) queue->close();
      });
    }));

    bool write_failed = false;
    if (!ended.is_cancelled()) {
      watch_client(queue);
      try {
        co_await (produce(events.producer, queue) || write_events(*queue, chunked, events.keep_alive, write_failed));
      } catch (const std::exception& e) {
        log::warn(core_->options.log_target, "event stream ended with an error error={}", e.what());
        write_failed = true;
      }
      queue->close();
      boost::system::error_code ignored;
      lowest().socket().cancel(ignored);  // the client watch
    }
    if (write_failed || !chunked) co_return !write_failed;
    lowest().expires_after(core_->options.io_timeout);
    auto [last_ec, last_n] = co_await asio::async_write(stream_, http::make_chunk_last(), use_tuple);
    co_return !last_ec;
  }

  // Runs the producer; when it returns, the queue is finished and the writer ends the stream.
  asio::awaitable<void> produce(SseProducer producer, std::shared_ptr<SseQueue> queue) {
    SseWriter writer(queue);
    std::string failure;
    try {
      co_await producer(writer);
    } catch (...) {
      failure = base::describe_exception(std::current_exception());
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (!failure.empty()) log::error(core_->options.log_target, "event stream producer crashed error={}", failure);
    queue->finish();
    co_await base::CancelSignal().wait();  // the writer decides when the stream ends
  }

  // Writes what the queue gives, keep-alive comments included, until it is finished or
  // closed or a write fails.
  asio::awaitable<void> write_events(SseQueue& queue, bool chunked, std::chrono::milliseconds keep_alive,
                                     bool& failed) {
    for (;;) {
      auto wire = co_await queue.pop(keep_alive);
      if (!wire) co_return;
      lowest().expires_after(core_->options.io_timeout);
      boost::system::error_code ec;
      if (chunked) {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(*wire)), use_tuple);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(*wire), use_tuple);
      }
      if (ec) {
        failed = true;
        co_return;
      }
      queue.mark_written();
    }
  }

  // Closes the queue when the client closes its side or the connection fails. Bytes it
  // sends meanwhile are dropped: the connection closes after the stream. A wait for
  // readiness holds no buffer while the client is silent.
  void watch_client(std::shared_ptr<SseQueue> queue) {
    auto& socket = lowest().socket();
    socket.async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), queue = std::move(queue)](
                                                  const boost::system::error_code& ec) mutable {
      if (queue->closed()) return;
      if (!ec) {
        std::array<char, 512> scratch;
        boost::system::error_code read_ec;
        auto& socket = self->lowest().socket();
        socket.non_blocking(true, read_ec);
        std::size_t n = read_ec ? 0 : socket.read_some(asio::buffer(scratch), read_ec);
        if (read_ec == asio::error::would_block || read_ec == asio::error::try_again || (!read_ec && n > 0)) {
          self->watch_client(std::move(queue));
          return;
        }
      }
      queue->close();
    });
  }

  asio::awaitable<void> close(bool linger) {
    boost::system::error_code ignored;
    if constexpr (kTls) {
      lowest().expires_after(kCloseLimit);
      co_await stream_.async_shutdown(use_tuple);
    } else {
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (linger) {
        // Read what the client still sends so that our answer is not lost to a reset.
        std::vector<char> scratch(64 * 1024);
        std::uint64_t discarded = 0;
        lowest().expires_after(kCloseLimit);
        while (discarded < kLingerLimit) {
          auto [ec, n] = co_await lowest().async_read_some(asio::buffer(scratch), use_tuple);
          if (ec) break;
          discarded += n;
        }
      }
    }
    lowest().close();
  }

  std::shared_ptr<ServerCore> core_;
  Stream stream_;
  beast::flat_buffer buffer_;
  tcp::endpoint peer_;
  bool idle_ = false;
  base::CancelSignal::Registration stop_registration_;
};

template <class Stream>
asio::awaitable<void> run_connection(std::shared_ptr<ServerCore> core, Stream stream, tcp::endpoint peer) {
  struct Leave {
    ServerCore& core;
    ~Leave() { core.leave(); }
  } leave{*core};
  auto conn = std::make_shared<Connection<Stream>>(core, std::move(stream), std::move(peer));
  co_await conn->run();
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<ServerCore> core, PlainStream stream, tcp::endpoint peer) {
  return run_connection(std::move(core), std::move(stream), std::move(peer));
}

asio::awaitable<void> serve_connection(std::shared_ptr<ServerCore> core, TlsStream stream, tcp::endpoint peer) {
  return run_connection(std::move(core), std::move(stream), std::move(peer));
}

}  // namespace corvanel::net
