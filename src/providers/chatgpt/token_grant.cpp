/*
 * Turns a token answer into a grant to store, or into the text of a refusal. Scopes and refresh
 * token are settled first, with the previous set filling in what the answer leaves out; the scope
 * check then picks the kind of grant, and access token, type and expiry are checked only for a
 * usable one. No state is kept, and the clock comes in as `now_ms`.
 */
#include "providers/chatgpt/token_grant.h"

#include "base/unicode.h"
#include "net/http_text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvanel::providers::chatgpt {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares by subtraction because a + b could wrap: with b = 10 and a = kMax - 5, a exceeds kMax -
// 10 and the result is kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Seconds to whole milliseconds, fractions truncated, saturating at the 64-bit range.
std::uint64_t expiry_ms(double seconds) {
  // Needs a finite, positive input, which the caller checks first: 3600.5 gives 3600500, 0.0004
  // gives 0.
  const double ms = seconds * 1000.0;
  // The limit is 2^64, since kMax has no exact double; converting a value from there on would be
  // undefined.
  if (ms >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

bool has_required_chatgpt_scopes(const std::vector<std::string>& scopes) {
  return std::ranges::all_of(kRequiredChatGptScopes,
                             [&](std::string_view required) { return std::ranges::find(scopes, required) != scopes.end(); });
}

const TokenSet& grant_tokens(const TokenGrant& grant) {
  return std::visit([](const auto& g) -> const TokenSet& { return g.tokens; }, grant);
}

std::expected<TokenGrant, std::string> validate_token_response(const std::optional<TokenSet>& previous,
                                                               const TokenEndpointResponse& response,
                                                               const std::string& id_token, std::uint64_t now_ms) {
  std::vector<std::string> scopes;
  if (response.scope) {
    for (auto piece : base::split_white_space(*response.scope)) scopes.emplace_back(piece);
  } else if (previous) {
    scopes = previous->scopes;
  }
  std::optional<std::string> refresh_token = response.refresh_token;
  if (!refresh_token && previous) refresh_token = previous->refresh_token;

  // Comes before the token checks, so an answer without plan permission needs no access token,
  // type or expiry. A first sign-in answer without `scope` lands here, as its list is empty.
  if (!has_required_chatgpt_scopes(scopes)) {
    return PlanScopeMissingGrant{TokenSet{id_token, std::move(scopes), 0, std::nullopt, std::move(refresh_token)}};
  }
  if (!response.access_token) return std::unexpected("token response carried no access token");
  if (response.access_token->empty()) return std::unexpected("token response carried an empty access token");
  if (response.access_token->starts_with(kApiKeyPrefix)) {
    return std::unexpected("token response carried an API-key-shaped access token");
  }
  if (!response.token_type || !net::iequals_ascii(*response.token_type, "bearer")) {
    return std::unexpected("unexpected token type " + Json(response.token_type.value_or("")).dump());
  }
  if (!response.expires_in) return std::unexpected("token response carried no expiry");
  if (!std::isfinite(*response.expires_in) || !(*response.expires_in > 0)) {
    return std::unexpected("token response carried a non-positive expiry");
  }
  if (!refresh_token) return std::unexpected("token response carried no refresh token");
  return UsableGrant{TokenSet{id_token, std::move(scopes), saturating_add(now_ms, expiry_ms(*response.expires_in)),
                              response.access_token, std::move(refresh_token)}};
}

}  // namespace corvanel::providers::chatgpt
