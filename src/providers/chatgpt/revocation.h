#pragma once
// Remote sign-out of a ChatGPT account (OAuth 2.0 token revocation): the revocation endpoint
// is read from the account service's discovery document, which must name the configured
// issuer and an endpoint on the issuer's own origin; the refresh token is then revoked with
// the registered client id, twice at most when the service answers 5xx or not at all. Best
// effort: the answer is only whether the service confirmed it.
#include "base/async/clock.h"
#include "net/client.h"
#include "providers/chatgpt/chatgpt_endpoints.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvanel::providers::chatgpt {

// Whether `endpoint` may receive a refresh token of `issuer`: both absolute, same scheme,
// host and port, and the endpoint without user, password, query or fragment.
bool revocation_endpoint_trusted(const std::string& issuer, const std::string& endpoint);

// True when the service answered the revocation with 200.
boost::asio::awaitable<bool> revoke_chatgpt_refresh_token(const net::HttpClient& client, const ChatGptEndpoints& endpoints,
                                                          std::string client_id, std::string refresh_token,
                                                          const base::Clock& clock = base::real_clock());

}  // namespace corvanel::providers::chatgpt
