/*
 * Pins the addresses built for signing in and for calling the API, the endpoints that are
 * acceptable, and the client id chosen for the token exchange. The address tests share one set of
 * endpoints and one set of first sign-in parameters, and each case changes just the fields it is
 * about, so a difference in the result comes from those fields. The client id rules stand apart as
 * a table of returned and stored ids.
 */
#include "providers/chatgpt/oauth_client.h"
#include "providers/chatgpt/sign_in.h"

#include "support/chatgpt_account_service.h"

#include <gtest/gtest.h>

namespace corvanel::providers::chatgpt {
namespace {

using corvanel::testing::address_query;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The API base ends in a slash and the issuer does not. The tests rely on both: "models" joins the
// base without a doubled slash, and the resource parameter carries the base with its slash kept.
ChatGptEndpoints test_endpoints() {
  ChatGptEndpoints endpoints;
  endpoints.issuer = "https://auth.example";
  endpoints.api_base = "https://api.example/backend/v1/";
  return endpoints;
}

// The three empty optionals are the stored client id and the two hints; having no client id is
// what makes this a first sign-in.
AuthorizeParams first_sign_in() {
  return {"urn:uuid:0A1B", "http://127.0.0.1:4242/auth/callback", "state-1", "nonce-1", "challenge-1",
          std::nullopt, std::nullopt, std::nullopt};
}

std::vector<std::string> names(const Pairs& pairs) {
  std::vector<std::string> out;
  for (const auto& [name, value] : pairs) out.push_back(name);
  return out;
}

TEST(AuthorizeUrl, AFirstSignInRegistersThroughTheBootstrapClient) {
  auto address = build_authorize_url(test_endpoints(), first_sign_in());
  ASSERT_TRUE(address) << address.error();
  // Comparing the whole string fixes the parameter order and the form encoding too: a colon
  // becomes %3A and the spaces between scopes become plus signs.
  EXPECT_EQ(*address,
            "https://auth.example/api/accounts/authorize?client_id=dynamic_agent_client&agent_name_hint=Corvanel"
            "&ext_agent_host_id=urn%3Auuid%3A0A1B&response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2Fauth%2Fcallback"
            "&scope=openid+profile+email+offline_access+resource.invoke+chatgpt.tokens.use.direct"
            "&resource=https%3A%2F%2Fapi.example%2Fbackend%2Fv1%2F&state=state-1&nonce=nonce-1"
            "&code_challenge_method=S256&code_challenge=challenge-1");
}

// With a stored client id, that id takes the bootstrap client's place and agent_name_hint is
// dropped. Hints that are set go between the host id and response_type, the id token hint first.
TEST(AuthorizeUrl, QueryOrderByWhatIsStored) {
  struct Case {
    std::string what;
    std::optional<std::string> client_id, id_token_hint, login_hint;
    std::vector<std::string> first_names;
  };
  // An empty login hint is not the same as none: the optional holds a value, so the parameter is
  // sent.
  const std::vector<Case> cases = {
      {"registered, no hints", "client-9", std::nullopt, std::nullopt, {"client_id", "ext_agent_host_id", "response_type"}},
      {"both hints", "client-9", "id-1", "a@b.example",
       {"client_id", "ext_agent_host_id", "id_token_hint", "login_hint", "response_type"}},
      {"empty hint still sent", "client-9", std::nullopt, "", {"client_id", "ext_agent_host_id", "login_hint", "response_type"}},
  };
  for (const auto& c : cases) {
    AuthorizeParams params = first_sign_in();
    params.client_id = c.client_id;
    params.id_token_hint = c.id_token_hint;
    params.login_hint = c.login_hint;
    auto pairs = address_query(*build_authorize_url(test_endpoints(), params));
    auto got = names(pairs);
    // Only the leading names are compared. If the query had fewer, resize would pad the list with
    // empty names and the comparison would fail.
    got.resize(c.first_names.size());
    EXPECT_EQ(got, c.first_names) << c.what;
    EXPECT_EQ(pairs.front().second, "client-9") << c.what;
    EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"code_challenge", "challenge-1"})) << c.what;
    EXPECT_EQ(std::ranges::count(names(pairs), "agent_name_hint"), 0) << c.what;
  }
}

