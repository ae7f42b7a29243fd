#include "net/client_hop.h"

#include "net/completion.h"
#include "base/async/runtime.h"
#include "net/http_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

namespace corvanel::net::detail {

namespace http = boost::beast::http;

namespace {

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


}  // namespace

// The stop side of one wait's stall race: once the limit passes, fires the guard's signal,
// which aborts the connection and so ends the wait.
asio::awaitable<void> stall_limit(StallGuard guard, std::shared_ptr<bool> fired) {
  const base::Clock& clock = guard.clock != nullptr ? *guard.clock : base::real_clock();
  co_await clock.sleep_for(guard.limit);
  *fired = true;
  guard.stop.cancel();
}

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


}  // namespace corvanel::net::detail
