/*
 * Covers the checks a sign-in's data passes on its way to storage: base64url and random values,
 * the token response, the stored credential record, and the id token's signature and claims. Most
 * tests start from a valid value, change one thing and compare the exact error text, so a reworded
 * message or a changed order of checks shows up here. The id token tests sign their own tokens
 * with RSA keys shared by the whole suite.
 */
#include "providers/chatgpt/credential_record.h"
#include "providers/chatgpt/id_token.h"
#include "providers/chatgpt/sign_in_random.h"
#include "providers/chatgpt/token_grant.h"

#include "base/crypto.h"
#include "net/http_text.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <limits>

namespace corvanel::providers::chatgpt {
namespace {

std::vector<std::string> required() {
  return {"openid", "profile", "email", "offline_access", "resource.invoke", "chatgpt.tokens.use.direct"};
}

TEST(Base64Url, CanonicalEncodingOnly) {
  // The bits 111110 111111 1111 give 62, 63 and, padded with two zero bits, 60, which are "-", "_"
  // and "8".
  EXPECT_EQ(encode_base64url(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(decode_base64url("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(decode_base64url(""), "");
  EXPECT_EQ(decode_base64url("AA"), std::string(1, '\0'));
  // "AB" leaves nonzero bits after its one byte, so it would be a second spelling of "AA". "A" and
  // "abcde" leave a lone character, which holds too few bits for a byte. The others use padding or
  // the standard alphabet.
  for (std::string_view bad : {"AB", "AA==", "AA=", "A", "A+", "ab/c", "abcde"}) {
    auto decoded = decode_base64url(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_TRUE(decoded.error().starts_with("invalid base64url: ")) << decoded.error();
  }
  for (int i = 0; i < 20; ++i) {
    auto token = random_urlsafe_token();
    // 43 characters are what 32 bytes take without padding: 256 bits in groups of six, rounded up.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
  }
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_TRUE(random_prefixed_id("acct").starts_with("acct_"));
  // Five characters of "acct_" and sixteen random ones.
  EXPECT_EQ(random_prefixed_id("acct").size(), 21u);
  EXPECT_EQ(net::encode_form_urlencoded({{"a b", "x&y=z/é"}, {"c", ""}}), "a+b=x%26y%3Dz%2F%C3%A9&c=");
}

TEST(TokenGrant, Checks) {
  const TokenSet previous{"old-id", required(), 5, "old-access", "old-refresh"};
  // Returns a fresh valid response on each call, so no change leaks into a later check. Its scope
  // string mixes tabs, line breaks and double spaces to show that any of them separates scopes
  // without producing empty entries.
  auto response = [] {
    TokenEndpointResponse r;
    r.access_token = "access";
    r.token_type = "Bearer";
    r.expires_in = 3600;
    r.refresh_token = "refresh";
    r.scope = "openid profile\temail  offline_access\nresource.invoke chatgpt.tokens.use.direct extra";
    return r;
  };
  auto usable = validate_token_response(std::nullopt, response(), "id", 1000);
  ASSERT_TRUE(usable);
  ASSERT_TRUE(std::holds_alternative<UsableGrant>(*usable));
  // The expiry is the time given plus the lifetime in milliseconds: 1000 + 3600 * 1000 =
  // 3,601,000. Scopes beyond the required ones are kept, in the order received.
  EXPECT_EQ(grant_tokens(*usable), (TokenSet{"id", [] { auto s = required(); s.push_back("extra"); return s; }(), 3'601'000,
                                             "access", "refresh"}));

  // A refresh without scope or refresh token keeps the stored ones.
  auto refresh = response();
  refresh.scope.reset();
  refresh.refresh_token.reset();
  auto kept = validate_token_response(previous, refresh, "id", 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(grant_tokens(*kept).scopes, required());
  EXPECT_EQ(grant_tokens(*kept).refresh_token, "old-refresh");

  // Without the plan scope nothing else is checked.
  auto no_scope = response();
  no_scope.scope.reset();
  // This value would be refused in a full grant. Here it is dropped instead, together with the
  // expiry, while the id token and the refresh token are kept.
  no_scope.access_token = "sk-key";
  auto missing = validate_token_response(std::nullopt, no_scope, "id", 0);
  ASSERT_TRUE(missing);
  ASSERT_TRUE(std::holds_alternative<PlanScopeMissingGrant>(*missing));
  EXPECT_EQ(grant_tokens(*missing), (TokenSet{"id", {}, 0, std::nullopt, "refresh"}));

  struct Case {
    std::function<void(TokenEndpointResponse&)> change;
    std::string error;
  };
  // A bare "sk-" already counts as key-shaped, and the token type is not trimmed. NaN must be
  // refused along with zero and negative numbers. There is no previous token set here, so a
  // missing refresh token has nothing to fall back on.
  const std::vector<Case> cases = {
      {[](auto& r) { r.access_token.reset(); }, "token response carried no access token"},
      {[](auto& r) { r.access_token = ""; }, "token response carried an empty access token"},
      {[](auto& r) { r.access_token = "sk-"; }, "token response carried an API-key-shaped access token"},
      {[](auto& r) { r.token_type = "bearer "; }, "unexpected token type \"bearer \""},
      {[](auto& r) { r.token_type.reset(); }, "unexpected token type \"\""},
      {[](auto& r) { r.expires_in.reset(); }, "token response carried no expiry"},
      {[](auto& r) { r.expires_in = 0; }, "token response carried a non-positive expiry"},
      {[](auto& r) { r.expires_in = -1; }, "token response carried a non-positive expiry"},
      {[](auto& r) { r.expires_in = std::numeric_limits<double>::quiet_NaN(); }, "token response carried a non-positive expiry"},
      {[](auto& r) { r.refresh_token.reset(); }, "token response carried no refresh token"},
  };
  for (const auto& c : cases) {
    auto r = response();
    c.change(r);
    auto grant = validate_token_response(std::nullopt, r, "id", 0);
    ASSERT_FALSE(grant) << c.error;
    EXPECT_EQ(grant.error(), c.error);
  }
  auto r = response();
  // The token type is compared without regard to case.
  r.token_type = "BEARER";
  // A fraction of a second counts: 10 + 0.5 * 1000 = 510.
  r.expires_in = 0.5;
  EXPECT_EQ(grant_tokens(*validate_token_response(std::nullopt, r, "id", 10)).expires_at_ms, 510u);
  // A lifetime too large for the integer saturates at its maximum instead of wrapping to an early
  // expiry.
  r.expires_in = 1e300;
  EXPECT_EQ(grant_tokens(*validate_token_response(std::nullopt, r, "id", 10)).expires_at_ms,
            std::numeric_limits<std::uint64_t>::max());
  // Scope names, unlike the token type, are case-sensitive.
  auto capital = required();
  capital[0] = "OpenID";
  EXPECT_FALSE(has_required_chatgpt_scopes(capital));
  EXPECT_FALSE(has_required_chatgpt_scopes({}));
}

TEST(CredentialRecordChecks, WriteAndReadBack) {
  CredentialRecord record{1, "urn:uuid:x",
                          AccountRegistration{"acct_1", "client", "https://issuer", "sub", std::nullopt, false,
                                              TokenSet{"id", {}, 7, std::nullopt, "refresh"}},
                          std::nullopt};
  auto json = serialize_credential_record(record);
  ASSERT_TRUE(json);
  // The exact text is compared, so key order counts. Absent optionals and the false flag leave no
  // key behind, rather than a null or a false.
  EXPECT_EQ(json->dump(),
            R"({"schemaVersion":1,"hostId":"urn:uuid:x","account":{"id":"acct_1","clientId":"client","issuer":"https://issuer",)"
            R"("subject":"sub","tokens":{"idToken":"id","scopes":[],"expiresAtMs":7,"refreshToken":"refresh"}}})");
  EXPECT_EQ(parse_credential_record(*json), record);

  struct Case {
    std::function<void(CredentialRecord&)> change;
    std::string error;
  };
  // The bytes C2 85 are U+0085, a control character above ASCII, so the check has to look at
  // decoded characters and not just at bytes below 0x20.
  const std::vector<Case> cases = {
      {[](auto& r) { r.schema_version = 2; }, "unsupported schema version 2"},
      {[](auto& r) { r.host_id = ""; }, "hostId is empty"},
      {[](auto& r) { r.account->client_id = "dynamic_agent_client"; }, "stored client id must be a minted id, not the bootstrap id"},
      {[](auto& r) { r.account->email = "a\tb"; }, "account.email contains control characters"},
      {[](auto& r) { r.account->subject = "a\xc2\x85"; }, "account.subject contains control characters"},
      {[](auto& r) { r.account->tokens->scopes = {"ok", ""}; }, "tokens.scopes[] is empty"},
      {[](auto& r) { r.account->tokens->access_token = "sk-"; }, "an access token with an API-key shape is rejected everywhere"},
  };
  for (const auto& c : cases) {
    auto bad = record;
    c.change(bad);
    EXPECT_EQ(serialize_credential_record(bad).error(), c.error);
  }
  auto fine = record;
  // Near misses that must pass: the bootstrap id is matched with its exact case, and "sk" without
  // the hyphen is not key-shaped.
  fine.account->client_id = "Dynamic_agent_client";
  fine.account->email = "a\xc2\xa0" "b";  // a no-break space is no control character
  fine.account->tokens->access_token = "sk";
  EXPECT_TRUE(serialize_credential_record(fine));

  // A float is refused by its type even where its value equals a supported version.
  EXPECT_EQ(parse_credential_record(Json::parse(R"({"schemaVersion":1.0,"hostId":"h"})")).error(),
            "record shape: invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(parse_credential_record(Json::parse(R"({"schemaVersion":2,"hostId":"h"})")).error(), "unsupported schema version 2");

  const std::string host = new_chatgpt_host_id();
  // Nine characters of prefix and 36 of UUID.
  ASSERT_EQ(host.size(), 45u);
  EXPECT_TRUE(host.starts_with("urn:uuid:"));
  // Position 14 of the UUID is the version digit and position 19 the variant, which must be 8, 9,
  // A or B.
  EXPECT_EQ(host[9 + 14], '4');
  EXPECT_NE(std::string("89AB").find(host[9 + 19]), std::string::npos);
  EXPECT_EQ(host.substr(9).find_first_of("abcdef"), std::string::npos);  // upper-case digits
}

// A key made here, its public half as a key set entry, and tokens it signs.
class IdTokenTest : public ::testing::Test {
 protected:
  // The keys are made once for the suite, because generating RSA keys is slow. The tests only read
  // them.
  static void SetUpTestSuite() {
    for (auto** key : {&a_, &b_}) *key = EVP_RSA_gen(2048);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(a_);
    EVP_PKEY_free(b_);
  }
  static std::string number(EVP_PKEY* key, const char* name) {
    // OpenSSL allocates the number when the pointer passed in is null, and the caller then owns it
    // and must free it.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    // Writes big-endian bytes without leading zeros, the form a key set uses for n and e.
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return bytes;
  }
  static Json jwk(EVP_PKEY* key, std::optional<std::string> kid) {
    Json out{{"kty", "RSA"}, {"n", encode_base64url(number(key, OSSL_PKEY_PARAM_RSA_N))},
             {"e", encode_base64url(number(key, OSSL_PKEY_PARAM_RSA_E))}};
    if (kid) out["kid"] = *kid;
    return out;
  }
  static std::string sign(EVP_PKEY* key, const Json& header, const Json& claims) {
    // The signature covers the encoded text with its dot, not the JSON, so the same string must be
    // signed and returned.
    const std::string input = encode_base64url(header.dump()) + "." + encode_base64url(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    std::size_t size = 0;
    auto data = reinterpret_cast<const unsigned char*>(input.data());
    // The first call has no buffer and only reports the size needed. The second one signs.
    EVP_DigestSign(ctx, nullptr, &size, data, input.size());
    std::string signature(size, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size, data, input.size());
    EVP_MD_CTX_free(ctx);
    return input + "." + encode_base64url(signature);
  }
  Json claims() const {
    // The clock is in milliseconds but the claims are in seconds: the token is issued at
    // 1,800,000,000 and expires 60 seconds later.
    return Json{{"iss", "https://issuer"}, {"aud", "client"}, {"sub", "user"}, {"exp", now / 1000 + 60}, {"iat", now / 1000},
                {"email", ""}};
  }
  IdTokenExpectations expected() const { return {"https://issuer", "client", std::nullopt, "user", now}; }
  std::vector<JwksKey> keys(const Json& document) const { return *parse_jwks(document); }

  static inline EVP_PKEY* a_ = nullptr;
  static inline EVP_PKEY* b_ = nullptr;
  std::uint64_t now = 1'800'000'000'000ull;
};

TEST_F(IdTokenTest, SignatureOverTheKeySet) {
  // The EC entry between the two keys must be skipped without making the set fail.
  const Json set{{"keys", Json::array({jwk(a_, "a"), Json{{"kty", "EC"}}, jwk(b_, "b")})}};
  const Json rs256_b{{"alg", "RS256"}, {"kid", "b"}};
  auto identity = verify_id_token(keys(set), sign(b_, rs256_b, claims()), expected());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->subject, "user");
  EXPECT_EQ(identity->email, std::nullopt);  // an empty email counts as none

  // A kid that names a key limits the candidates to it; one that names none tries them all.
  EXPECT_EQ(verify_id_token(keys(set), sign(a_, rs256_b, claims()), expected()).error(),
            "id token signature does not verify against the fixed JWKS");
  EXPECT_TRUE(verify_id_token(keys(set), sign(a_, Json{{"alg", "RS256"}, {"kid", "zzz"}}, claims()), expected()));
  EXPECT_TRUE(verify_id_token(keys(set), sign(b_, Json{{"alg", "RS256"}}, claims()), expected()));
  const Json only_a{{"keys", Json::array({jwk(a_, std::nullopt)})}};
  EXPECT_EQ(verify_id_token(keys(only_a), sign(b_, Json{{"alg", "RS256"}}, claims()), expected()).error(),
            "id token signature does not verify against the fixed JWKS");

  // A signature value no key of the accepted sizes can take is malformed before any key is
  // tried: none at all, or longer than the largest accepted modulus (4096 bits). One that a key
  // could take but that is wrong for every key does not verify.
  const std::string signed_b = sign(b_, rs256_b, claims());
  // Keeps the last dot, so that any encoded signature can be appended.
  const std::string unsigned_b = signed_b.substr(0, signed_b.rfind('.') + 1);
  EXPECT_EQ(verify_id_token(keys(set), unsigned_b, expected()).error(), "id token signature is malformed");
  EXPECT_EQ(verify_id_token(keys(set), unsigned_b + encode_base64url(std::string(513, '\x01')), expected()).error(),
            "id token signature is malformed");
  EXPECT_EQ(verify_id_token(keys(set), unsigned_b + encode_base64url(std::string(512, '\x01')), expected()).error(),
            "id token signature does not verify against the fixed JWKS");
  EXPECT_EQ(verify_id_token(keys(set), unsigned_b + encode_base64url(std::string(1, '\x01')), expected()).error(),
            "id token signature does not verify against the fixed JWKS");
  // The token is signed correctly, so the lower-case algorithm name alone causes the refusal.
  EXPECT_EQ(verify_id_token(keys(set), sign(b_, Json{{"alg", "rs256"}}, claims()), expected()).error(),
            "id token algorithm is not RS256");
  // The single letters are not valid base64url, so these errors also show that segments are
  // counted before any is decoded.
  EXPECT_EQ(verify_id_token(keys(set), "a.b", expected()).error(), "id token is not a compact JWS");
  EXPECT_EQ(verify_id_token(keys(set), "a.b.c.d", expected()).error(), "id token has too many segments");
  // The key type is case-sensitive: "rsa" is passed over like any other foreign type, which leaves
  // no key.
  EXPECT_EQ(parse_jwks(Json{{"keys", Json::array({Json{{"kty", "rsa"}, {"n", "AQ"}, {"e", "AQ"}}})}}).error(),
            "JWKS document carries no usable RSA key");
  EXPECT_EQ(parse_jwks(Json::object()).error(), "JWKS document has no keys array");
  // An RSA entry with a badly encoded number fails the whole document instead of being skipped.
  EXPECT_TRUE(parse_jwks(Json{{"keys", Json::array({Json{{"kty", "RSA"}, {"n", "AQ="}, {"e", "AQ"}}})}})
                  .error()
                  .starts_with("invalid base64url: "));
}

TEST_F(IdTokenTest, Claims) {
  const Json header{{"alg", "RS256"}};
  const Json set{{"keys", Json::array({jwk(a_, "a")})}};
  // Signs after the claims were changed, so the signature is good and the result depends on the
  // claims alone.
  auto check = [&](const Json& c, IdTokenExpectations e) -> std::string {
    auto r = verify_id_token(keys(set), sign(a_, header, c), e);
    return r ? "ok" : r.error();
  };
  struct Case {
    std::function<void(Json&)> change;
    std::string result;
  };
  // A single audience needs no authorized party, but one that is present must match. An expiry
  // written as a float counts as missing. Both times allow two minutes of clock difference: 119
  // seconds off passes, 121 does not.
  const std::vector<Case> cases = {
      {[](Json&) {}, "ok"},
      {[](Json& c) { c["iss"] = "https://other"; }, "id token issuer mismatch"},
      {[](Json& c) { c.erase("aud"); }, "id token has no audience"},
      {[](Json& c) { c["aud"] = 5; }, "id token audience mismatch"},
      {[](Json& c) { c["aud"] = Json::array({"client"}); }, "ok"},
      {[](Json& c) { c["aud"] = Json::array({"client", "x"}); }, "multi-audience id token without a matching authorized party"},
      {[](Json& c) { c["aud"] = Json::array({"client", "x"}), c["azp"] = "client"; }, "ok"},
      {[](Json& c) { c["azp"] = "x"; }, "id token authorized party mismatch"},
      {[](Json& c) { c["sub"] = ""; }, "id token has no subject"},
      {[](Json& c) { c["exp"] = 1.7e9; }, "id token has no expiry"},
      {[](Json& c) { c.erase("iat"); }, "id token has no issued-at"},
      {[this](Json& c) { c["exp"] = (now - 119'000) / 1000; }, "ok"},
      {[this](Json& c) { c["exp"] = (now - 121'000) / 1000; }, "id token is expired"},
      {[this](Json& c) { c["iat"] = (now + 119'000) / 1000; }, "ok"},
      {[this](Json& c) { c["iat"] = (now + 121'000) / 1000; }, "id token is issued in the future"},
      {[](Json& c) { c["sub"] = "other"; }, "id token subject does not match the stored subject"},
  };
  for (const auto& c : cases) {
    Json claims_ = claims();
    c.change(claims_);
    EXPECT_EQ(check(claims_, expected()), c.result) << claims_.dump();
  }
  auto with_nonce = expected();
  with_nonce.nonce = "n1";
  // An expected nonce must be present in the token, so a token without one is a mismatch.
  EXPECT_EQ(check(claims(), with_nonce), "id token nonce mismatch");
  Json nonce_claims = claims();
  nonce_claims["nonce"] = "n1";
  EXPECT_EQ(check(nonce_claims, with_nonce), "ok");
}

}  // namespace
}  // namespace corvanel::providers::chatgpt
