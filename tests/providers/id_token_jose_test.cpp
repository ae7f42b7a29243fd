// Our identity-token verifier against jose's jwtVerify, on tokens jose mints, where their
// rules meet: signature and algorithm, issuer, audience, expiry with two minutes of
// tolerance, and the required claims.
#include "platform/clock.h"
#include "providers/chatgpt/id_token.h"
#include "support/node_peer.h"

#include <gtest/gtest.h>

namespace corvanel::providers::chatgpt {
namespace {

TEST(IdTokenAgainstJose, BothVerifiersGiveTheSameVerdict) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("npm peers not installed");
  const std::string issuer = "https://auth.example";
  // Starts from claims that pass and applies the changes: a null removes the claim, any other
  // value sets it. {"sub", nullptr} therefore gives a token with no subject, not one whose subject
  // is null. The times are offsets in seconds from now, so an exp of -60 is one minute ago.
  auto claims = [&](Json changes) {
    Json base{{"iss", issuer}, {"aud", "client-1"}, {"sub", "user-1"}, {"exp", 3600}, {"iat", 0}};
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        base.erase(key);
      } else {
        base[key] = value;
      }
    }
    return base;
  };
  struct Case {
    std::string name;
    Json claims;
    bool accepted;
    std::string alg = "RS256";
    bool foreign_key = false;
  };
  const std::vector<Case> cases = {
      {"good", claims({}), true},
      {"another issuer", claims({{"iss", "https://auth.example/"}}), false},
      {"another audience", claims({{"aud", "client-2"}}), false},
      {"audience list with its party", claims({{"aud", {"client-1", "other"}}, {"azp", "client-1"}}), true},
      {"expired ten minutes ago", claims({{"exp", -600}}), false},
      {"expired within the tolerance", claims({{"exp", -60}}), true},
      {"no subject", claims({{"sub", nullptr}}), false},
      {"no expiry", claims({{"exp", nullptr}}), false},
      {"no issued-at", claims({{"iat", nullptr}}), false},
      {"a key outside the key set", claims({}), false, "RS256", true},
      {"RS384", claims({}), false, "RS384"},
  };
  // One run of the peer covers the whole table. It hands back its key set and, for each case, the
  // token it minted with jose's verdict on it.
  Json input{{"issuer", issuer}, {"audience", "client-1"}, {"cases", Json::array()}};
  for (const auto& c : cases) {
    input["cases"].push_back(Json{{"name", c.name}, {"claims", c.claims}, {"alg", c.alg}, {"foreignKey", c.foreign_key}});
  }
  std::string failure;
  auto out = corvanel::testing::run_node_peer("jose_id_token_peer.mjs", input, &failure);
  ASSERT_TRUE(out) << failure;
  auto keys = parse_jwks((*out)["jwks"]);
  ASSERT_TRUE(keys) << keys.error();
  // Results are matched to cases by index, so the counts must agree before the loop reads them.
  ASSERT_EQ((*out)["results"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& result = (*out)["results"][i];
    // The clock is read here, after the tokens were minted. The case with an exp of -60 has 120
    // seconds of tolerance, which leaves about a minute for the peer's run.
    IdTokenExpectations expected{issuer, "client-1", std::nullopt, std::nullopt, platform::unix_millis_now()};
    const bool ours = verify_id_token(*keys, result["token"].get<std::string>(), expected).has_value();
    // Each verdict is held against the table rather than against the other one, so two verifiers
    // that agree on a wrong answer still fail.
    EXPECT_EQ(result["ok"].get<bool>(), cases[i].accepted) << "jose: " << cases[i].name;
    EXPECT_EQ(ours, cases[i].accepted) << "ours: " << cases[i].name;
  }
}

}  // namespace
}  // namespace corvanel::providers::chatgpt
