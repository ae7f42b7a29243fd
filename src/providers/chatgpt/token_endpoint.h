#pragma once
// Requests to the ChatGPT account service: the form posts to its token endpoint (the
// authorization-code exchange and the refresh grant, sent, read, classified and logged one
// way) and the download of its signing key set. A refused answer is logged with the grant type
// and the sanitised OAuth error code only: no token, code, verifier or client id reaches a log.
#include "base/async/cancel.h"
#include "base/json.h"
#include "net/client.h"
#include "providers/chatgpt/chatgpt_endpoints.h"
#include "providers/chatgpt/token_grant.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::providers::chatgpt {

// Every answer of the account service and the model list (token answer, key set, discovery
// document, catalogue) is a few kilobytes; a body past this is none of them.
inline constexpr std::size_t kAccountServiceBodyMax = 1024 * 1024;

inline constexpr std::string_view kOAuthLogTarget = "corvanel_providers::chatgpt::oauth";

// The account service's client: User-Agent corvanel/0.1.0, no redirects followed, 15 seconds
// for a whole request. Failure: "HTTP client setup failed: " and the client's text.
std::expected<net::HttpClient, std::string> new_chatgpt_account_client(boost::asio::any_io_executor executor);

// Rejected: the grant is refused for good ("invalid_grant", 401 or 403). Failed: anything else
// that went wrong. Cancelled: the caller's signal fired first.
enum class TokenRequestError { Rejected, Failed, Cancelled };

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Posts `form` with ("resource", API base) appended to the token endpoint.
boost::asio::awaitable<std::expected<TokenEndpointResponse, TokenRequestError>> post_token_form(
    const net::HttpClient& client, const ChatGptEndpoints& endpoints, FormPairs form, base::CancelSignal cancel);

// The refresh grant of a connected account.
boost::asio::awaitable<std::expected<TokenEndpointResponse, TokenRequestError>> refresh_chatgpt_tokens(
    const net::HttpClient& client, const ChatGptEndpoints& endpoints, std::string client_id, std::string refresh_token,
    base::CancelSignal cancel);

// The key set document, or "aborted", "JWKS fetch failed: ..." or "JWKS parse failed: ...".
boost::asio::awaitable<std::expected<Json, std::string>> fetch_chatgpt_jwks(const net::HttpClient& client,
                                                                           const ChatGptEndpoints& endpoints,
                                                                           base::CancelSignal cancel);

// The members of a token answer: strings of at least one character, `expires_in` a JSON number.
TokenEndpointResponse read_token_endpoint_response(const Json& value);

}  // namespace corvanel::providers::chatgpt
