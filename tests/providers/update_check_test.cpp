// The update check's feed fetch over TLS from a local feed, and the answer built from a feed
// and the running build's version.
#include "providers/connections/update_check.h"

#include "base/async/runtime.h"
#include "platform/target.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

#include <gtest/gtest.h>

namespace corvanel::providers::connections {
namespace {

using corvanel::testing::FakeExchange;
using corvanel::testing::FakeHttpServer;
using corvanel::testing::TestCertificateAuthority;

struct FeedAnswer {
  int status = 200;
  std::string body;
};

class UpdateFeed : public ::testing::Test {
 protected:
  std::expected<Feed, UpdateCheckFailure> fetch(FeedAnswer answer) {
    const auto files = ca.issue("feed", {"127.0.0.1"});
    FakeHttpServer server(
        [answer](FakeExchange& ex) -> boost::asio::awaitable<void> {
          corvanel::testing::FakeHeaders headers{{"Content-Type", "application/json"}};
          co_await ex.respond(answer.status, answer.body, std::move(headers));
        },
        corvanel::testing::FakeTls{files.certificate_chain, files.private_key});
    FeedFetchOptions options;
    options.extra_ca_file = ca.certificate();
    auto fetched = runtime.block_on(fetch_release_feed(runtime.executor(), server.url("/releases/latest.json"), options));
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (!requests.empty()) {
      EXPECT_FALSE(requests[0].header("User-Agent"));
    }
    return fetched;
  }
  static std::string feed_json(std::string version, Json extra = Json::object()) {
    Json feed = Json::object();
    feed["version"] = std::move(version);
    for (auto& [key, value] : extra.items()) feed[key] = value;
    return feed.dump();
  }

  base::Runtime runtime{2};
  corvanel::testing::TempDir dir;
  TestCertificateAuthority ca{dir.path() / "ca"};
};

TEST_F(UpdateFeed, ANewerFeedVersionIsOffered) {
  const std::string platform(platform::kUpdateFeedPlatform);
  auto feed = fetch({200, feed_json("  v1.3.0 ", {{"notes", "Faster."},
                                                  {"platforms", {{platform, {{"download", "  "}, {"url", " https://d/x "}}}}}})});
  ASSERT_TRUE(feed) << feed.error().message;
  auto answer = update_check_answer("1.2.9", *feed, "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"current":"1.2.9","latest":"1.3.0","updateAvailable":true,"downloadUrl":"https://d/x",)"
                            R"("notes":"Faster.","checkedAt":"2026-01-01T00:00:00.000Z"})");
}

TEST_F(UpdateFeed, FeedFailuresAre502WithTheirCause) {
  struct Case {
    FeedAnswer answer;
    std::string starts_with;
  };
  const Case cases[] = {
      {{404, "gone"}, "the release feed answered 404 Not Found"},
      {{478, "odd"}, "the release feed answered 478 <unknown status code>"},
      {{200, "<html>nope</html>"}, "the release feed was unreadable: "},
      {{200, R"({"notes":"no version"})"}, "the release feed was unreadable: "},
      {{200, feed_json(std::string(kMaxFeedBytes, 'x'))}, "the release feed was unreadable: "},
  };
  for (const Case& c : cases) {
    auto feed = fetch(c.answer);
    ASSERT_FALSE(feed) << c.starts_with;
    EXPECT_EQ(feed.error().status, 502);
    EXPECT_TRUE(feed.error().message.starts_with(c.starts_with)) << feed.error().message;
  }
  // Nothing listens there any more.
  int port = 0;
  {
    FakeHttpServer gone([](FakeExchange& ex) -> boost::asio::awaitable<void> { co_await ex.respond(200, ""); });
    port = gone.port();
  }
  auto unreachable = runtime.block_on(
      fetch_release_feed(runtime.executor(), "https://127.0.0.1:" + std::to_string(port) + "/feed", FeedFetchOptions{}));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("the release feed is unreachable: ")) << unreachable.error().message;
}

TEST(UpdateCheckAnswer, VersionsAndTheirOrder) {
  struct Case {
    std::string feed;
    std::string current;
    bool newer;
  };
  const Case cases[] = {
      {"1.3.0", "1.3.0", false},         {"1.2.0", "1.3.0", false},
      {"1.3.0-beta.1", "1.3.0", false},  {"1.3.0-beta.2", "1.3.0-beta.10", false},
      {"1.3.0+2", "1.3.0", true},        {"vv1.2.0", "1.1.9", true},
  };
  for (const Case& c : cases) {
    Feed feed;
    feed.version = c.feed;
    auto answer = update_check_answer(c.current, feed, "t");
    ASSERT_TRUE(answer) << c.feed;
    EXPECT_EQ((*answer)["updateAvailable"], c.newer) << c.feed << " vs " << c.current;
    EXPECT_EQ((*answer)["downloadUrl"], nullptr);
    EXPECT_EQ((*answer)["notes"], nullptr);
  }
  Feed unreadable;
  unreadable.version = "1.3";
  // The feed's version is read first.
  EXPECT_EQ(update_check_answer("nope", unreadable, "t").error().message,
            "the release feed carried an unreadable version 1.3");
  Feed good;
  good.version = "1.3.0";
  const auto own = update_check_answer("1.x", good, "t");
  EXPECT_EQ(own.error().status, 500);
  EXPECT_EQ(own.error().message, "this build's own version 1.x is unreadable");
}

}  // namespace
}  // namespace corvanel::providers::connections
