// /api/subscriptions: the status of both connections, the operations with the rule for paired
// devices, and the one-time browser step of a ChatGPT sign-in through the real loopback
// listener.
#include "api/remote/auth.h"
#include "api/router.h"
#include "api/routes/subscriptions.h"
#include "api/state.h"
#include "app/subscriptions/claude.h"
#include "base/async/runtime.h"
#include "net/client.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "platform/target.h"
#include "support/chatgpt_account_service.h"
#include "support/fake_claude.h"
#include "support/launch_token.h"
#include "support/release_host.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace corvanel::api {
namespace {

using corvanel::testing::kLaunch;

class SubscriptionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = core_config(dir.path());
    config.chatgpt_endpoints.issuer = service.issuer();
    config.chatgpt_endpoints.api_base = service.issuer() + "/v1";
    state = new_app_state(std::move(config), kLaunch, runtime.executor());
    app = build_router(state);
  }

  net::Response call(std::string method, std::string target, std::optional<Json> body = std::nullopt,
                     bool from_device = false) {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + kLaunch);
    if (body) headers.set("Content-Type", "application/json");
    auto request = net::Request::make(std::move(method), std::move(target), std::move(headers),
                                      body ? body->dump() : std::string());
    if (from_device) {
      request.caller = remote::Caller::for_device("phone");
      return runtime.block_on(change_subscription_route(state)(request));
    }
    return runtime.block_on(app(request));
  }
  static Json json(const net::Response& r) { return Json::parse(r.body_text()); }
  Json chatgpt_status() { return json(call("GET", "/api/subscriptions"))["providers"][0]; }

  base::Runtime runtime{3};
  corvanel::testing::ScriptedAccountService service;
  corvanel::testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(SubscriptionRoutes, StatusOfBothConnections) {
  auto listed = call("GET", "/api/subscriptions");
  ASSERT_EQ(listed.status, 200);
  Json providers = json(listed)["providers"];
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0]["id"], "chatgpt");
  EXPECT_EQ(providers[0]["available"], true);
  EXPECT_EQ(providers[1]["id"], "claude");
  EXPECT_EQ(providers[1]["pinnedVersion"], "2.1.318");
  EXPECT_FALSE(listed.headers.contains("Cache-Control"));
}

