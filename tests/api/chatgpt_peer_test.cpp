// The ChatGPT sign-in against a real OpenID Connect provider (oidc-provider, tests/peers) on
// 127.0.0.1, with the core started in-process: login through the routes, a Node browser that
// opens the address the host was handed, the code exchange with PKCE, the identity token
// verified against the provider's key set; then a turn's pre-flight (a refresh that rotates
// the refresh token) and a sign-out that revokes it remotely.
#include "api/core.h"
#include "api/host_channel.h"
#include "app/subscriptions/turn_preflight.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "net/client.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/chatgpt/token_endpoint.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvanel::api {
namespace {

using namespace std::chrono_literals;

// Takes one account from sign-in through a token refresh to sign-out in a single scenario, where
// each step builds on the tokens left by the one before. Requests go over HTTP to the core on
// loopback, while the tokens are read directly from the manager in the same process. The test body
// fills in the client and the core, so the helpers work only after the core has started.
class ChatGptPeer : public ::testing::Test {
 protected:
  // Returns status 0 with a null body when no response came, which no HTTP status can be mistaken
  // for. At most 1 MiB (1 << 20) is read, a failed read counts as "null", and text that is not
  // JSON gives a discarded value instead of an exception.
  std::pair<int, Json> call(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt) {
    // The lambda captures by reference, which holds because block_on waits for the coroutine
    // before this function returns.
    return rt.block_on([&]() -> boost::asio::awaitable<std::pair<int, Json>> {
      net::ClientRequest request(method, "http://127.0.0.1:" + std::to_string(core->addr.port()) + path);
      request.headers.add("Authorization", "Bearer " + core->token);
      if (body) {
        request.headers.add("Content-Type", "application/json");
        request.body = body->dump();
      }
      auto response = co_await client->send(std::move(request));
      if (!response) co_return std::pair<int, Json>{0, Json()};
      auto text = co_await response->body.read_all(1 << 20);
      co_return std::pair<int, Json>{response->status, Json::parse(text.value_or("null"), nullptr, false)};
    }());
  }
  // Relies on ChatGPT being the first provider in the list.
  Json chatgpt_status() { return call("GET", "/api/subscriptions").second["providers"][0]; }
  // Returns a copy taken inside with_state, or an empty set when no account or no tokens are
  // stored, so callers check refresh_token before they use it.
  providers::chatgpt::TokenSet tokens() {
    return core->state->services.chatgpt->with_state([](providers::chatgpt::ChatGptState& s) {
      return s.record.account && s.record.account->tokens ? *s.record.account->tokens : providers::chatgpt::TokenSet{};
    });
  }

  // Declared first and so destroyed last, after the client and the core that run on it.
  base::Runtime rt{3};
  corvanel::testing::TempDir dir;
  std::optional<net::HttpClient> client;
  std::optional<RunningCore> core;
};

TEST_F(ChatGptPeer, SignInRefreshAndSignOutAgainstOidcProvider) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("npm peers not installed");
  corvanel::testing::NodePeerServer peer("oidc_peer.mjs", Json::object());
  ASSERT_TRUE(peer.ready()) << peer.output();
  client = *net::HttpClient::create(rt.executor());

  auto config = core_config(dir.path());
  // Both addresses come from the running peer, so it has to be ready before the core is
  // configured.
  config.chatgpt_endpoints.issuer = peer.announced()["issuer"];
  config.chatgpt_endpoints.api_base = peer.announced()["apiBase"];
  auto [host_sender, host_receiver] = open_host_channel();
  config.host_channel = host_sender;
  auto started = rt.block_on(start_core(std::move(config)));
  ASSERT_TRUE(started) << started.error().message;
  core = std::move(*started);

  auto login = call("POST", "/api/subscriptions", Json{{"providerId", "chatgpt"}, {"op", "login"}});
  EXPECT_EQ(login.first, 200);
  // The outer value is empty on a timeout, the inner one when the channel yields no address, hence
  // the two checks and the double dereference.
  auto address = rt.block_on(base::with_timeout(host_receiver.receive(), 20s));
  ASSERT_TRUE(address && *address);
  std::string failure;
  auto browsed = corvanel::testing::run_node_peer("oidc_browser.mjs", Json{{"address", **address}}, &failure);
  ASSERT_TRUE(browsed) << failure;
  ASSERT_EQ((*browsed)["callbackStatus"], 200) << browsed->dump() << peer.output();

  Json status;
  // The browser may have its callback answer before the sign-in is settled, so this polls up to
  // 400 times with 10 ms between, about 4 seconds plus the requests. If it stays pending, the
  // checks below print the last status.
  for (int i = 0; i < 400; ++i) {
    status = chatgpt_status();
    if (status["pending"] == false) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status["connected"], true) << status.dump() << peer.output();
  EXPECT_EQ(status["account"]["display"], "learner@example.com");
  EXPECT_EQ(status["lastError"], nullptr);
  // Kept as a copy to compare with the tokens after the refresh.
  const auto signed_in = tokens();
  ASSERT_TRUE(signed_in.refresh_token);

  // A turn's pre-flight: one refresh, and the provider rotates the refresh token.
  auto manager = core->state->services.chatgpt;
  // An empty result means the turn may go ahead.
  EXPECT_FALSE(rt.block_on(app::chatgpt_turn_preflight(manager, base::CancelSignal())));
  const auto refreshed = tokens();
  ASSERT_TRUE(refreshed.refresh_token);
  EXPECT_NE(refreshed.refresh_token, signed_in.refresh_token);
  EXPECT_NE(refreshed.access_token, signed_in.access_token);
  EXPECT_EQ(chatgpt_status()["connected"], true);

  // Sign-out: revoked at the provider, so the refresh token no longer works there.
  auto logout = call("POST", "/api/subscriptions", Json{{"providerId", "chatgpt"}, {"op", "logout"}});
  EXPECT_EQ(logout.first, 200);
  EXPECT_EQ(logout.second, (Json{{"ok", true}, {"warning", nullptr}})) << peer.output();
  // Calls the token endpoint directly with the newest refresh token, since the manager is signed
  // out by now. The older one would prove nothing, as the refresh had already replaced it.
  auto reused = rt.block_on(providers::chatgpt::refresh_chatgpt_tokens(manager->account_client(), manager->endpoints(),
                                                                       "client-minted", *refreshed.refresh_token,
                                                                       base::CancelSignal()));
  ASSERT_FALSE(reused);
  // Rejected means that the provider answered and refused, which a mere connection failure would
  // not show.
  EXPECT_EQ(reused.error(), providers::chatgpt::TokenRequestError::Rejected);
  EXPECT_EQ(chatgpt_status()["connected"], false);

  // Cancelled first, because the join below waits for the server to finish.
  core->cancel.cancel();
  (void)rt.block_on(join_api_server(std::move(*core)));
}

}  // namespace
}  // namespace corvanel::api
