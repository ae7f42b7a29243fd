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
  EXPECT_THAT(ids->ids, ElementsAre("a", ""));  // each id once
  EXPECT_EQ(ids->listed, 2u);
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

// An id is kept once, where it was first listed, and one too long to be a model's is dropped
// (three ids of a megabyte each made every settings read and model list slow).
TEST(ModelProbe, EachIdIsKeptOnceAndAnOverlongIdIsDropped) {
  const std::string longest(engine::kMaxCustomModelIdBytes, 'x');
  const std::string body = R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"id":")" + std::string(1 << 20, 'y') +
                           R"("},{"id":")" + longest + "y" + R"("},{"id":")" + longest + R"("},{"id":"a"},{"id":"c"}]})";
  auto server = answering(200, body);
  Probe probe;
  auto listed = probe.run(server, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(listed->ids, ElementsAre("b", "a", longest, "c"));
  EXPECT_EQ(listed->listed, 4u);

  // Duplicates past the kept ones are not counted as more models.
  std::string repeated = R"({"data":[)";
  for (std::size_t i = 0; i < engine::kKeptCustomModels + 500; ++i) {
    repeated += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i % engine::kKeptCustomModels) + "\"}";
  }
  auto repeating = answering(200, repeated + "]}");
  auto kept = probe.run(repeating, std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->ids.size(), engine::kKeptCustomModels);
  EXPECT_EQ(kept->listed, engine::kKeptCustomModels);  // nothing was left out
}

// A list longer than the body cap (servers that describe each model at length) keeps the ids
// its first bytes hold whole, and counts one more for what was not read: it shows as cut.
TEST(ModelProbe, ABodyOverTheCapKeepsTheIdsWithinIt) {
  std::string body = R"({"object":"list","data":[)";
  const std::string description(3000, 'd');
  for (int i = 0; i < 30'000; ++i) {
    body += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + R"(","owned_by":"x","description":")" +
            description + R"(","context_length":8192})";
  }
  body += "]}";
  ASSERT_GT(body.size(), 2 * kModelListBodyCap);
  auto server = answering(200, body);
  Probe probe;
  auto listed = probe.run(server, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->ids.size(), engine::kKeptCustomModels);
  EXPECT_EQ(listed->ids.front(), "m0");
  EXPECT_EQ(listed->ids.back(), "m" + std::to_string(engine::kKeptCustomModels - 1));
  // Every id whose closing quote lies within the cap, and one for the rest.
  std::size_t ids_within = 0;
  for (std::size_t at = body.find(R"({"id":")"); at != std::string::npos; at = body.find(R"({"id":")", at + 1)) {
    if (body.find('"', at + 7) >= kModelListBodyCap) break;
    ++ids_within;
  }
  EXPECT_GT(ids_within, engine::kKeptCustomModels);
  EXPECT_EQ(listed->listed, ids_within + 1);

  struct Case {
    std::string body;
    std::vector<std::string> ids;
    std::size_t listed;
  };
  const Case cases[] = {
      {R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"dddddddd"}]})", {"a", "b", "c"}, 4},  // cut at a name
      {R"({"data":[{"id":"a"},{"id":"b"},{"id":"c","n":170000000}]})", {"a", "b", "c"}, 4},  // in a number
      {R"({"data":[{"id":"a"},{"id":"b"},{"id":"ccccccccc"},{"id":"d"}]})", {"a", "b", "ccccccccc"}, 4},  // at its quote
      {R"({"data":[)" + std::string(2048, ' ') + "]}", {}, 1},
  };
  ModelProbeLimits limits;
  limits.max_body_bytes = 48;
  for (const auto& c : cases) {
    auto small = answering(200, c.body);
    auto cut = probe.run(small, std::nullopt, limits);
    ASSERT_TRUE(cut) << c.body << ": " << cut.error();
    EXPECT_EQ(cut->ids, c.ids) << c.body;
    EXPECT_EQ(cut->listed, c.listed) << c.body;
  }
  // Text that is no JSON stays a failure, cut or not.
  auto garbage = answering(200, std::string(2048, 'z'));
  auto refused = probe.run(garbage, std::nullopt, limits);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("the model list did not parse: "));
}

TEST(CutJson, ClosesTheTextAfterItsLastWholeValue) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"data":[{"id":"a"},{"id":"b)", R"({"data":[{"id":"a"},{}]})"},
      {R"({"data":[{"id":"a"},{"id")", R"({"data":[{"id":"a"},{}]})"},
      {R"({"data":[{"id":"a"},{"id":)", R"({"data":[{"id":"a"},{}]})"},
      {R"({"data":[{"id":"a"},{"id":"b"},)", R"({"data":[{"id":"a"},{"id":"b"}]})"},
      {R"({"data":[{"id":"a\"b\\"},{"n":12)", R"({"data":[{"id":"a\"b\\"},{}]})"},
      {R"({"data":[{"id":"a"},{"n":12,)", R"({"data":[{"id":"a"},{"n":12}]})"},
      {R"({"data":[{"id":"a", "ok":true, "x":[1,[2)", R"({"data":[{"id":"a", "ok":true, "x":[1,[]]}]})"},
      {R"({"da)", "{}"},
      {R"([1,2,3)", "[1,2]"},
      {R"(  {)", "  {}"},
      {R"({"a":1})", R"({"a":1})"},  // whole: up to its last inner value, then closed
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"nonsense", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& [text, closed] : cases) EXPECT_EQ(close_cut_json(text), closed) << text;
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