TEST_F(SubscriptionRoutes, RefusedOperations) {
  struct Case {
    Json body;
    bool from_device;
    int status;
    std::string error;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {Json::object(), false, 400, "unknown provider ", std::nullopt},
      {Json{{"providerId", 5}, {"op", "login"}}, false, 400, "unknown provider ", std::nullopt},
      {Json::array(), false, 400, "unknown provider ", std::nullopt},
      {Json{{"providerId", "claude"}, {"op", "open"}}, true, 403,
       "sign in on the server machine: open Corvanel there and connect from Settings", "sign_in_on_server"},
      {Json{{"providerId", "chatgpt"}, {"op", "login"}}, true, 403,
       "sign in on the server machine: open Corvanel there and connect from Settings", "sign_in_on_server"},
      {Json{{"providerId", "claude"}, {"op", "logout"}}, false, 400, "unknown op logout for the Claude connection",
       std::nullopt},
      {Json{{"providerId", "chatgpt"}, {"op", "open"}}, false, 409, "no browser step is pending", "not_pending"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/subscriptions", c.body, c.from_device);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    Json body = json(r);
    EXPECT_EQ(body["error"], c.error) << c.body.dump();
    if (c.code) {
      EXPECT_EQ(body["code"], *c.code) << c.body.dump();
    }
  }
  // A device may still sign out, disconnect and change the consent.
  EXPECT_EQ(call("POST", "/api/subscriptions", Json{{"providerId", "chatgpt"}, {"op", "disconnect"}}, true).status, 200);
  // A Claude disconnect without any sign-in data on disk.
  auto claude = call("POST", "/api/subscriptions", Json{{"providerId", "claude"}, {"op", "disconnect"}});
  EXPECT_EQ(claude.body_text(), R"({"ok":true})");
  // Not JSON at all: the body reader's refusal.
  EXPECT_EQ(call("POST", "/api/subscriptions").status, 415);
}

TEST_F(SubscriptionRoutes, TheBrowserStepRedirectsOnceThenTheLoopbackCompletesTheSignIn) {
  EXPECT_EQ(call("GET", "/api/subscriptions/browser").status, 410);
  EXPECT_EQ(call("GET", "/api/subscriptions/browser?id=act_x").status, 410);
  EXPECT_EQ(call("GET", "/api/subscriptions/browser?id=a&id=b").status, 400);

  auto started = call("POST", "/api/subscriptions", Json{{"providerId", "chatgpt"}, {"op", "login"}});
  EXPECT_EQ(started.body_text(), R"({"ok":true,"pending":true})");
  Json status;
  // Polled for up to 10 s: the sign-in runs on the core's threads, slow on a loaded machine.
  for (int i = 0; i < 2000; ++i) {
    status = chatgpt_status();
    if (status["browserAction"].is_string()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(status["browserAction"].is_string()) << status.dump();
  EXPECT_EQ(status["pending"], true);
  const std::string id = status["browserAction"];
  EXPECT_EQ(json(call("POST", "/api/subscriptions", Json{{"providerId", "chatgpt"}, {"op", "open"}}))["browserAction"], id);

  auto redirect = call("GET", "/api/subscriptions/browser?id=" + id);
  ASSERT_EQ(redirect.status, 302);
  const std::string address(redirect.headers.get("Location").value_or(""));
  EXPECT_TRUE(address.starts_with(service.issuer() + "/api/accounts/authorize?client_id=dynamic_agent_client")) << address;
  EXPECT_EQ(call("GET", "/api/subscriptions/browser?id=" + id).status, 410);

  // The browser: the account service's page, then its redirect to the loopback listener.
  const std::string back = service.visit(address);
  auto client = *net::HttpClient::create(runtime.executor());
  auto answer = runtime.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto response = co_await client.send(net::ClientRequest("GET", back));
    if (!response) co_return "send failed";
    auto body = co_await response->body.read_all(4096);
    co_return std::to_string(response->status) + " " + body.value_or("");
  }());
  EXPECT_EQ(answer, "200 Sign-in received. You can close this tab and return to the app.");

  // The account is stored a moment before the attempt ends: wait for both.
  for (int i = 0; i < 2000; ++i) {
    status = chatgpt_status();
    if (status["connected"] == true && status["pending"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status["connected"], true) << status.dump();
  EXPECT_EQ(status["pending"], false);
  EXPECT_EQ(status["lastError"], nullptr);

  // The listener went with the attempt.
  auto late = runtime.block_on([&]() -> boost::asio::awaitable<bool> {
    auto response = co_await client.send(net::ClientRequest("GET", back));
    co_return response.has_value();
  }());
  EXPECT_FALSE(late);
}

// A disconnect whose removal worker ends by an exception answers in words of its own and
// leaves the sign-in data in place.
TEST_F(SubscriptionRoutes, AClaudeDisconnectWhoseRemovalThrowsIsABackgroundTaskFailure) {
  const std::filesystem::path config_dir = dir.path() / "claude-config";
  std::filesystem::create_directories(config_dir);
  std::ofstream(config_dir / "fake-auth.json") << "{}";
  struct ThrowingRemoval {
    ThrowingRemoval() {
      app::set_claude_folder_check_for_tests([](const std::filesystem::path&) { throw std::runtime_error("the worker broke"); });
    }
    ~ThrowingRemoval() { app::set_claude_folder_check_for_tests({}); }
  };
  {
    ThrowingRemoval throwing;
    auto failed = call("POST", "/api/subscriptions", Json{{"providerId", "claude"}, {"op", "disconnect"}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body_text(), R"({"error":"could not remove the sign-in data: background task failed"})");
  }
  EXPECT_TRUE(std::filesystem::exists(config_dir / "fake-auth.json"));
  EXPECT_EQ(call("POST", "/api/subscriptions", Json{{"providerId", "claude"}, {"op", "disconnect"}}).body_text(),
            R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(config_dir));
}

// Connect Claude through the routes: "login" installs the signed release of the fake program
// from the local release host and signs it in; "disconnect" removes that sign-in again.
TEST_F(SubscriptionRoutes, ConnectClaudeThenDisconnect) {
  corvanel::testing::TempDir scratch;
  corvanel::testing::FakeClaude fake(scratch.path());
  corvanel::testing::TestReleaseKey signer;
  corvanel::testing::ReleaseHost host;
  std::ifstream in(fake.program(), std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto config = core_config(dir.path());
  auto& pins = config.cli_release;
  pins.download_base = host.base();
  pins.sha256 = base::sha256_hex(program);
  pins.key = signer.key;
  const std::string manifest = R"({"version":")" + pins.version + R"(","platforms":{")" +
                               std::string(platform::kClaudeManifestPlatform) + R"(":{"binary":"claude","size":)" +
                               std::to_string(program.size()) + R"(,"checksum":")" + pins.sha256 + R"("}}})";
  const std::string release = "/claude-code-releases/" + pins.version + "/";
  host.put(release + "manifest.json", {.bytes = manifest});
  host.put(release + "manifest.json.sig", {.bytes = corvanel::testing::release_signature(signer, manifest)});
  host.put(release + pins.platform_path, {.bytes = program});
  state = new_app_state(std::move(config), kLaunch, runtime.executor());
  app = build_router(state);
  const auto claude_status = [&] { return json(call("GET", "/api/subscriptions"))["providers"][1]; };
  // The start-up probe has found nothing installed.
  for (int i = 0; i < 400 && claude_status()["installDetail"].is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(claude_status()["installDetail"], "not installed");
  EXPECT_FALSE(state->services.engines->provider_is_configured("claude-cli"));

  auto started = call("POST", "/api/subscriptions", Json{{"providerId", "claude"}, {"op", "login"}});
  EXPECT_EQ(started.body_text(), R"({"ok":true,"pending":true})");
  Json status;
  for (int i = 0; i < 2000; ++i) {
    status = claude_status();
    if (status["connected"] == true && status["pending"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status["connected"], true) << status.dump();
  EXPECT_EQ(status["installOk"], true);
  EXPECT_EQ(status["subscriptionType"], "max");
  EXPECT_EQ(status["lastError"], nullptr);
  EXPECT_TRUE(state->services.engines->provider_is_configured("claude-cli"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "claude-config" / "fake-auth.json"));

  auto removed = call("POST", "/api/subscriptions", Json{{"providerId", "claude"}, {"op", "disconnect"}});
  EXPECT_EQ(removed.body_text(), R"({"ok":true})");
  status = claude_status();
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["subscriptionType"], nullptr);
  EXPECT_EQ(status["installOk"], true);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "claude-config"));
  EXPECT_FALSE(state->services.engines->provider_is_configured("claude-cli"));
}

}  // namespace
}  // namespace corvanel::api
