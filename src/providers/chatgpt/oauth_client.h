#pragma once
// The address that starts a ChatGPT sign-in: the account service's authorization endpoint
// with the installation's registration (the bootstrap client and the agent name for a first
// sign-in, the minted client afterwards), the loopback redirect, the plan's six scopes, the
// model API as the resource, and PKCE (S256).
//
//   AuthorizeParams params{host_id, redirect_uri, state, nonce, pkce_challenge(verifier)};
//   auto address = build_authorize_url(endpoints, params);  // or the URL parser's message
#include "providers/chatgpt/chatgpt_endpoints.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::providers::chatgpt {

inline constexpr std::string_view kSignInScope =
    "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
inline constexpr std::string_view kAgentNameHint = "Corvanel";

struct AuthorizeParams {
  std::string host_id;
  std::string redirect_uri;
  std::string state;
  std::string nonce;
  std::string code_challenge;
  std::optional<std::string> client_id;      // minted by an earlier registration
  std::optional<std::string> id_token_hint;  // of an earlier sign-in
  std::optional<std::string> login_hint;     // the e-mail that signed in earlier
};

std::expected<std::string, std::string> build_authorize_url(const ChatGptEndpoints& endpoints,
                                                            const AuthorizeParams& params);

}  // namespace corvanel::providers::chatgpt
