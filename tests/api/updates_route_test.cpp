// GET /api/updates/check over the router: 409 without a feed (and no traffic), and a whole
// answer from a local feed.
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "support/fake_http_server.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace corvanel::api
