#pragma once
// Net-private: reading requests and calling the handler (see server_connection_impl.h).
#include "net/server_connection_impl.h"

namespace corvanel::net::connection_detail {

template <class Stream>
asio::awaitable<void> Connection<Stream>::run(std::shared_ptr<Connection> self, ConnectionSlot slot) {
  // The connection goes first, then the server counts it out: a drain that completes finds
  // it closed and freed.
  struct Leave {
    std::shared_ptr<Connection>& conn;
    ~Leave() {
      auto core = conn->core_;
      conn.reset();
      core->leave();
    }
  } leave{self};
  Connection& conn = *self;
  conn.watch_stop();
  conn.core_->add_waiter(&conn);
  Outcome outcome;
  // An event stream is written here, once the request and its parser are gone: an idle
  // stream then holds little more than its socket.
  std::optional<PendingStream> stream;
  do {
    outcome = co_await conn.serve_one(stream);
  } while (outcome == Outcome::keep);
  if (stream) {
    if (!co_await conn.write_event_stream(stream->events, stream->chunked)) outcome = Outcome::close;
    stream.reset();
  }
  co_await conn.close(outcome == Outcome::close_unread);
}

template <class Stream>
void Connection<Stream>::watch_stop() {
  std::weak_ptr<Connection> weak = this->shared_from_this();
  auto ex = stream_.get_executor();
  stop_registration_ = core_->stop.on_cancel([weak, ex] {
    asio::post(ex, [weak] {
      if (auto self = weak.lock(); self && self->idle_) self->lowest().cancel();
    });
  });
}

template <class Stream>
asio::awaitable<typename Connection<Stream>::Outcome> Connection<Stream>::serve_one(
    std::optional<typename Connection<Stream>::PendingStream>& stream) {
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_->options.header_limit, UINT32_MAX)));
  parser.body_limit(boost::none);
  auto ec = co_await read_head(parser);
  if (ec == http::error::header_limit) co_return co_await refuse(431, "request header fields too large");
  if (is_http_parse_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
    co_return co_await refuse(400, "bad request");
  if (ec) co_return Outcome::close;

  auto& head = parser.get();
  if (auto fault = request_framing_fault(head)) co_return co_await refuse(fault->first, std::move(fault->second));
  Request req;
  req.method = std::string(head.method_string());
  // An absolute-form target names the host itself, in place of the Host header.
  auto absolute = absolute_target(head.target());
  req.set_target(absolute ? absolute->origin_form() : std::string(head.target()));
  for (const auto& field : head) {
    if (absolute && field.name() == http::field::host) continue;
    req.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  if (absolute) req.headers.add("Host", std::string(absolute->authority));
  req.peer = peer_;
  bool expects_continue = head.version() >= 11 && iequals_ascii(head[http::field::expect], "100-continue");
  auto body = std::make_shared<ConnectionBody>(this, &parser, expects_continue);
  req.set_body_source(body);
  auto presence = std::make_shared<ConnectionPresence>(this, &parser, ++round_);
  req.set_client_presence(presence);
  unsigned version = head.version();
  bool client_keeps = parser.keep_alive();

  Response res = co_await call_handler(req);
  presence->end();
  if (req.caller.has_value()) holds_token.store(true, std::memory_order_relaxed);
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

template <class Stream>
base::CancelSignal Connection<Stream>::ConnectionPresence::gone() {
  if (!asked_ && conn_ && parser_->is_done()) {
    asked_ = true;
    // The handler may ask from another thread; the watch is the connection's.
    asio::dispatch(conn_->stream_.get_executor(), [conn = conn_, gone = gone_, round = round_] {
      if (conn->round_ != round || conn->presence_watched_) return;
      conn->presence_watched_ = true;
      conn->watch_presence(gone, round);
    });
  }
  return gone_;
}

template <class Stream>
void Connection<Stream>::ConnectionPresence::end() {
  if (!conn_) return;
  Connection& conn = *conn_;
  ++conn.round_;  // a watch that completes from here on belongs to an answered request
  if (std::exchange(conn.presence_watched_, false)) {
    boost::system::error_code ignored;
    conn.lowest().socket().cancel(ignored);
  }
  conn_.reset();
}

template <class Stream>
void Connection<Stream>::watch_presence(base::CancelSignal gone, std::uint64_t round) {
  lowest().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), gone = std::move(gone),
                                                        round](const boost::system::error_code& ec) mutable {
    if (self->round_ != round) return;
    if (!ec) {
      // A look without taking: bytes that wait belong to what comes next.
      char next = 0;
      boost::system::error_code peek_ec;
      auto& socket = self->lowest().socket();
      socket.non_blocking(true, peek_ec);
      const std::size_t n =
          peek_ec ? 0 : socket.receive(asio::buffer(&next, 1), tcp::socket::message_peek, peek_ec);
      if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) {
        self->watch_presence(std::move(gone), round);
        return;
      }
      if (!peek_ec && n > 0) {
        self->presence_watched_ = false;
        return;
      }
      if (peek_ec == asio::error::eof) {
        // The client's FIN: it has finished sending, not gone.
        self->watch_failure_after_fin([self, gone = std::move(gone), round](bool failed) mutable {
          if (self->round_ != round) return;
          self->presence_watched_ = false;
          if (failed) gone.cancel();
        });
        return;
      }
    }
    self->presence_watched_ = false;
    gone.cancel();
  });
}

