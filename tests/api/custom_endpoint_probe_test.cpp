// The custom endpoint's model probe against a scripted model-list server on 127.0.0.1.
#include "api/routes/custom_endpoint.h"
#include "base/async/runtime.h"
#include "support/fake_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeExchange;
using testing::FakeHttpServer;

constexpr const char* kProbeKey = "sk-probe-secret-77";

struct Probe {
  base::Runtime runtime{2};
  std::expected<app::ModelListing, std::string> run(const FakeHttpServer& server, std::optional<std::string> key,
                                                    ModelProbeLimits limits = {}) {
    std::string base = server.url("/api");
    return runtime.block_on(probe_custom_models(std::move(base), std::move(key), limits));
  }
};

FakeHttpServer answering(int status, std::string body, testing::FakeHeaders headers = {}) {
  return FakeHttpServer([status, body, headers](FakeExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(status, body, headers);
  });
}

TEST(ModelProbe, ListsIdsAndSendsTheKeyOnlyWhenGiven) {
  auto server = answering(200, R"({"data":[{"id":"a"},{"id":"a"},{"name":"n"},"b",{"id":""}]})");
  Probe probe;
  auto ids = probe.run(server, std::string(kProbeKey));
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_THAT(ids->ids, ElementsAre("a", "a", ""));
  EXPECT_EQ(ids->listed, 3u);
  auto keyless = probe.run(server, std::nullopt);
  ASSERT_TRUE(keyless);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/models");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kProbeKey);
  EXPECT_EQ(requests[0].header("User-Agent"), "corvanel/0.1.0");
  EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST(ModelProbe, AnswerWithoutADataListIsAnEmptySuccess) {
  auto server = answering(200, R"({"models":["x"]})");
  Probe probe;
  auto ids = probe.run(server, std::nullopt);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->ids.empty());
  EXPECT_EQ(ids->listed, 0u);
}

TEST(ModelProbe, FailuresGiveTheirReasonsWithoutTheKey) {
  struct Case {
    int status;
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {401, "", "the endpoint rejected the credential (HTTP 401)"},
      {403, "", "the endpoint rejected the credential (HTTP 403)"},
      {404, "", "the model-listing probe failed: HTTP 404"},
      {500, "", "the model-listing probe failed: HTTP 500"},
      {200, "not json", "the model list did not parse: "},
  };
  for (const auto& c : cases) {
    auto server = answering(c.status, c.body);
    Probe probe;
    auto ids = probe.run(server, std::string(kProbeKey));
    ASSERT_FALSE(ids) << c.status;
    EXPECT_THAT(ids.error(), ::testing::StartsWith(c.reason)) << c.status;
    EXPECT_THAT(ids.error(), Not(HasSubstr(kProbeKey)));
  }
}

// A redirect would carry the key to another origin: it is not followed.
TEST(ModelProbe, ARedirectIsNotFollowed) {
  auto target = answering(200, R"({"data":[{"id":"stolen"}]})");
  auto server = answering(302, "", {{"Location", target.url("/models")}});
  Probe probe;
  auto ids = probe.run(server, std::string(kProbeKey));
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), "the model-listing probe failed: HTTP 302");
  EXPECT_TRUE(target.requests().empty());
}

// A list far longer than any real server's: the first ids are kept, and how many were listed
// is counted.
TEST(ModelProbe, AListPastTheBoundKeepsItsFirstIdsAndCountsTheRest) {
  std::string body = R"({"data":[)";
  for (int i = 0; i < 200'000; ++i) body += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
  body += "]}";
  ASSERT_LT(body.size(), kModelListBodyCap);
  auto server = answering(200, body);
  Probe probe;
  auto listed = probe.run(server, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->ids.size(), engine::kKeptCustomModels);
  EXPECT_EQ(listed->ids.front(), "m0");
  EXPECT_EQ(listed->ids.back(), "m" + std::to_string(engine::kKeptCustomModels - 1));
  EXPECT_EQ(listed->listed, 200'000u);
}

TEST(ModelProbe, ABodyOverTheCapIsAFailure) {
  std::string big = R"({"data":[)" + std::string(2048, ' ') + "]}";
  auto server = answering(200, big);
  Probe probe;
  ModelProbeLimits limits;
  limits.max_body_bytes = 1024;
  auto ids = probe.run(server, std::nullopt, limits);
  ASSERT_FALSE(ids);
  EXPECT_THAT(ids.error(), ::testing::StartsWith("the model list did not parse: "));
}

TEST(ModelProbe, AnUnreachableEndpointIsAProbeFailure) {
  std::string url;
  {
    auto gone = answering(200, "{}");
    url = gone.url("/api");
  }
  base::Runtime runtime{2};
  auto ids = runtime.block_on(probe_custom_models(url, std::nullopt));
  ASSERT_FALSE(ids);
  EXPECT_THAT(ids.error(), ::testing::StartsWith("the endpoint probe failed: "));
}

}  // namespace
}  // namespace corvanel::api
