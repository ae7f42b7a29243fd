/*
 * Reads RSA keys out of a key set document and checks a three-part token against them. The caller
 * passes the keys from parse_jwks into verify_id_token, which keeps no state between calls.
 * Verification runs in a fixed order: split the text, read the header, check the signature, and
 * then read the claims, so no claim is parsed before a key has vouched for it. Each failure
 * returns at once with its own message, and an identity comes back when every check has passed.
 */
#include "providers/chatgpt/id_token.h"

#include "base/crypto.h"
#include "base/json_read.h"
#include "providers/chatgpt/sign_in_random.h"

#include <limits>

namespace corvanel::providers::chatgpt {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// In milliseconds, while the token's times are in seconds, so those go through seconds_to_ms
// before the two are added or compared.
constexpr std::uint64_t kClockTolerance = 120'000;

// Comparing with kMax - b keeps the test itself from wrapping. A huge "exp" thus stays at the
// maximum and reads as far in the future instead of wrapping to a small, expired time.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t seconds_to_ms(std::uint64_t s) { return s > kMax / 1000 ? kMax : s * 1000; }

std::optional<std::string> string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Takes whole numbers only: a negative number, a fraction or a numeric string gives nullopt, which
// the caller reports just like an absent claim. The second test covers non-negative values that
// are stored as signed.
std::optional<std::uint64_t> non_negative_integer(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A base64url segment decoded and read as JSON; `label` names it in a parse failure.
std::expected<Json, std::string> segment_json(std::string_view segment, std::string_view label) {
  auto bytes = decode_base64url(segment);
  if (!bytes) return std::unexpected(bytes.error());
  auto value = base::parse_json(*bytes);
  if (!value) return std::unexpected(std::string(label) + value.error().message);
  return std::move(*value);
}

}  // namespace

std::expected<std::vector<JwksKey>, std::string> parse_jwks(const Json& document) {
  const Json* keys = nullptr;
  if (document.is_object()) {
    auto it = document.find("keys");
    if (it != document.end() && it->is_array()) keys = &*it;
  }
  if (!keys) return std::unexpected("JWKS document has no keys array");
  std::vector<JwksKey> out;
  for (const Json& key : *keys) {
    // An absent or non-string "kty" gives nullopt, which is unequal to the text, so such entries
    // are skipped along with other key types.
    if (string_member(key, "kty") != "RSA") continue;
    auto n_text = string_member(key, "n");
    auto e_text = string_member(key, "e");
    if (!n_text || !e_text) continue;
    JwksKey parsed;
    parsed.kid = string_member(key, "kid");
    auto n = decode_base64url(*n_text);
    // An entry that lacks a member is skipped, but one whose member does not decode fails the
    // whole document, even when good keys came before it.
    if (!n) return std::unexpected(n.error());
    auto e = decode_base64url(*e_text);
    if (!e) return std::unexpected(e.error());
    parsed.n = std::move(*n);
    parsed.e = std::move(*e);
    out.push_back(std::move(parsed));
  }
  if (out.empty()) return std::unexpected("JWKS document carries no usable RSA key");
  return out;
}

std::expected<VerifiedIdentity, std::string> verify_id_token(const std::vector<JwksKey>& keys, std::string_view token,
                                                            const IdTokenExpectations& expected) {
  const auto first_dot = token.find('.');
  // When there is no first dot, npos is passed on as it is; searching from npos + 1 would wrap to
  // 0 and start over at the front.
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::unexpected("id token is not a compact JWS");
  if (token.find('.', second_dot + 1) != std::string_view::npos) return std::unexpected("id token has too many segments");
  const std::string_view header_part = token.substr(0, first_dot);
  const std::string_view payload_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_part = token.substr(second_dot + 1);

  auto header = segment_json(header_part, "id token header: ");
  if (!header) return std::unexpected(header.error());
  if (string_member(*header, "alg") != "RS256") return std::unexpected("id token algorithm is not RS256");
  const std::optional<std::string> kid = string_member(*header, "kid");
  auto signature = decode_base64url(signature_part);
  if (!signature) return std::unexpected(signature.error());
  if (!is_takeable_signature(*signature)) return std::unexpected("id token signature is malformed");

  // The signature covers the encoded text of header and payload with the dot between them, not the
  // decoded bytes. For "aa.bb.cc" the digest is taken over "aa.bb".
  const auto digest = base::sha256(token.substr(0, second_dot));
  std::vector<JwksKey> candidates;
  if (kid) {
    for (const auto& key : keys) {
      if (key.kid == kid) candidates.push_back(key);
    }
  }
  // Reached with no candidates when the header names no kid or when no key carries that kid. Every
  // key is then tried, so a kid narrows the search but cannot by itself cause a refusal.
  if (candidates.empty()) candidates = keys;
  if (!verify_with_candidate_keys(candidates, digest, *signature)) {
    return std::unexpected("id token signature does not verify against the fixed JWKS");
  }

  auto claims = segment_json(payload_part, "id token claims: ");
  if (!claims) return std::unexpected(claims.error());
  // The object test has to come first, as the lookups below search the claims directly.
  if (!claims->is_object() || string_member(*claims, "iss") != expected.issuer) {
    return std::unexpected("id token issuer mismatch");
  }
  auto aud = claims->find("aud");
  if (aud == claims->end()) return std::unexpected("id token has no audience");
  bool audience_matches = false;
  bool multi_audience = false;
  if (aud->is_string()) {
    audience_matches = aud->get<std::string>() == expected.client_id;
  } else if (aud->is_array()) {
    multi_audience = aud->size() >= 2;
    for (const auto& a : *aud) audience_matches = audience_matches || (a.is_string() && a.get<std::string>() == expected.client_id);
  }
  if (!audience_matches) return std::unexpected("id token audience mismatch");
  // A present "azp" must match even for a single audience. It may be absent only when "aud" is a
  // string or a one-element array; with ["a","b"] it is required.
  if (auto azp = string_member(*claims, "azp")) {
    if (*azp != expected.client_id) return std::unexpected("id token authorized party mismatch");
  } else if (multi_audience) {
    return std::unexpected("multi-audience id token without a matching authorized party");
  }
  auto subject = string_member(*claims, "sub");
  if (!subject || subject->empty()) return std::unexpected("id token has no subject");
  auto exp = non_negative_integer(*claims, "exp");
  if (!exp) return std::unexpected("id token has no expiry");
  auto iat = non_negative_integer(*claims, "iat");
  if (!iat) return std::unexpected("id token has no issued-at");
  // With an "exp" of 1000 the sum is 1,120,000 ms: a token is still accepted at exactly that time
  // and refused one millisecond later.
  if (saturating_add(seconds_to_ms(*exp), kClockTolerance) < expected.now_ms) return std::unexpected("id token is expired");
  // The tolerance is added to the current time here, not to the claim. At 1,000,000 ms an "iat" of
  // 1120 passes and 1121 is refused.
  if (seconds_to_ms(*iat) > saturating_add(expected.now_ms, kClockTolerance)) {
    return std::unexpected("id token is issued in the future");
  }
  // Nonce and subject are compared only when the caller expects one. An expected nonce that the
  // token lacks is a mismatch, because nullopt differs from any value.
  if (expected.nonce && string_member(*claims, "nonce") != expected.nonce) return std::unexpected("id token nonce mismatch");
  if (expected.subject && *subject != *expected.subject) {
    return std::unexpected("id token subject does not match the stored subject");
  }
  VerifiedIdentity identity{std::move(*subject), string_member(*claims, "email")};
  // An empty e-mail becomes absent, so callers need to test only for presence.
  if (identity.email && identity.email->empty()) identity.email.reset();
  return identity;
}

}  // namespace corvanel::providers::chatgpt