template <class Stream>
asio::awaitable<boost::system::error_code> Connection<Stream>::read_head(typename Connection<Stream>::Parser& parser) {
  // While a head is awaited, this connection may be closed to make room (`evict`).
  struct WaitingForHead {
    std::atomic<std::int64_t>& since;
    bool& awaiting;
    WaitingForHead(std::atomic<std::int64_t>& since, bool& awaiting) : since(since), awaiting(awaiting) {
      since.store(std::max<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count(), 1),
                  std::memory_order_relaxed);
      awaiting = true;
    }
    ~WaitingForHead() {
      since.store(0, std::memory_order_relaxed);
      awaiting = false;
    }
  } waiting{waiting_since, awaiting_head_};
  if constexpr (kTls) {
    lowest().expires_after(core_->options.header_timeout);
  } else {
    arm_head_deadline();
    // A keep-alive peer sends its next request only after it has read the answer, so a read
    // tried at once finds nothing and costs a system call. Served after what else is ready, it
    // usually finds the request there.
    if (buffer_.size() == 0) co_await asio::post(stream_.get_executor(), use_tuple);
  }
  bool line_ready = false;
  // Closed while its last answer waited: the requests behind it go unread.
  if (evicted_) co_return asio::error::connection_aborted;
  for (;;) {
    // Parse what the buffer holds first: a pipelined request needs no read.
    if (buffer_.size() > 0 && !line_ready) {
      auto bytes = buffer_.data();
      auto start = prepare_request_line({static_cast<char*>(bytes.data()), bytes.size()}, core_->options.header_limit);
      if (start.ready) {
        buffer_.consume(start.skip);
        line_ready = true;
      }
    }
    if (buffer_.size() > 0 && line_ready) {
      boost::system::error_code ec;
      const auto used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more) co_return ec;
    }
    if (head_timed_out_) co_return beast::error::timeout;
    if (core_->stop.is_cancelled() && buffer_.size() == 0 && !parser.got_some())
      co_return asio::error::operation_aborted;
    const auto size = beast::read_size(buffer_, 64 * 1024);
    if (size == 0) co_return http::error::buffer_overflow;
    idle_ = buffer_.size() == 0 && !parser.got_some();
    reading_head_ = true;
    boost::system::error_code ec;
    std::size_t n = 0;
    if constexpr (kTls) {
      std::tie(ec, n) = co_await stream_.async_read_some(buffer_.prepare(size), use_tuple);
    } else {
      std::tie(ec, n) = co_await lowest().socket().async_read_some(buffer_.prepare(size), use_tuple);
    }
    reading_head_ = false;
    idle_ = false;
    buffer_.commit(n);
    if (evicted_) co_return asio::error::connection_aborted;
    if (head_timed_out_) co_return beast::error::timeout;
    if (ec == asio::error::operation_aborted && core_->stop.is_cancelled()) continue;
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);  // an unfinished head: partial_message
      co_return ec ? ec : http::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

