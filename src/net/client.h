#pragma once
// The one outbound HTTP/1.1 client, over plain TCP or TLS (verified against the system roots,
// with SNI and host-name checks, TLS 1.2 and later).
//
// An `HttpClient` is a cheap handle on shared state: copies share one pool of idle
// connections and may be used from any number of tasks at once. `send` answers with the
// response head and a body stream read piece by piece as it arrives (server-sent events), or
// whole under a cap. Redirects are returned as responses unless a `RedirectPolicy` allows
// following them; then every hop is checked by the caller's callback first. A resolver hook
// chooses the addresses connected to, so a caller can pin a host to addresses it has checked.
// A connection goes back to the pool only after its response body was read to the end.
// No proxy is ever used, and user info in a URL is not sent.
//
//   auto client = net::HttpClient::create(executor, {.user_agent = "corvanel/0.1.0"});
//   net::ClientRequest request("POST", url, {}, json);
//   request.headers.add("Content-Type", "application/json");
//   net::SendOptions options;
//   options.cancel = signal;
//   auto response = co_await client->send(std::move(request), std::move(options));
//   if (!response) co_return fail(response.error().text());
//   for (;;) {
//     auto piece = co_await response->body.read_some();
//     if (!piece) co_return fail(piece.error().text());
//     if (!*piece) break;  // the end of the body
//     handle(**piece);
//   }
//
// Errors are values; their texts never hold a header value, a path or a query, only the
// origin (scheme, host, port) of the address.
#include "base/async/cancel.h"
#include "net/url.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::base {
class Clock;
}

namespace corvanel::net {

enum class ClientErrorKind {
  invalid_request,     // the URL or a header cannot be sent as given
  resolve,             // no addresses for the host (system resolver failure or resolver hook refusal)
  connect,             // connecting failed or ran past the connect time-out
  tls,                 // the TLS handshake failed (certificate not trusted, wrong host, expired)
  timeout,             // the total time-out passed after the connection was made, or the stall time-out
  network,             // the connection broke while sending or receiving
  protocol,            // the peer's answer is not valid HTTP/1.1
  too_large,           // the body passed the size cap
  too_many_redirects,  // more redirects than the policy allows
  redirect_refused,    // the redirect check refused a hop, or its target is not http(s)
  cancelled,           // the request's CancelSignal fired
};

std::string_view to_string(ClientErrorKind kind);

struct ClientError {
  ClientErrorKind kind;
  std::string message{};  // what failed, e.g. "could not connect to https://example.com"
  std::string cause{};    // the lower-level reason, e.g. "Connection refused"; may be empty
  // The message, then " (" cause ")" when there is a cause.
  std::string text() const;
};

// Header fields in order; names compare without regard to ASCII case.
class ClientHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  ClientHeaders() = default;
  ClientHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// ClientRequest and SendOptions have constructors on purpose: g++ 12 destroys an aggregate
// temporary twice when it is built inside a co_await expression (`co_await send({.url = u})`).
struct ClientRequest {
  ClientRequest() = default;
  ClientRequest(std::string method, std::string url, ClientHeaders headers = {}, std::string body = {})
      : method(std::move(method)), url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}

  std::string method = "GET";
  std::string url;
  ClientHeaders headers;
  std::string body;  // sent with its Content-Length (none for an empty GET or HEAD)
};

// Asked before a redirect hop is contacted, with its resolved target. An error text refuses
// the hop; the text becomes the error's message unchanged.
using RedirectCheck = std::function<std::expected<void, std::string>(const Url& target)>;

struct RedirectPolicy {
  int max_hops = 0;       // 0: redirect responses are answered as they are
  RedirectCheck check{};  // empty: every http(s) hop is allowed
};

// Gives the addresses to connect to for the URL's host (IP literals included), in the
// order to try them. An error text refuses the connection (kind resolve, the text as the
// message). Asked for every connection the request needs, so for every redirect hop too.
using AddressResolver = std::function<
    boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, std::string>>(const Url& url)>;

