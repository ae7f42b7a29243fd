/*
 * Builds the account service's URLs, sends its token forms and key-set download, and turns what
 * comes back into a parsed value or a small error. A refresh is just a form handed to the shared
 * post function, so it gets the same sending, reading and classification; a success body then goes
 * through the tolerant member reader. Nothing is kept between calls: client and endpoints belong
 * to the caller and are held by reference across suspension, so they must outlive the awaited
 * call.
 */
#include "providers/chatgpt/token_endpoint.h"

#include "base/json_read.h"
#include "base/log.h"
#include "base/unicode.h"
#include "net/http_text.h"
#include "providers/transport.h"

namespace corvanel::providers::chatgpt {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kOAuthErrorLogLimit = 64;

}  // namespace

std::string token_endpoint_url(const ChatGptEndpoints& endpoints) { return endpoints.issuer + "/api/accounts/oauth/token"; }
std::string jwks_url(const ChatGptEndpoints& endpoints) { return endpoints.issuer + "/.well-known/jwks.json"; }
std::string responses_url(const ChatGptEndpoints& endpoints) { return join_base_url(endpoints.api_base, "/responses"); }

std::expected<net::HttpClient, std::string> new_chatgpt_account_client(asio::any_io_executor executor) {
  net::ClientOptions options;
  options.user_agent = std::string(kProviderUserAgent);
  options.total_timeout = std::chrono::seconds(15);
  auto client = net::HttpClient::create(std::move(executor), std::move(options));
  if (!client) return std::unexpected("HTTP client setup failed: " + client.error().text());
  return std::move(*client);
}

// Never fails: a member that is absent, of another JSON type or an empty string stays unset, and a
// value that is no object gives an answer with nothing set. Judging what is missing is left to the
// grant check.
TokenEndpointResponse read_token_endpoint_response(const Json& value) {
  TokenEndpointResponse out;
  if (!value.is_object()) return out;
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  out.access_token = text("access_token");
  out.refresh_token = text("refresh_token");
  out.id_token = text("id_token");
  out.scope = text("scope");
  out.token_type = text("token_type");
  // Zero, negative and fractional numbers are taken here; the grant check refuses those not above
  // zero.
  if (auto it = value.find("expires_in"); it != value.end() && it->is_number()) out.expires_in = it->get<double>();
  return out;
}

asio::awaitable<std::expected<TokenEndpointResponse, TokenRequestError>> post_token_form(const net::HttpClient& client,
                                                                                         const ChatGptEndpoints& endpoints,
                                                                                         FormPairs form,
                                                                                         base::CancelSignal cancel) {
  // Appended before encoding, so callers leave `resource` out of their pairs. The form stays alive
  // for the grant lookup below.
  form.emplace_back("resource", endpoints.api_base);
  net::ClientRequest request("POST", token_endpoint_url(endpoints));
  request.headers.add("Accept", "application/json");
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = net::encode_form_urlencoded(form);
  net::SendOptions options;
  // Copied, not moved: the signal is asked again after the send and after the read.
  options.cancel = cancel;
  auto response = co_await client.send(std::move(request), std::move(options));
  if (!response) {
    // Both are tested because a failure may surface as another error kind after the signal has
    // fired.
    if (cancel.is_cancelled() || response.error().kind == net::ClientErrorKind::cancelled) {
      co_return std::unexpected(TokenRequestError::Cancelled);
    }
    co_return std::unexpected(TokenRequestError::Failed);
  }
  const int status = response->status;
  auto body = co_await response->body.read_all(kAccountServiceBodyMax);
  if (!body) {
    if (cancel.is_cancelled() || body.error().kind == net::ClientErrorKind::cancelled) {
      co_return std::unexpected(TokenRequestError::Cancelled);
    }
    co_return std::unexpected(TokenRequestError::Failed);
  }
  // A body that is no JSON becomes null. With status 200 that yields an answer with no members
  // set; with status 400 it leaves the error code empty, and the result is Failed.
  Json value = parse_json_value(base::repair_utf8(*body)).value_or(Json());
  if (status >= 200 && status <= 299) co_return read_token_endpoint_response(value);

  std::string error_code;
  if (value.is_object()) {
    // `error` counts when it is a string; an object or another type leaves the code empty.
    if (auto it = value.find("error"); it != value.end() && it->is_string()) error_code = it->get<std::string>();
  }
  std::string grant;
  for (const auto& [name, pair_value] : form) {
    if (name == "grant_type") {
      grant = pair_value;
      break;
    }
  }
  log::warn(kOAuthLogTarget, "the ChatGPT token endpoint refused the request status={} grant={} oauth_error={}", status,
            sanitize_log_token(grant, kOAuthErrorLogLimit), sanitize_log_token(error_code, kOAuthErrorLogLimit));
  // Status 400 with "invalid_grant" is Rejected, and so is 403 with any body; without that code,
  // 400, 429 or 500 is Failed.
  if (error_code == "invalid_grant" || status == 401 || status == 403) co_return std::unexpected(TokenRequestError::Rejected);
  co_return std::unexpected(TokenRequestError::Failed);
}

asio::awaitable<std::expected<TokenEndpointResponse, TokenRequestError>> refresh_chatgpt_tokens(
    const net::HttpClient& client, const ChatGptEndpoints& endpoints, std::string client_id, std::string refresh_token,
    base::CancelSignal cancel) {
  FormPairs form{{"grant_type", "refresh_token"}, {"client_id", std::move(client_id)}, {"refresh_token", std::move(refresh_token)}};
  co_return co_await post_token_form(client, endpoints, std::move(form), std::move(cancel));
}

asio::awaitable<std::expected<Json, std::string>> fetch_chatgpt_jwks(const net::HttpClient& client,
                                                                    const ChatGptEndpoints& endpoints,
                                                                    base::CancelSignal cancel) {
  net::ClientRequest request("GET", jwks_url(endpoints));
  net::SendOptions options;
  options.cancel = cancel;
  auto response = co_await client.send(std::move(request), std::move(options));
  if (!response) {
    if (cancel.is_cancelled() || response.error().kind == net::ClientErrorKind::cancelled) co_return std::unexpected("aborted");
    co_return std::unexpected("JWKS fetch failed: " + response.error().text());
  }
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected("JWKS fetch failed: HTTP " + std::to_string(response->status) + " " + response->reason);
  }
  auto body = co_await response->body.read_all(kAccountServiceBodyMax);
  if (!body) co_return std::unexpected("JWKS fetch failed: " + body.error().text());
  // The body is parsed as it came, without the UTF-8 repair the token answer gets, and a parse
  // error is reported instead of becoming null.
  auto value = base::parse_json(*body);
  if (!value) co_return std::unexpected("JWKS parse failed: " + value.error().message);
  co_return std::move(*value);
}

}  // namespace corvanel::providers::chatgpt
