#pragma once
// The check every grant of the ChatGPT token endpoint passes before anything is stored: does
// it give the plan permission the engine needs, and is it well-formed and safe. A good grant
// becomes a `TokenSet` with an absolute expiry.
#include "providers/chatgpt/credential_record.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanel::providers::chatgpt {

// The members of a token endpoint's success answer; each absent unless given in its form.
struct TokenEndpointResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;
  std::optional<double> expires_in;  // seconds
};

inline constexpr std::string_view kRequiredChatGptScopes[] = {"openid",         "profile",         "email",
                                                             "offline_access", "resource.invoke", "chatgpt.tokens.use.direct"};

// Every required scope is an element (exact, case-sensitive); an empty list gives false.
bool has_required_chatgpt_scopes(const std::vector<std::string>& scopes);

// A grant with every required scope that passed every check.
struct UsableGrant {
  TokenSet tokens;
};
// A grant without plan permission: no access token, expiry 0.
struct PlanScopeMissingGrant {
  TokenSet tokens;
};
using TokenGrant = std::variant<UsableGrant, PlanScopeMissingGrant>;

// `previous`: the stored set the grant replaces; `id_token`: the (verified) identity token to
// store; `now_ms`: milliseconds since 1970. The error is the refusal's text.
std::expected<TokenGrant, std::string> validate_token_response(const std::optional<TokenSet>& previous,
                                                               const TokenEndpointResponse& response,
                                                               const std::string& id_token, std::uint64_t now_ms);

// The grant's token set, whichever kind it is.
const TokenSet& grant_tokens(const TokenGrant& grant);

}  // namespace corvanel::providers::chatgpt
