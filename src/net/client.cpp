#include "net/client.h"

#include "net/client_connection.h"
#include "net/client_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

namespace corvanel::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using detail::Connection;
using detail::SteadyClock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t piece_bytes = 16 * 1024;
// A redirect's own body is read (so that its connection can be reused) up to this size.
constexpr std::size_t redirect_body_drain_bytes = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Location values are followed only when they are visible ASCII (tab allowed).
bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

ClientError invalid(std::string message, std::string cause = {}) {
  return {ClientErrorKind::invalid_request, std::move(message), std::move(cause)};
}

std::expected<void, ClientError> check_request(const ClientRequest& request) {
  if (!is_token(request.method)) return std::unexpected(invalid("invalid request method"));
  for (const auto& field : request.headers.fields()) {
    if (!is_token(field.name)) return std::unexpected(invalid("invalid header name"));
    if (!is_field_value(field.value)) return std::unexpected(invalid("header " + field.name + " has an invalid value"));
  }
  return {};
}

std::expected<Url, ClientError> request_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(invalid("invalid URL", url.error().message));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected(invalid("unsupported URL scheme " + url->scheme()));
  }
  if (url->host().empty()) return std::unexpected(invalid("URL has no host"));
  return std::move(*url);
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> answer_pinned(
    std::string host, std::vector<asio::ip::address> addresses, std::string asked) {
  if (asked == host) co_return addresses;
  co_return std::unexpected("no pinned addresses for " + asked);
}

}  // namespace

std::string_view to_string(ClientErrorKind kind) {
  switch (kind) {
    case ClientErrorKind::invalid_request: return "invalid_request";
    case ClientErrorKind::resolve: return "resolve";
    case ClientErrorKind::connect: return "connect";
    case ClientErrorKind::tls: return "tls";
    case ClientErrorKind::timeout: return "timeout";
    case ClientErrorKind::network: return "network";
    case ClientErrorKind::protocol: return "protocol";
    case ClientErrorKind::too_large: return "too_large";
    case ClientErrorKind::too_many_redirects: return "too_many_redirects";
    case ClientErrorKind::redirect_refused: return "redirect_refused";
    case ClientErrorKind::cancelled: return "cancelled";
  }
  return "unknown";
}

std::string ClientError::text() const { return cause.empty() ? message : message + " (" + cause + ")"; }

void ClientHeaders::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void ClientHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void ClientHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return iequals(field.name, name); });
}

std::optional<std::string_view> ClientHeaders::get(std::string_view name) const {
  auto it = std::ranges::find_if(fields_, [&](const Field& field) { return iequals(field.name, name); });
  if (it == fields_.end()) return std::nullopt;
  return it->value;
}

AddressResolver pin_addresses(std::string host, std::vector<asio::ip::address> addresses) {
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return [host = std::move(host), addresses = std::move(addresses)](const Url& url) {
    return answer_pinned(host, addresses, url.host());
  };
}

namespace detail {

struct ClientState {
  asio::any_io_executor io;
  ClientOptions options;
  std::shared_ptr<ssl::context> tls;
  IdlePool pool;

  ClientState(asio::any_io_executor executor, ClientOptions opts, std::shared_ptr<ssl::context> context)
      : io(std::move(executor)),
        options(std::move(opts)),
        tls(std::move(context)),
        pool(options.max_idle_per_host, options.max_idle_total, options.idle_timeout) {}

  SteadyClock::time_point now() const { return options.clock ? options.clock() : SteadyClock::now(); }
};

// The settings of one request, the client's filled in where the request gave none.
struct Plan {
  SteadyClock::duration connect_timeout;
  std::optional<SteadyClock::time_point> deadline;
  std::optional<std::size_t> max_body_bytes;
  RedirectPolicy redirects;
  AddressResolver resolver;
  std::optional<base::CancelSignal> cancel;
};

// One request and its response on one connection. The connection goes back to the pool
// when the body has been read to its end and both sides allow keep-alive.
struct Exchange {
  std::weak_ptr<ClientState> client;
  PoolKey key;
  Url url;
  std::shared_ptr<Connection> connection;  // null once finished or failed
  Strand strand;                           // the connection's
  std::optional<http::response_parser<http::buffer_body>> parser;
  bool keep_alive_asked = true;
  bool reused = false;
  bool retry_on_fresh = false;  // a reused connection failed before the response began
  std::optional<std::size_t> max_body_bytes;
  std::size_t received = 0;
  bool finished = false;
  std::optional<ClientError> failed;
  base::CancelSignal::Registration cancel_registration;