TEST(AuthorizeUrl, AddressesAndTheirRefusals) {
  const auto endpoints = test_endpoints();
  EXPECT_EQ(models_url(endpoints), "https://api.example/backend/v1/models");
  EXPECT_EQ(responses_url(endpoints), "https://api.example/backend/v1/responses");
  EXPECT_EQ(discovery_url(endpoints), "https://auth.example/.well-known/openid-configuration");
  EXPECT_EQ(token_endpoint_url(endpoints), "https://auth.example/api/accounts/oauth/token");

  ChatGptEndpoints broken = endpoints;
  broken.issuer = "not a url";
  EXPECT_FALSE(build_authorize_url(broken, first_sign_in()));
  // Unlike build_authorize_url, jwks_url does not refuse a malformed issuer; the path is simply
  // appended to it.
  EXPECT_EQ(jwks_url(broken), "not a url/.well-known/jwks.json");

  struct Case {
    std::string issuer;
    bool acceptable;
  };
  // Plain http passes for the loopback hosts here but not for another host, and an address without
  // a scheme is refused.
  for (const Case& c : std::vector<Case>{{"https://auth.openai.com", true},
                                         {"http://127.0.0.1:5000", true},
                                         {"http://localhost:5000", true},
                                         {"http://auth.example", false},
                                         {"ftp://auth.example", false},
                                         {"auth.example", false}}) {
    ChatGptEndpoints e = endpoints;
    e.issuer = c.issuer;
    EXPECT_EQ(chatgpt_endpoints_acceptable(e), c.acceptable) << c.issuer;
  }
  // The issuer stays acceptable, so the refusal must come from the API base, and the out parameter
  // must name that address.
  ChatGptEndpoints clear_api = endpoints;
  clear_api.api_base = "http://api.example/v1";
  std::string refused;
  EXPECT_FALSE(chatgpt_endpoints_acceptable(clear_api, &refused));
  EXPECT_EQ(refused, "http://api.example/v1");
}

// A returned id is used when it is well formed and does not contradict a stored one. On a mismatch
// neither id is chosen, and the shared bootstrap id never counts as one that was minted.
TEST(SignInClientId, WhichIdTheExchangeUses) {
  struct Case {
    std::string what;
    std::optional<std::string> returned, stored, expected;
  };
  const std::string long_id(513, 'c');
  // The limit is 512 bytes inclusive, tried on both sides. The no-break space (U+00A0) and the C1
  // control (U+0085) take two bytes each in UTF-8, so a test for ASCII white space alone would
  // miss them. The literal is split after \xA0 because a hex escape takes in every hex digit that
  // follows, and the 1 would become part of it.
  const std::vector<Case> cases = {
      {"minted on the first sign-in", "client-new", std::nullopt, "client-new"},
      {"none returned, none stored", std::nullopt, std::nullopt, std::nullopt},
      {"the bootstrap id handed back", "dynamic_agent_client", std::nullopt, std::nullopt},
      {"the stored id when none returned", std::nullopt, "client-1", "client-1"},
      {"the same id returned", "client-1", "client-1", "client-1"},
      {"another id than the stored one", "client-2", "client-1", std::nullopt},
      {"white space", "client 1", std::nullopt, std::nullopt},
      {"no-break space", "client\xC2\xA0" "1", std::nullopt, std::nullopt},
      {"C1 control", "client\xC2\x85", std::nullopt, std::nullopt},
      {"over 512 bytes", long_id, std::nullopt, std::nullopt},
      {"512 bytes", std::string(512, 'c'), std::nullopt, std::string(512, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_client_id(c.returned, c.stored), c.expected) << c.what;
}

}  // namespace
}  // namespace corvanel::providers::chatgpt
