/*
 * Checks the web client given to subagents: its fixed request options, its failure when it can't
 * be built, and its remote reader switch. Each client is built from an executor and a settings
 * source over a file in a temporary directory. The first two tests never write that file; the last
 * rewrites it between questions to the same client.
 */
#include "tools/web/subagent_web_client.h"

#include "base/async/runtime.h"
#include "support/fake_http_server.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::tools::web {
namespace {

// Truncating replaces the earlier settings whole, and the stream closes on return, so the next
// question sees the complete new file.
void write_settings(const std::filesystem::path& path, bool remote_reader) {
  std::ofstream out(path, std::ios::trunc);
  out << R"({"agent":{"remoteReader":{"enabled":)" << (remote_reader ? "true" : "false") << "}}}";
}

TEST(SubagentWebClient, SendsTheBrowserUserAgentAndBoundsEveryRequest) {
  const net::ClientOptions options = subagent_client_options({});
  EXPECT_EQ(options.user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(options.user_agent.size(), 111u);
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(30));

  testing::TempDir dir;
  testing::FakeHttpServer server([](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(200, "page");
  });
  base::Runtime runtime(1);
  auto settings = testing::settings_file_source(dir / "settings.json");
  auto web = new_subagent_web_client(runtime.executor(), settings);
  ASSERT_TRUE(web) << web.error();
  EXPECT_FALSE(web->allow_loopback);

  // Folds the outcome into one number: -1 when sending fails, -2 when the body can't be read
  // within 1024 bytes, otherwise the status. A 200 therefore proves that both steps worked. The
  // lambda is named because its coroutine reaches the captures through the lambda object, which
  // must live until block_on returns.
  auto fetch = [&]() -> boost::asio::awaitable<int> {
    net::ClientRequest request("GET", server.url("/page"));
    auto response = co_await web->http.send(std::move(request));
    if (!response) co_return -1;
    auto body = co_await response->body.read_all(1024);
    co_return body ? response->status : -2;
  };
  EXPECT_EQ(runtime.block_on(fetch()), 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), options.user_agent);
}

TEST(SubagentWebClient, AClientThatCannotBeBuiltFailsTheJobInsteadOfLosingItsTimeOut) {
  testing::TempDir dir;
  base::Runtime runtime(1);
  net::ClientOptions base;
  // The file is never created, so loading the extra certificates fails and the error comes back as
  // a value.
  base.extra_ca_file = dir / "missing-ca.pem";
  auto web = new_subagent_web_client(runtime.executor(),
                                     testing::settings_file_source(dir / "settings.json"),
                                     base);
  ASSERT_FALSE(web);
  EXPECT_TRUE(web.error().starts_with("could not build the web client: ")) << web.error();
}

TEST(SubagentWebClient, TheRemoteReaderSwitchReadsTheSettingsOnEveryQuestion) {
  testing::TempDir dir;
  base::Runtime runtime(1);
  auto web = new_subagent_web_client(runtime.executor(),
                                     testing::settings_file_source(dir / "settings.json"));
  ASSERT_TRUE(web);
  // The same object answers all three questions, so a setting read once and remembered would fail
  // at the second.
  auto remote_reader = web->remote_reader;
  EXPECT_FALSE(runtime.block_on(remote_reader->enabled()));  // no settings file: the default, off
  write_settings(dir / "settings.json", true);
  EXPECT_TRUE(runtime.block_on(remote_reader->enabled()));
  // Switching back shows that "on" isn't kept once it has been seen.
  write_settings(dir / "settings.json", false);
  EXPECT_FALSE(runtime.block_on(remote_reader->enabled()));
}

}  // namespace
}  // namespace corvanel::tools::web
