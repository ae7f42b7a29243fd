#pragma once
// Local verification of the identity tokens the ChatGPT account service returns: the RS256
// signature against the service's published key set, then the claims against what the
// sign-in expects (issuer, client, nonce, subject, time with two minutes of tolerance).
#include "base/json.h"
#include "providers/chatgpt/id_token_keys.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::providers::chatgpt {

// The RSA keys of a key set document ("kty" exactly "RSA" with string "n" and "e"), in
// document order; never empty.
std::expected<std::vector<JwksKey>, std::string> parse_jwks(const Json& document);

struct IdTokenExpectations {
  std::string issuer;
  std::string client_id;                // the audience and authorized party
  std::optional<std::string> nonce;     // at sign-in
  std::optional<std::string> subject;   // of the stored account
  std::uint64_t now_ms = 0;
};

struct VerifiedIdentity {
  std::string subject;
  std::optional<std::string> email;  // a non-empty "email" claim
};

std::expected<VerifiedIdentity, std::string> verify_id_token(const std::vector<JwksKey>& keys, std::string_view token,
                                                            const IdTokenExpectations& expected);

}  // namespace corvanel::providers::chatgpt
