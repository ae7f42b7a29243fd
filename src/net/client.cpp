/*
 * Sends an HTTP request and follows redirects until there is a final response or an error.
 * send_request merges the per-call options with the client's defaults into one plan, checks the
 * request, and then runs one exchange per hop under that plan. Each Location is resolved against
 * the current URL and passed through the redirect policy before the request is rewritten for it.
 * Failures come back as ClientError values, and a ClientBody shares ownership of its exchange so
 * that the body can be read after send has finished.
 */
#include "net/client.h"

#include "net/client_exchange.h"
#include "net/http_text.h"

#include <algorithm>

namespace corvanel::net {

namespace asio = boost::asio;

namespace {

// A redirect's own body is read (so that its connection can serve the next hop) up to this size.
constexpr std::size_t redirect_body_drain_bytes = 64 * 1024;

// Location values are followed only when they are visible ASCII (tab allowed).
bool is_visible_ascii(std::string_view text) {
  // Bytes of 0x80 and above fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7e).
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

ClientError invalid(std::string message, std::string cause = {}) {
  return {ClientErrorKind::invalid_request, std::move(message), std::move(cause)};
}

std::expected<void, ClientError> check_request(const ClientRequest& request) {
  if (!is_http_token(request.method)) return std::unexpected(invalid("invalid request method"));
  for (const auto& field : request.headers.fields()) {
    if (!is_http_token(field.name)) return std::unexpected(invalid("invalid header name"));
    // The message names the field but leaves out its value, so a credential held there does not
    // end up in error text.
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

// The parameters are taken by value because an awaitable starts only when awaited, by which time
// the resolver call and its URL may be gone.
asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> answer_pinned(
    std::string host, std::vector<asio::ip::address> addresses, std::string asked) {
  // Another host gets an error rather than an ordinary lookup, so pinned addresses are never used
  // for a name they were not given for.
  if (asked == host) co_return addresses;
  co_return std::unexpected("no pinned addresses for " + asked);
}

// Other 3xx statuses, such as 300 and 304, are handed to the caller as ordinary responses.
bool is_followed_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The next hop of a followed redirect, or the error that ends the request there.
std::expected<Url, ClientError> redirect_target(const Url& from, std::string_view location, int hops_so_far,
                                                const RedirectPolicy& policy) {
  auto target = from.resolve(location);
  if (!target) {
    return std::unexpected(ClientError{ClientErrorKind::protocol, "invalid redirect target from " + from.origin(),
                                       target.error().message});
  }
  // hops_so_far counts redirects already followed. With max_hops 3 the values 0, 1 and 2 pass, and
  // the fourth redirect fails.
  if (hops_so_far >= policy.max_hops) {
    return std::unexpected(ClientError{ClientErrorKind::too_many_redirects,
                                       "too many redirects (more than " + std::to_string(policy.max_hops) + ")", {}});
  }
  // Repeats the checks request_url made on the first URL, since a Location can name a different
  // scheme altogether.
  if (target->scheme() != "http" && target->scheme() != "https") {
    return std::unexpected(
        ClientError{ClientErrorKind::redirect_refused, "redirect to unsupported URL scheme " + target->scheme(), {}});
  }
  if (target->host().empty()) {
    return std::unexpected(ClientError{ClientErrorKind::redirect_refused, "redirect target has no host", {}});
  }
  // Runs last, so the callback only sees http or https targets that have a host. Its error text
  // becomes the message of the refusal.
  if (policy.check) {
    if (auto allowed = policy.check(*target); !allowed) {
      return std::unexpected(ClientError{ClientErrorKind::redirect_refused, allowed.error(), {}});
    }
  }
  return std::move(*target);
}

// The request for the next hop: 303 (and 301/302 after POST) turn into a body-less GET, as
// browsers do; credentials are not carried to another origin.
void rewrite_for_redirect(ClientRequest& request, int status, const Url& from, const Url& to) {
  // A 303 after HEAD stays HEAD, a 301 after PUT stays PUT, and 307 and 308 always keep method and
  // body.
  bool to_get = (status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    request.method = "GET";
    request.body.clear();
    request.headers.remove("content-type");
  }
  // The same request object is carried from hop to hop, so these headers stay removed even if a
  // later redirect leads back to the first origin.
  if (from.origin() != to.origin()) {
    request.headers.remove("authorization");
    request.headers.remove("proxy-authorization");
    request.headers.remove("cookie");
  }
  request.url = to.text();
}

// The coroutine owns its arguments, and its share of the state keeps the client's options alive
// even if the HttpClient is destroyed while a request is running.
asio::awaitable<std::expected<ClientResponse, ClientError>> send_request(std::shared_ptr<detail::ClientState> state,
                                                                         ClientRequest request, SendOptions options) {
  const auto& defaults = state->options;
  detail::Plan plan{options.connect_timeout.value_or(defaults.connect_timeout),
                    std::nullopt,
                    options.max_body_bytes,
                    options.redirects.value_or(defaults.redirects),
                    std::move(options.resolver),
                    std::move(options.cancel)};
  plan.body_piece_bytes = options.body_piece_bytes;
  // The per-call value wins over the client's default; with neither set there is no stall guard.
  if (auto stall = options.stall_timeout ? options.stall_timeout : defaults.stall_timeout) {
    // The guard's signal stops the connection; the caller's cancellation still reaches it.
    base::CancelSignal stop = plan.cancel ? plan.cancel->child() : base::CancelSignal();
    plan.cancel = stop;
    plan.stall = detail::StallGuard{*stall, options.stall_clock, std::move(stop)};
  }
  if (auto total = options.total_timeout ? options.total_timeout : defaults.total_timeout) {
    // A fixed point in time, set once before the loop, so all hops share it: with a total of 30 s,
    // a first hop that takes 20 s leaves 10 s for the rest.
    plan.deadline = detail::SteadyClock::now() + *total;
  }
  if (auto checked = check_request(request); !checked) co_return std::unexpected(checked.error());
  auto url = request_url(request.url);
  if (!url) co_return std::unexpected(url.error());

  for (int hops = 0;; ++hops) {
    auto ex = co_await detail::exchange(state, request, *url, plan);
    if (!ex) co_return std::unexpected(ex.error());
    auto response = detail::response_of(*ex);
    auto location = response.headers.get("location");
    // A redirect that is not followed is returned as a normal response, not an error. A max_hops
    // of 0 therefore switches following off and never yields too_many_redirects.
    if (plan.redirects.max_hops <= 0 || !is_followed_redirect(response.status) || !location || !is_visible_ascii(*location)) {
      co_return response;
    }
    auto target = redirect_target(*url, *location, hops, plan.redirects);
    if (!target) co_return std::unexpected(target.error());
    // A failure here only costs the connection.
    (void)co_await response.body.read_all(redirect_body_drain_bytes);
    // Needs the old and the new URL to compare their origins, so it must run before *url is
    // overwritten.
    rewrite_for_redirect(request, response.status, *url, *target);
    *url = std::move(*target);
  }
}

}  // namespace

std::string_view to_string(ClientErrorKind kind) {
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without a name.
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

// With message "invalid URL" and cause "bad port" the text is "invalid URL (bad port)".
std::string ClientError::text() const { return cause.empty() ? message : message + " (" + cause + ")"; }

// Keeps existing fields of the same name, so a header can be repeated; set is the way to replace.
void ClientHeaders::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void ClientHeaders::set(std::string name, std::string value) {
  // Drops every field of that name, whatever its letter case, and the new one goes to the end of
  // the list. The name is moved only after this call has used it.
  remove(name);
  add(std::move(name), std::move(value));
}

void ClientHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return iequals_ascii(field.name, name); });
}

// Returns the first match when a name is repeated. The view points into the stored field, so it
// must not be used after the headers are changed or destroyed.
std::optional<std::string_view> ClientHeaders::get(std::string_view name) const {
  auto it = std::ranges::find_if(fields_, [&](const Field& field) { return iequals_ascii(field.name, name); });
  if (it == fields_.end()) return std::nullopt;
  return it->value;
}

AddressResolver pin_addresses(std::string host, std::vector<asio::ip::address> addresses) {
  // answer_pinned compares names exactly, so a pin given as "Example.COM" has to be lowered to
  // match the URL host "example.com".
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return [host = std::move(host), addresses = std::move(addresses)](const Url& url) {
    return answer_pinned(host, addresses, url.host());
  };
}

ClientBody::ClientBody(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
ClientBody::ClientBody(ClientBody&&) noexcept = default;
ClientBody& ClientBody::operator=(ClientBody&&) noexcept = default;
ClientBody::~ClientBody() = default;

// The coroutines take their own handle on the exchange, so they never depend on this
// ClientBody staying where it is.
asio::awaitable<std::expected<std::optional<std::string>, ClientError>> ClientBody::read_some() {
  return detail::next_piece(exchange_);
}

asio::awaitable<std::expected<std::string, ClientError>> ClientBody::read_all(std::size_t max_bytes) {
  return detail::whole_body(exchange_, max_bytes);
}

std::expected<HttpClient, ClientError> HttpClient::create(asio::any_io_executor executor, ClientOptions options) {
  std::shared_ptr<detail::ssl::context> tls;  // null: the shared context of the system roots, at first use
  if (!options.extra_ca_file.empty()) {
    // Loading the extra CA file here reports a bad file when the client is created, not at the
    // first request.
    auto own = detail::make_tls_context(options.extra_ca_file);
    if (!own) return std::unexpected(own.error());
    tls = std::move(*own);
  }
  return HttpClient(std::make_shared<detail::ClientState>(std::move(executor), std::move(options), std::move(tls)));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::send(ClientRequest request, SendOptions options) const {
  // Passes a copy of the shared state, so the awaitable does not refer back to this HttpClient.
  return send_request(state_, std::move(request), std::move(options));
}

}  // namespace corvanel::net
