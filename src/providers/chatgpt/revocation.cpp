/*
 * Asks the account service to revoke a refresh token and reports only yes or no. The endpoint
 * comes first: the discovery document is fetched, its issuer compared with the configured one, and
 * the endpoint it names checked against the issuer's origin. The token goes into a form and is
 * posted only after those checks pass, so a failed discovery ends the work with the token unsent.
 */
#include "providers/chatgpt/revocation.h"

#include "net/http_text.h"
#include "net/web_url.h"
#include "providers/chatgpt/token_endpoint.h"
#include "providers/transport.h"

#include <chrono>

namespace corvanel::providers::chatgpt {

namespace asio = boost::asio;

namespace {

constexpr auto kRevocationRetryPause = std::chrono::milliseconds(250);
constexpr int kRevocationAttempts = 2;

// The endpoint the discovery document names, or nothing when it may not be trusted.
asio::awaitable<std::optional<std::string>> discover_revocation_endpoint(const net::HttpClient& client,
                                                                         const ChatGptEndpoints& endpoints) {
  auto response = co_await client.send(net::ClientRequest("GET", discovery_url(endpoints)));
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  auto body = co_await response->body.read_all(kAccountServiceBodyMax);
  if (!body) co_return std::nullopt;
  auto document = parse_json_value(*body);
  if (!document || !document->is_object()) co_return std::nullopt;
  auto issuer = document->find("issuer");
  // Compared as exact text: an issuer that differs only by a trailing slash already yields no
  // endpoint.
  if (issuer == document->end() || !issuer->is_string() || issuer->get_ref<const std::string&>() != endpoints.issuer) {
    co_return std::nullopt;
  }
  auto endpoint = document->find("revocation_endpoint");
  if (endpoint == document->end() || !endpoint->is_string()) co_return std::nullopt;
  std::string text = endpoint->get<std::string>();
  if (!revocation_endpoint_trusted(endpoints.issuer, text)) co_return std::nullopt;
  co_return text;
}

}  // namespace

bool revocation_endpoint_trusted(const std::string& issuer, const std::string& endpoint) {
  auto from = net::WebUrl::parse(issuer);
  auto to = net::WebUrl::parse(endpoint);
  if (!from || !to) return false;
  // The raw text is searched as well as the parsed parts, so an endpoint ending in a bare "?" or
  // "#" is refused even where the parsed query or fragment is empty.
  return from->scheme() == to->scheme() && from->hostname() == to->hostname() &&
         from->port_number() == to->port_number() && to->username().empty() && to->password().empty() &&
         to->search().empty() && to->hash().empty() && endpoint.find_first_of("?#") == std::string::npos;
}

asio::awaitable<bool> revoke_chatgpt_refresh_token(const net::HttpClient& client, const ChatGptEndpoints& endpoints,
                                                   std::string client_id, std::string refresh_token,
                                                   const base::Clock& clock) {
  auto endpoint = co_await discover_revocation_endpoint(client, endpoints);
  if (!endpoint) co_return false;
  // Built once, before the loop, because the token and client id are moved into it; each attempt
  // sends a copy of this text.
  const std::string body = net::encode_form_urlencoded(
      {{"token", std::move(refresh_token)}, {"token_type_hint", "refresh_token"}, {"client_id", std::move(client_id)}});
  for (int attempt = 0; attempt < kRevocationAttempts; ++attempt) {
    if (attempt > 0) co_await clock.sleep_for(kRevocationRetryPause);
    net::ClientRequest request("POST", *endpoint);
    request.headers.add("accept", "application/json");
    request.headers.add("content-type", "application/x-www-form-urlencoded");
    request.body = body;
    auto response = co_await client.send(std::move(request));
    if (!response) continue;
    if (response->status == 200) co_return true;
    // Only a missing answer or a 5xx leads to another attempt: 503 then 200 gives true after one
    // pause, 503 twice gives false, and 400 or 204 gives false at once.
    if (response->status < 500 || response->status > 599) co_return false;
  }
  co_return false;
}

}  // namespace corvanel::providers::chatgpt
