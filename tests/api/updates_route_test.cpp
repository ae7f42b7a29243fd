// GET /api/updates/check over the router: 409 without a feed (and no traffic), and a whole
// answer from a local feed; then over the core's own HTTP server against a feed served with TLS
// under a test authority, trusted only when the core was given that authority.
#include "api/core.h"
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "net/client.h"
#include "support/fake_http_server.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

#include <gtest/gtest.h>

namespace corvanel::api {
namespace {

using namespace corvanel::testing;

TEST(UpdatesRoute, ABuildWithoutAFeedAnswers409AndAFeedAnswersTheCheck) {
  base::Runtime runtime{2};
  TempDir dir;
  FakeHttpServer feed([](FakeExchange& ex) -> boost::asio::awaitable<void> {
    FakeHeaders headers{{"Content-Type", "application/json"}};
    co_await ex.respond(200, R"({"version":"v2.0.0","notes":"Big."})", std::move(headers));
  });
  for (bool configured : {false, true}) {
    auto config = core_config(dir.path());
    config.version_info = app_version_info("1.0.1");
    if (configured) config.version_info->release_feed_url = feed.url("/releases/latest.json");
    auto state = new_app_state(std::move(config), kLaunch);
    auto app = build_router(state);
    auto request = launch_request("GET", "/api/updates/check");
    const auto response = runtime.block_on(app(request));
    if (!configured) {
      EXPECT_EQ(response.status, 409);
      EXPECT_EQ(response.body_text(), R"({"error":"this build has no update feed configured","code":"not_configured"})");
      EXPECT_TRUE(feed.requests().empty());
      continue;
    }
    ASSERT_EQ(response.status, 200) << response.body_text();
    const Json answer = Json::parse(response.body_text());
    EXPECT_EQ(answer["current"], "1.0.1");
    EXPECT_EQ(answer["latest"], "2.0.0");
    EXPECT_EQ(answer["updateAvailable"], true);
    EXPECT_EQ(answer["notes"], "Big.");
    EXPECT_EQ(answer["checkedAt"].get<std::string>().size(), 24u);
  }
}

// GET of `path` from a running core with its launch token: the status and the body.
std::pair<int, std::string> get_from_core(base::Runtime& runtime, const RunningCore& core, const std::string& path) {
  return runtime.block_on([&]() -> boost::asio::awaitable<std::pair<int, std::string>> {
    auto client = net::HttpClient::create(runtime.executor());
    if (!client) co_return std::pair<int, std::string>{0, "no client"};
    net::ClientRequest request("GET", "http://127.0.0.1:" + std::to_string(core.addr.port()) + path);
    request.headers.add("Authorization", "Bearer " + core.token);
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::pair<int, std::string>{0, "no answer"};
    auto text = co_await response->body.read_all(1 << 20);
    co_return std::pair<int, std::string>{response->status, text.value_or("unreadable body")};
  }());
}

TEST(UpdatesRoute, TheCoreReadsAFeedOverTlsOnlyUnderAnAuthorityItTrusts) {
  base::Runtime runtime{2};
  TempDir dir;
  TestCertificateAuthority ca(dir.path() / "ca");
  const auto issued = ca.issue("feed", {"127.0.0.1"});
  FakeHttpServer feed(
      [](FakeExchange& ex) -> boost::asio::awaitable<void> {
        FakeHeaders headers{{"Content-Type", "application/json"}};
        co_await ex.respond(200, R"({"version":"v1.0.1+build.7","notes":"Same release."})", std::move(headers));
      },
      FakeTls{issued.certificate_chain, issued.private_key});
  ASSERT_TRUE(feed.url("/").starts_with("https://"));

  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted authority" : "system roots only");
    auto config = core_config(dir.path() / (trusted ? "trusted" : "untrusted"));
    config.version_info = app_version_info("1.0.1");
    config.version_info->release_feed_url = feed.url("/releases/latest.json");
    if (trusted) config.version_info->release_feed_extra_ca = ca.certificate();
    auto started = runtime.block_on(start_core(std::move(config)));
    ASSERT_TRUE(started) << started.error().message;
    const auto before = feed.requests().size();

    const auto [status, body] = get_from_core(runtime, *started, "/api/updates/check");
    if (trusted) {
      ASSERT_EQ(status, 200) << body;
      const Json answer = Json::parse(body);
      EXPECT_EQ(answer["current"], "1.0.1");
      EXPECT_EQ(answer["latest"], "1.0.1+build.7");
      // Equal up to the build metadata, which then decides: the feed's build is newer.
      EXPECT_EQ(answer["updateAvailable"], true);
      EXPECT_EQ(answer["notes"], "Same release.");
      EXPECT_EQ(feed.requests().size(), before + 1);
    } else {
      // The handshake fails on the certificate: no request reaches the feed.
      EXPECT_EQ(status, 502);
      EXPECT_TRUE(Json::parse(body)["error"].get<std::string>().starts_with("the release feed is unreachable: ")) << body;
      EXPECT_EQ(feed.requests().size(), before);
    }
    started->cancel.cancel();
    EXPECT_TRUE(runtime.block_on(wait_for_api_server(std::move(*started))));
  }
}

}  // namespace
}  // namespace corvanel::api
