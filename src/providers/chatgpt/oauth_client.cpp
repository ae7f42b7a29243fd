/*
 * Builds the service addresses used for sign-in and decides which configured endpoints may be
 * used. The addresses are joined from the endpoints as text, so the issuer must come without a
 * trailing slash, query or fragment. build_authorize_url does not run the acceptance check itself;
 * a caller that wants it calls chatgpt_endpoints_acceptable first.
 */
#include "providers/chatgpt/oauth_client.h"

#include "net/http_text.h"
#include "net/url.h"
#include "providers/transport.h"

#include <utility>
#include <vector>

namespace corvanel::providers::chatgpt {

namespace {

bool oauth_address_acceptable(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) return false;
  if (url->scheme() == "https") return true;
  if (url->scheme() != "http") return false;
  const std::string& host = url->host();
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

std::string models_url(const ChatGptEndpoints& endpoints) { return join_base_url(endpoints.api_base, "/models"); }
std::string discovery_url(const ChatGptEndpoints& endpoints) {
  return endpoints.issuer + "/.well-known/openid-configuration";
}

// Tests the issuer before the API base and stops at the first refusal, so `refused` names one
// address even if both fail. It may be null, and it is left untouched on success.
bool chatgpt_endpoints_acceptable(const ChatGptEndpoints& endpoints, std::string* refused) {
  for (const std::string* address : {&endpoints.issuer, &endpoints.api_base}) {
    if (oauth_address_acceptable(*address)) continue;
    if (refused != nullptr) *refused = *address;
    return false;
  }
  return true;
}

std::expected<std::string, std::string> build_authorize_url(const ChatGptEndpoints& endpoints,
                                                            const AuthorizeParams& params) {
  auto base = net::Url::parse(endpoints.issuer + "/api/accounts/authorize");
  if (!base) return std::unexpected(base.error().message);
  std::vector<std::pair<std::string, std::string>> query;
  // The agent name goes along only with the bootstrap client; a minted id is sent without it.
  if (params.client_id) {
    query.emplace_back("client_id", *params.client_id);
  } else {
    query.emplace_back("client_id", std::string(kBootstrapClientId));
    query.emplace_back("agent_name_hint", std::string(kAgentNameHint));
  }
  query.emplace_back("ext_agent_host_id", params.host_id);
  if (params.id_token_hint) query.emplace_back("id_token_hint", *params.id_token_hint);
  if (params.login_hint) query.emplace_back("login_hint", *params.login_hint);
  query.emplace_back("response_type", "code");
  query.emplace_back("redirect_uri", params.redirect_uri);
  query.emplace_back("scope", std::string(kSignInScope));
  query.emplace_back("resource", endpoints.api_base);
  query.emplace_back("state", params.state);
  query.emplace_back("nonce", params.nonce);
  query.emplace_back("code_challenge_method", "S256");
  query.emplace_back("code_challenge", params.code_challenge);
  // Values are escaped here, so the pairs above must hold raw text; encoding one earlier would
  // escape it twice.
  return base->text() + "?" + net::encode_form_urlencoded(query);
}

}  // namespace corvanel::providers::chatgpt