// A resolver that answers `addresses` for `host` and refuses every other host.
AddressResolver pin_addresses(std::string host, std::vector<boost::asio::ip::address> addresses);

// Settings of one request; an unset optional takes the client's setting.
struct SendOptions {
  SendOptions() = default;

  std::optional<std::chrono::milliseconds> connect_timeout{};
  // From the start of `send` until the body has been read to its end, redirects included.
  std::optional<std::chrono::milliseconds> total_timeout{};
  // The longest wait for the response head (connecting included) or for the next piece of
  // the body: a peer that sends nothing for this long ends the request with kind timeout
  // ("no data from <origin> within the stall time-out"), however long the whole may run.
  std::optional<std::chrono::milliseconds> stall_timeout{};
  const base::Clock* stall_clock = nullptr;  // the stall time-out's clock; null: the real one
  // Reading more body bytes than this fails with too_large.
  std::optional<std::size_t> max_body_bytes{};
  // The most one `read_some` hands back; a large download reads faster in larger pieces (each
  // piece is one trip through the connection's strand and the stall race).
  std::size_t body_piece_bytes = 16 * 1024;
  std::optional<RedirectPolicy> redirects{};
  AddressResolver resolver{};  // empty: the system resolver (IP literals are used as they are)
  std::optional<base::CancelSignal> cancel{};
};

struct ClientOptions {
  std::string user_agent{};  // sent when the request has no User-Agent of its own; empty: none
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);  // resolve, connect and TLS handshake
  std::optional<std::chrono::milliseconds> total_timeout{};              // none: a stream may run on
  std::optional<std::chrono::milliseconds> stall_timeout{};              // none: a peer may pause for ever
  RedirectPolicy redirects{};            // none followed
  std::filesystem::path extra_ca_file{};  // PEM certificates trusted besides the system roots
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_idle_per_host = 4;
  std::size_t max_idle_total = 32;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // The clock of the idle time-out; empty: steady_clock. Tests pass their own.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

namespace detail {
struct Exchange;
struct ClientState;
}  // namespace detail

// The body of a response, read once, by one task at a time. Dropping it before the end
// closes its connection; reading to the end hands the connection back to the pool.
class ClientBody {
 public:
  ClientBody() = default;
  explicit ClientBody(std::shared_ptr<detail::Exchange> exchange);
  ClientBody(ClientBody&&) noexcept;
  ClientBody& operator=(ClientBody&&) noexcept;
  ~ClientBody();

  // The next piece of the body as it arrives, or nullopt at its end. After an error every
  // further call gives the same error.
  boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>> read_some();
  // The rest of the body; too_large (and the connection closed) when the body would pass
  // `max_bytes` in all.
  boost::asio::awaitable<std::expected<std::string, ClientError>> read_all(std::size_t max_bytes);

 private:
  std::shared_ptr<detail::Exchange> exchange_;
};

struct ClientResponse {
  int status = 0;
  std::string reason{};
  ClientHeaders headers{};
  Url url{};  // of the last hop
  ClientBody body{};
};

class HttpClient {
 public:
  // Builds the TLS context of `extra_ca_file` (with the system roots); fails with kind tls
  // when the CA file cannot be loaded. A client of the system roots alone reads them at its
  // first HTTPS connection, which then fails with kind tls should they be unreadable: making a
  // client costs the start-up nothing. Connections run on `executor`'s execution context, so
  // every copy of the client and every response body must go before that context does.
  static std::expected<HttpClient, ClientError> create(boost::asio::any_io_executor executor,
                                                       ClientOptions options = {});

  // Sends the request and answers once the response head of the last hop has arrived.
  // Any status is an answer; judging it is the caller's business.
  boost::asio::awaitable<std::expected<ClientResponse, ClientError>> send(ClientRequest request,
                                                                          SendOptions options = {}) const;

 private:
  explicit HttpClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace corvanel::net
