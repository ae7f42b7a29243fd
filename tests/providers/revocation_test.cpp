/*
 * Checks when a refresh token is sent for revocation and when the result counts as confirmed. The
 * first test compares endpoint URLs with an issuer directly. The fixture tests run the whole
 * request against a scripted local service, which serves the discovery document and the queued
 * revocation answers and counts the revocation requests.
 */
#include "providers/chatgpt/revocation.h"

#include "base/async/runtime.h"
#include "net/http_text.h"
#include "providers/chatgpt/token_endpoint.h"
#include "support/chatgpt_account_service.h"

#include <gtest/gtest.h>

namespace corvanel::providers::chatgpt {
namespace {

TEST(RevocationEndpoint, OnlyTheIssuersOwnOrigin) {
  struct Case {
    std::string endpoint;
    bool trusted;
  };
  const std::string issuer = "https://auth.example";
  // The explicit port 443 passes because it is the https default, so the origin is unchanged,
  // while 8443 makes another origin. A query, a fragment, user info or a relative path fails even
  // where the host matches.
  const std::vector<Case> cases = {
      {"https://auth.example/oauth/revoke", true},
      {"https://auth.example:443/oauth/revoke", true},
      {"https://other.example/oauth/revoke", false},
      {"http://auth.example/oauth/revoke", false},
      {"https://auth.example:8443/oauth/revoke", false},
      {"https://auth.example/oauth/revoke?x=1", false},
      {"https://auth.example/oauth/revoke#f", false},
      {"https://user@auth.example/oauth/revoke", false},
      {"https://user:pw@auth.example/oauth/revoke", false},
      {"/oauth/revoke", false},
  };
  for (const auto& c : cases) EXPECT_EQ(revocation_endpoint_trusted(issuer, c.endpoint), c.trusted) << c.endpoint;
}

class Revocation : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints.issuer = service.issuer();
    endpoints.api_base = service.issuer() + "/v1";
    client = *new_chatgpt_account_client(rt.executor());
  }
  bool revoke() { return rt.block_on(revoke_chatgpt_refresh_token(*client, endpoints, "client-1", "refresh-1")); }

  // Members are destroyed in reverse order, so the client goes first and the runtime whose
  // executor it was built on goes last.
  base::Runtime rt{2};
  corvanel::testing::ScriptedAccountService service;
  ChatGptEndpoints endpoints;
  std::optional<net::HttpClient> client;
};

TEST_F(Revocation, AnswersOfTheRevocationEndpoint) {
  struct Case {
    std::vector<int> statuses;
    bool confirmed;
    int requests;
  };
  // A 503 earns one further request and no more: {503, 200} is confirmed after two, {503, 503}
  // gives up after two. A 400 ends at once, and 204 is not taken as confirmation although it is a
  // success status.
  const std::vector<Case> cases = {
      {{200}, true, 1}, {{503, 200}, true, 2}, {{503, 503}, false, 2}, {{400}, false, 1}, {{204}, false, 1},
  };
  for (const auto& c : cases) {
    service.revocation_answers(c.statuses);
    // The counter runs on across the cases, so each one is measured as a difference.
    const int before = service.revocation_requests.load();
    EXPECT_EQ(revoke(), c.confirmed) << ::testing::PrintToString(c.statuses);
    EXPECT_EQ(service.revocation_requests.load() - before, c.requests) << ::testing::PrintToString(c.statuses);
  }
  auto requests = service.server.requests();
  const auto& last = requests.back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.target, "/oauth/revoke");
  EXPECT_EQ(last.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(last.header("accept"), "application/json");
  EXPECT_EQ(net::parse_form_urlencoded(last.body),
            (std::vector<std::pair<std::string, std::string>>{
                {"token", "refresh-1"}, {"token_type_hint", "refresh_token"}, {"client_id", "client-1"}}));
}

TEST_F(Revocation, ADiscoveryDocumentThatCannotBeTrustedSendsNoToken) {
  // In order: an issuer that differs by a trailing slash, an endpoint on another origin, an
  // endpoint with a query, no endpoint, and a document that is no object.
  const std::vector<Json> documents = {
      Json{{"issuer", service.issuer() + "/"}, {"revocation_endpoint", service.issuer() + "/oauth/revoke"}},
      Json{{"issuer", service.issuer()}, {"revocation_endpoint", "http://127.0.0.2:1/oauth/revoke"}},
      Json{{"issuer", service.issuer()}, {"revocation_endpoint", service.issuer() + "/oauth/revoke?token=x"}},
      Json{{"issuer", service.issuer()}},
      Json::array(),
  };
  for (const auto& document : documents) {
    service.discovery(document);
    EXPECT_FALSE(revoke()) << document.dump();
  }
  EXPECT_EQ(service.revocation_requests.load(), 0);
}

}  // namespace
}  // namespace corvanel::providers::chatgpt