template <class Stream>
void Connection<Stream>::evict() {
  asio::post(stream_.get_executor(), [weak = this->weak_from_this()] {
    // A connection already gone has made room by itself.
    if (auto self = weak.lock()) self->give_up_head();
  });
}

template <class Stream>
void Connection<Stream>::give_up_head() {
  if (write_waiting_ && !holds_token.load(std::memory_order_relaxed)) {
    // Its answer does not go out: the write is given up and the descriptor freed at once.
    log::debug(core_->options.log_target, "connection closed to make room while its answer waits peer={}",
               endpoint_text(peer_));
    evicted_ = true;
    lowest().close();
    return;
  }
  if (!reading_head_) {
    core_->evict_to_make_room();
    return;
  }
  log::debug(core_->options.log_target, "connection closed to make room peer={}", endpoint_text(peer_));
  evicted_ = true;
  lowest().cancel();
}

template <class Stream>
void Connection<Stream>::arm_head_deadline() {
  head_deadline_ = std::chrono::steady_clock::now() + core_->options.header_timeout;
  head_timed_out_ = false;
  if (head_watch_armed_) return;  // it fires at an earlier deadline and moves on to this one
  head_watch_armed_ = true;
  head_timer_.expires_at(head_deadline_);
  watch_head_deadline();
}

template <class Stream>
void Connection<Stream>::watch_head_deadline() {
  std::weak_ptr<Connection> weak = this->shared_from_this();
  head_timer_.async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->head_watch_armed_ = false;
    // Between head reads the next one arms it again. Within one (its first wait posted, or
    // a part of the head parsed) the watch goes on: a watch that stopped there would leave
    // that head without a deadline.
    if (ec || !self->awaiting_head_) return;
    if (std::chrono::steady_clock::now() < self->head_deadline_) {
      self->head_watch_armed_ = true;
      self->head_timer_.expires_at(self->head_deadline_);
      self->watch_head_deadline();
      return;
    }
    self->head_timed_out_ = true;
    if (!self->reading_head_) return;  // the head read sees it before it reads again
    boost::system::error_code ignored;
    self->lowest().socket().cancel(ignored);
  });
}

template <class Stream>
asio::awaitable<Response> Connection<Stream>::call_handler(Request& req) {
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

template <class Stream>
void Connection<Stream>::replace_if_invalid_headers(Response& res) {
  auto bad = std::find_if(res.headers.begin(), res.headers.end(),
                          [](const Headers::Field& f) { return !is_http_token(f.first) || !is_field_value(f.second); });
  if (bad == res.headers.end()) return;
  log::error(core_->options.log_target, "invalid response header replaced the response name={}", bad->first);
  res = Response::text(500, "internal server error");
}

template <class Stream>
asio::awaitable<typename Connection<Stream>::Outcome> Connection<Stream>::refuse(int status, std::string text) {
  co_await write_response(Response::text(status, std::move(text)), 11, false, false);
  co_return Outcome::close_unread;
}

// The connection is made here, outside the task, so that the task's frame holds no moved-from
// stream of its own beside the connection's (a Beast stream allocates its state on each move).
template <class Stream>
asio::awaitable<void> run_connection(std::shared_ptr<ConnectionTracker> core, Stream stream, tcp::endpoint peer,
                                     ConnectionSlot slot) {
  auto conn = std::make_shared<Connection<Stream>>(std::move(core), std::move(stream), std::move(peer));
  return Connection<Stream>::run(std::move(conn), std::move(slot));
}

}  // namespace corvanel::net::connection_detail