  explicit Exchange(std::shared_ptr<Connection> conn) : connection(std::move(conn)), strand(connection->strand()) {}

  // The rest on the connection's strand.
  void fail(ClientError error) {
    failed = std::move(error);
    cancel_registration.reset();
    connection.reset();
  }

  void finish() {
    finished = true;
    cancel_registration.reset();
    auto state = client.lock();
    if (state && keep_alive_asked && parser->keep_alive() && !connection->broken()) {
      connection->set_deadline(std::nullopt);
      state->pool.put(key, std::move(connection), state->now());
    }
    connection.reset();
  }
};

namespace {

// Runs `task` on `strand`; an escaping exception becomes an error value.
template <class T>
asio::awaitable<std::expected<T, ClientError>> on_strand(const Strand& strand, asio::awaitable<std::expected<T, ClientError>> task) {
  try {
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return std::unexpected(ClientError{ClientErrorKind::network, "HTTP client failure", e.what()});
  }
}

http::request<http::string_body> build_request(const ClientRequest& request, const Url& url, const ClientOptions& options) {
  http::request<http::string_body> out;
  out.method_string(request.method);
  out.target(url.target());
  out.version(11);
  out.set(http::field::host, url.host_header());
  for (const auto& field : request.headers.fields()) {
    // Framing and Host follow from the URL and the body, never from the caller.
    if (iequals(field.name, "host") || iequals(field.name, "content-length") || iequals(field.name, "transfer-encoding")) {
      continue;
    }
    out.insert(field.name, field.value);
  }
  if (!request.headers.get("user-agent") && !options.user_agent.empty()) out.set(http::field::user_agent, options.user_agent);
  out.body() = request.body;
  out.prepare_payload();
  return out;
}

bool asks_close(const ClientRequest& request) {
  auto connection = request.headers.get("connection");
  return connection && iequals(*connection, "close");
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

// One hop: a connection from the pool or a new one, the request, the response head. A
// pooled connection that turns out to be closed is replaced by a new one once.
asio::awaitable<std::expected<std::shared_ptr<Exchange>, ClientError>> exchange(std::shared_ptr<ClientState> state,
                                                                                const ClientRequest& request,
                                                                                const Url& url, const Plan& plan) {
  PoolKey key{url.scheme(), url.host(), url.port(), static_cast<bool>(plan.resolver)};
  std::optional<std::vector<asio::ip::address>> addresses;
  if (plan.resolver) {
    auto answer = co_await plan.resolver(url);
    if (!answer) co_return std::unexpected(ClientError{ClientErrorKind::resolve, answer.error(), {}});
    if (answer->empty()) co_return std::unexpected(ClientError{ClientErrorKind::resolve, "could not resolve " + url.host(), "no addresses"});
    addresses = std::move(*answer);
  }
  for (int attempt = 0;; ++attempt) {
    if (plan.cancel && plan.cancel->is_cancelled()) {
      co_return std::unexpected(ClientError{ClientErrorKind::cancelled, "request was cancelled", {}});
    }
    auto pooled = attempt == 0 ? state->pool.take(key, addresses, state->now()) : nullptr;
    bool reused = pooled != nullptr;
    if (!pooled) pooled = std::make_shared<Connection>(state->io, url.scheme() == "https" ? state->tls : nullptr);
    auto ex = std::make_shared<Exchange>(std::move(pooled));
    ex->client = state;
    ex->key = key;
    ex->url = url;
    ex->reused = reused;
    ex->keep_alive_asked = !asks_close(request);
    ex->max_body_bytes = plan.max_body_bytes;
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
    auto done = co_await on_strand(ex->strand, run_exchange(ex, state, request, plan, addresses));
    if (done) co_return ex;
    if (!ex->retry_on_fresh) co_return std::unexpected(done.error());
  }
}

bool is_followed_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The request for the next hop: 303 (and 301/302 after POST) turn into a body-less GET, as
// browsers do; credentials are not carried to another origin.
void rewrite_for_redirect(ClientRequest& request, int status, const Url& from, const Url& to) {
  bool to_get = (status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    request.method = "GET";
    request.body.clear();
    request.headers.remove("content-type");
  }
  if (from.origin() != to.origin()) {
    request.headers.remove("authorization");
    request.headers.remove("proxy-authorization");
    request.headers.remove("cookie");
  }
  request.url = to.text();
}

}  // namespace
}  // namespace detail

ClientBody::ClientBody(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
ClientBody::ClientBody(ClientBody&&) noexcept = default;
ClientBody& ClientBody::operator=(ClientBody&&) noexcept = default;
ClientBody::~ClientBody() = default;

asio::awaitable<std::expected<std::optional<std::string>, ClientError>> ClientBody::read_some() {
  auto ex = exchange_;
  if (!ex || ex->finished) co_return std::nullopt;
  if (ex->failed) co_return std::unexpected(*ex->failed);
  co_return co_await detail::on_strand(ex->strand, detail::read_piece(ex));
}

asio::awaitable<std::expected<std::string, ClientError>> ClientBody::read_all(std::size_t max_bytes) {
  // No read is pending between calls, so the cap can be lowered here; the reads enforce it.
  if (exchange_ && (!exchange_->max_body_bytes || *exchange_->max_body_bytes > max_bytes)) {
    exchange_->max_body_bytes = max_bytes;
  }
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return all;
    all += **piece;
  }
}

std::expected<HttpClient, ClientError> HttpClient::create(asio::any_io_executor executor, ClientOptions options) {
  auto tls = detail::make_tls_context(options.extra_ca_file);
  if (!tls) return std::unexpected(tls.error());
  return HttpClient(std::make_shared<detail::ClientState>(std::move(executor), std::move(options), std::move(*tls)));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::send(ClientRequest request, SendOptions options) const {
  auto state = state_;
  const auto& defaults = state->options;
  detail::Plan plan{options.connect_timeout.value_or(defaults.connect_timeout),
                    std::nullopt,
                    options.max_body_bytes,
                    options.redirects.value_or(defaults.redirects),
                    std::move(options.resolver),
                    std::move(options.cancel)};
  if (auto total = options.total_timeout ? options.total_timeout : defaults.total_timeout) {
    plan.deadline = SteadyClock::now() + *total;
  }
  if (auto checked = check_request(request); !checked) co_return std::unexpected(checked.error());
  auto url = request_url(request.url);
  if (!url) co_return std::unexpected(url.error());

  for (int hops = 0;; ++hops) {
    auto ex = co_await detail::exchange(state, request, *url, plan);
    if (!ex) co_return std::unexpected(ex.error());
    auto response = detail::response_of(*ex);
    auto location = response.headers.get("location");
    if (plan.redirects.max_hops <= 0 || !detail::is_followed_redirect(response.status) || !location || !is_visible_ascii(*location)) {
      co_return response;
    }
    auto target = url->resolve(*location);
    if (!target) {
      co_return std::unexpected(ClientError{ClientErrorKind::protocol, "invalid redirect target from " + url->origin(),
                                            target.error().message});
    }
    if (hops >= plan.redirects.max_hops) {
      co_return std::unexpected(ClientError{ClientErrorKind::too_many_redirects,
                                            "too many redirects (more than " + std::to_string(plan.redirects.max_hops) + ")", {}});
    }
    if (target->scheme() != "http" && target->scheme() != "https") {
      co_return std::unexpected(
          ClientError{ClientErrorKind::redirect_refused, "redirect to unsupported URL scheme " + target->scheme(), {}});
    }
    if (target->host().empty()) {
      co_return std::unexpected(ClientError{ClientErrorKind::redirect_refused, "redirect target has no host", {}});
    }
    if (plan.redirects.check) {
      if (auto allowed = plan.redirects.check(*target); !allowed) {
        co_return std::unexpected(ClientError{ClientErrorKind::redirect_refused, allowed.error(), {}});
      }
    }
    // Reading a small redirect body lets its connection serve the next hop; a large one is dropped.
    (void)co_await response.body.read_all(redirect_body_drain_bytes);
    detail::rewrite_for_redirect(request, response.status, *url, *target);
    *url = std::move(*target);
  }
}

}  // namespace corvanel::net
