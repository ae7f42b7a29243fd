#include "net/client_exchange.h"

#include "net/completion.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "net/http_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

namespace corvanel::net::detail {

namespace http = boost::beast::http;

namespace {

// The cancellation of one hop onto the connection's strand. The caller's cancellation (a
// lost race, an aborted task) reaches the hop through a signal the strand shares ownership
// of. Asio's own forwarding (co_spawn given the caller's slot) queues a raw pointer into
// that slot onto the strand, and the caller frees the slot as soon as the hop completes: a
// cancellation arriving just as the hop completes then emitted into freed memory.
struct HopCancel {
  asio::cancellation_signal signal;  // the hop's slot; emitted on the strand only
  bool ended = false;                // on the strand: the hop takes no more cancellation
};

template <class T>
asio::awaitable<std::expected<T, ClientError>> run_hop(std::shared_ptr<HopCancel> hop,
                                                       asio::awaitable<std::expected<T, ClientError>> task) {
  struct EndOnExit {
    HopCancel& hop;
    ~EndOnExit() { hop.ended = true; }
  } end_on_exit{*hop};
  co_return co_await std::move(task);
}

// Runs `task` on `strand`; an escaping exception becomes an error value.
template <class T>
asio::awaitable<std::expected<T, ClientError>> on_strand(const Strand& strand, asio::awaitable<std::expected<T, ClientError>> task) {
  auto hop = std::make_shared<HopCancel>();
  // The caller's slot holds this forwarder until the hop completes; what it queues on the
  // strand keeps the hop's signal alive by itself.
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  auto caller_slot = caller.slot();
  if (caller_slot.is_connected()) {
    caller_slot.assign([hop, strand](asio::cancellation_type type) {
      asio::post(strand, [hop, type] {
        if (!hop->ended) hop->signal.emit(type);
      });
    });
  }
  // (Named locals: g++ 12 mishandles temporaries that live across the suspension.)
  auto hop_task = run_hop(hop, std::move(task));
  auto token = asio::bind_cancellation_slot(hop->signal.slot(), asio::use_awaitable);
  try {
    co_return co_await asio::co_spawn(strand, std::move(hop_task), std::move(token));
  } catch (const std::exception& e) {
    co_return std::unexpected(ClientError{ClientErrorKind::network, "HTTP client failure", e.what()});
  }
}

// The message views the request's body rather than copying it (a model request is hundreds of
// kilobytes); the request outlives the exchange that sends it.
http::request<http::span_body<const char>> build_request(const ClientRequest& request, const Url& url,
                                                         const ClientOptions& options) {
  http::request<http::span_body<const char>> out;
  out.method_string(request.method);
  out.target(url.target());
  out.version(11);
  out.set(http::field::host, url.host_header());
  for (const auto& field : request.headers.fields()) {
    // Framing and Host follow from the URL and the body, never from the caller.
    if (iequals_ascii(field.name, "host") || iequals_ascii(field.name, "content-length") ||
        iequals_ascii(field.name, "transfer-encoding")) {
      continue;
    }
    out.insert(field.name, field.value);
  }
  if (!request.headers.get("user-agent") && !options.user_agent.empty()) out.set(http::field::user_agent, options.user_agent);
  out.body() = {request.body.data(), request.body.size()};
  out.prepare_payload();
  return out;
}

bool asks_close(const ClientRequest& request) {
  auto connection = request.headers.get("connection");
  return connection && iequals_ascii(*connection, "close");
}

// The stop side of one wait's stall race: once the limit passes, fires the guard's signal,
// which aborts the connection and so ends the wait.
asio::awaitable<void> stall_limit(StallGuard guard, std::shared_ptr<bool> fired) {
  const base::Clock& clock = guard.clock != nullptr ? *guard.clock : base::real_clock();
  co_await clock.sleep_for(guard.limit);
  *fired = true;
  guard.stop.cancel();
}

// `op` unless the guard's time passes first: then a timeout naming `origin`.
template <class T>
asio::awaitable<std::expected<T, ClientError>> within_stall(asio::awaitable<std::expected<T, ClientError>> op,
                                                            const std::optional<StallGuard>& guard,
                                                            const std::string& origin) {
  if (!guard) co_return co_await std::move(op);
  auto fired = std::make_shared<bool>(false);  // both sides run on this task's executor
  auto raced = co_await base::detail::race<base::TimedOut>(std::move(op), stall_limit(*guard, fired));
  if (*fired || !raced) {
    co_return std::unexpected(
        ClientError{ClientErrorKind::timeout, "no data from " + origin + " within the stall time-out", {}});
  }
  co_return std::move(*raced);
}

bool may_be_stale(const ClientError& error) { return error.kind == ClientErrorKind::network; }

// On the connection's strand: connects when the connection is new, sends the request and
// reads the response head.
asio::awaitable<std::expected<void, ClientError>> run_exchange(std::shared_ptr<Exchange> ex, std::shared_ptr<ClientState> state,
                                                               const ClientRequest& request, const Plan& plan,
                                                               std::optional<std::vector<asio::ip::address>> addresses) {
  auto& conn = *ex->connection;
  if (!ex->reused) {
    auto opened = co_await conn.open(ex->url, std::move(addresses), SteadyClock::now() + plan.connect_timeout, plan.deadline);
    if (!opened) co_return std::unexpected(opened.error());
  } else {
    conn.set_deadline(plan.deadline);
  }

  auto message = build_request(request, ex->url, state->options);
  auto [sent, sent_bytes] =
      co_await conn.with_stream([&](auto& stream) { return http::async_write(stream, message, use_tuple); });
  if (sent) {
    auto error = conn.failure(sent, Connection::Phase::send, ex->url);
    ex->retry_on_fresh = ex->reused && may_be_stale(error);
    co_return std::unexpected(error);
  }

  // Informational answers (103 Early Hints and the like) come before the real one.
  for (;;) {
    ex->parser.emplace();
    ex->parser->header_limit(static_cast<std::uint32_t>(state->options.max_header_bytes));
    ex->parser->body_limit(boost::none);
    if (request.method == "HEAD") ex->parser->skip(true);
    auto [ec, read] = co_await conn.with_stream(
        [&](auto& stream) { return http::async_read_header(stream, conn.buffer(), *ex->parser, use_tuple); });
    if (ec) {
      auto error = conn.failure(ec, Connection::Phase::receive_head, ex->url);
      ex->retry_on_fresh = ex->reused && !ex->parser->got_some() && may_be_stale(error);
      co_return std::unexpected(error);
    }
    auto status = ex->parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  co_return std::expected<void, ClientError>{};
}

// On the connection's strand: the next piece of the body, or nullopt at its end.
asio::awaitable<std::expected<std::optional<std::string>, ClientError>> read_piece(std::shared_ptr<Exchange> ex) {
  for (;;) {
    if (ex->failed) co_return std::unexpected(*ex->failed);
    if (ex->finished) co_return std::nullopt;
    if (ex->parser->is_done()) {
      ex->finish();
      co_return std::nullopt;
    }
    auto& conn = *ex->connection;
    // The read buffer grows only when a read does not fit, and a read asks for no more than its
    // free room (at least 512 bytes): without room for a whole piece, a large body would come
    // in 512-byte reads, each one a trip through the strand and the stall race.
    const std::size_t piece_bytes = std::max<std::size_t>(ex->body_piece_bytes, 512);
    if (conn.buffer().capacity() < piece_bytes) conn.buffer().reserve(piece_bytes);
    std::string piece(piece_bytes, '\0');
    auto& body = ex->parser->get().body();
    body.data = piece.data();
    body.size = piece.size();
    body.more = true;
    auto [ec, read] = co_await conn.with_stream(
        [&](auto& stream) { return http::async_read_some(stream, conn.buffer(), *ex->parser, use_tuple); });
    if (ec == http::error::need_buffer) ec = {};
    // A TLS peer that closes without close_notify still ends a body delimited by the close.
    if (ec == ssl::error::stream_truncated && ex->parser->need_eof()) ex->parser->put_eof(ec);
    if (ec) {
      ex->fail(conn.failure(ec, Connection::Phase::receive_body, ex->url));
      continue;
    }
    piece.resize(piece.size() - body.size);
    if (piece.empty()) continue;
    ex->received += piece.size();
    if (ex->max_body_bytes && ex->received > *ex->max_body_bytes) {
      ex->fail({ClientErrorKind::too_large,
                "response body from " + ex->url.origin() + " is larger than " + std::to_string(*ex->max_body_bytes) + " bytes",
                {}});
      continue;
    }
    if (ex->parser->is_done()) ex->finish();
    co_return piece;
  }
}

asio::awaitable<std::expected<void, ClientError>> fail_on_strand(std::shared_ptr<Exchange> ex, ClientError error) {
  ex->fail(std::move(error));  // in place of the abort it caused
  co_return std::expected<void, ClientError>{};
}

}  // namespace

ClientState::ClientState(asio::any_io_executor executor, ClientOptions opts, std::shared_ptr<ssl::context> context)
    : io(std::move(executor)),
      options(std::move(opts)),
      tls(std::move(context)),
      pool(options.max_idle_per_host, options.max_idle_total, options.idle_timeout) {}

void Exchange::fail(ClientError error) {
  failed = std::move(error);
  cancel_registration.reset();
  connection.reset();
}

void Exchange::finish() {
  finished = true;
  cancel_registration.reset();
  auto state = client.lock();
  if (state && keep_alive_asked && parser->keep_alive() && !connection->broken()) {
    connection->set_deadline(std::nullopt);
    state->pool.put(key, std::move(connection), state->now());
  }
  connection.reset();
}

asio::awaitable<std::expected<std::shared_ptr<Exchange>, ClientError>> exchange(std::shared_ptr<ClientState> state,
                                                                                const ClientRequest& request,
                                                                                const Url& url, const Plan& plan) {
  PoolKey key{url.scheme(), url.host(), url.port(), static_cast<bool>(plan.resolver)};
  std::optional<std::vector<asio::ip::address>> addresses;
  if (plan.resolver) {
    auto answer = co_await plan.resolver(url);
    if (!answer) co_return std::unexpected(ClientError{ClientErrorKind::resolve, answer.error(), {}});
    if (answer->empty()) {
      co_return std::unexpected(ClientError{ClientErrorKind::resolve, "could not resolve " + url.host(), "no addresses"});
    }
    addresses = std::move(*answer);
  }
  for (int attempt = 0;; ++attempt) {
    if (plan.cancel && plan.cancel->is_cancelled()) {
      co_return std::unexpected(ClientError{ClientErrorKind::cancelled, "request was cancelled", {}});
    }
    auto pooled = attempt == 0 ? state->pool.take(key, addresses, state->now()) : nullptr;
    bool reused = pooled != nullptr;
    if (!pooled) {
      std::shared_ptr<ssl::context> tls;
      if (url.scheme() == "https") {
        auto context = state->tls ? std::expected<std::shared_ptr<ssl::context>, ClientError>(state->tls)
                                  : make_tls_context({});
        if (!context) co_return std::unexpected(std::move(context.error()));
        tls = std::move(*context);
      }
      // On the calling thread when it is one of the runtime's: the exchange and the reads of its
      // body then run beside their caller (a model call's task), with no other thread to wake.
      pooled = std::make_shared<Connection>(base::strand_here(state->io), std::move(tls));
    }
    auto ex = std::make_shared<Exchange>(std::move(pooled));
    ex->client = state;
    ex->key = key;
    ex->url = url;
    ex->reused = reused;
    ex->keep_alive_asked = !asks_close(request);
    ex->max_body_bytes = plan.max_body_bytes;
    ex->stall = plan.stall;
    ex->body_piece_bytes = plan.body_piece_bytes;
    if (plan.cancel) {
      // Through the strand, and only while this exchange still holds the connection: once
      // it went back to the pool it may carry another request.
      ex->cancel_registration = plan.cancel->on_cancel([weak = std::weak_ptr(ex)] {
        auto held = weak.lock();
        if (!held) return;
        asio::post(held->strand, [weak] {
          if (auto ex = weak.lock(); ex && ex->connection) ex->connection->abort();
        });
      });
    }
    auto done = co_await within_stall(on_strand(ex->strand, run_exchange(ex, state, request, plan, addresses)),
                                      plan.stall, url.origin());
    if (done) co_return ex;
    if (!ex->retry_on_fresh) co_return std::unexpected(done.error());
  }
}

ClientResponse response_of(const std::shared_ptr<Exchange>& ex) {
  const auto& head = ex->parser->get();
  ClientResponse response;
  response.status = static_cast<int>(head.result_int());
  response.reason = std::string(head.reason());
  for (const auto& field : head) response.headers.add(std::string(field.name_string()), std::string(field.value()));
  response.url = ex->url;
  response.body = ClientBody(ex);
  return response;
}

asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next_piece(std::shared_ptr<Exchange> ex) {
  if (!ex || ex->finished) co_return std::nullopt;
  if (ex->failed) co_return std::unexpected(*ex->failed);
  auto piece = co_await within_stall(on_strand(ex->strand, read_piece(ex)), ex->stall, ex->url.origin());
  // A stall ends the body for good: later reads give the same error.
  if (!piece && piece.error().kind == ClientErrorKind::timeout && ex->stall && ex->stall->stop.is_cancelled()) {
    co_await on_strand(ex->strand, fail_on_strand(ex, piece.error()));
  }
  co_return piece;
}

asio::awaitable<std::expected<std::string, ClientError>> whole_body(std::shared_ptr<Exchange> ex, std::size_t max_bytes) {
  // No read is pending between calls, so the cap can be lowered here; the reads enforce it.
  if (ex && (!ex->max_body_bytes || *ex->max_body_bytes > max_bytes)) ex->max_body_bytes = max_bytes;
  std::string all;
  for (;;) {
    auto piece = co_await next_piece(ex);
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return all;
    all += **piece;
  }
}

}  // namespace corvanel::net::detail
