#include "app/subscriptions/chatgpt.h"
#include "app/subscriptions/status.h"
#include "app/subscriptions/turn_preflight.h"

#include "api/state.h"
#include "base/async/runtime.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "store/paths.h"
#include "support/chatgpt_account_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <filesystem>

namespace corvanel::app {
namespace {

using namespace corvanel::testing;
using providers::chatgpt::CallbackOutcome;
using providers::chatgpt::ChatGptErrorKind;
using providers::chatgpt::ChatGptState;
using ::testing::HasSubstr;

// What the learner's browser does with the authorization address.
struct BrowserScript {
  enum class Act { approve, never } act = Act::approve;
  std::optional<std::string> error;                         // the service's refusal on the redirect
  std::optional<std::optional<std::string>> client_id;      // what the redirect hands back (none: omitted)
};

class ChatGptSubscription : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = api::core_config(dir.path());
    config.chatgpt_endpoints.issuer = service.issuer();
    config.chatgpt_endpoints.api_base = service.issuer() + "/v1";
    state = api::new_app_state(config, std::string(64, 'a'), rt.executor());
    manager = state->services.chatgpt;
    ASSERT_NE(manager, nullptr);
  }

  // The sign-in's hooks: a loopback that the script answers at once (the real listener is
  // the edge's, tested with it), and a page that the script's browser opens.
  providers::chatgpt::SignInHooks hooks() {
    providers::chatgpt::SignInHooks out;
    auto shared = std::make_shared<std::optional<base::Sender<CallbackOutcome>>>();
    out.open_loopback = [shared](std::string) -> std::expected<providers::chatgpt::SignInLoopback, std::string> {
      auto [sender, receiver] = base::channel<CallbackOutcome>(1);
      *shared = sender;
      return providers::chatgpt::SignInLoopback{"http://127.0.0.1:9/auth/callback", std::move(receiver), shared};
    };
    out.show_page = [this, shared](std::string address) {
      shown.push_back(address);
      ++shown_count;
      if (browser.act == BrowserScript::Act::never) return;
      std::optional<std::string> returned;
      bool omit = false;
      if (browser.client_id) {
        returned = *browser.client_id;
        omit = !browser.client_id->has_value();
      }
      auto redirect = service.visit(address, browser.error, omit ? std::optional<std::string>("") : returned);
      auto pairs = address_query(redirect);
      CallbackOutcome outcome{query_value(pairs, "code"), query_value(pairs, "client_id"), query_value(pairs, "error")};
      (void)(*shared)->try_send(std::move(outcome));
    };
    return out;
  }
  ChatGptEdge edge() {
    ChatGptEdge out;
    out.sign_in = hooks();
    out.pending_browser_action = [this] { return pending_action; };
    return out;
  }

  void sign_in(std::chrono::milliseconds limit = kChatGptSignInLimit) {
    rt.block_on(run_chatgpt_sign_in(api::services_handle(state), hooks(), limit));
  }
  std::expected<Json, Refusal> op(std::string name, Json body = Json::object()) {
    return rt.block_on(handle_chatgpt_subscription(api::services_handle(state), edge(), std::move(name), std::move(body)));
  }
  ChatGptState manager_state() {
    return manager->with_state([](ChatGptState& s) { return s; });
  }
  std::optional<Json> stored() const {
    auto loaded = store::credentials::ChatGptTokenStore(store::chatgpt_credentials_path(dir.path())).load_chatgpt_record();
    return loaded ? *loaded : std::nullopt;
  }
  Json status() { return chatgpt_subscription_status_json(state->services, pending_action); }

  base::Runtime rt{3};
  ScriptedAccountService service;
  TempDir dir;
  std::shared_ptr<api::AppState> state;
  providers::chatgpt::ChatGptManagerPtr manager;
  BrowserScript browser;
  std::vector<std::string> shown;
  std::atomic<int> shown_count{0};
  std::optional<std::string> pending_action;
};

TEST_F(ChatGptSubscription, AFirstSignInRegistersTheInstallationAndInstallsTheAccount) {
  LogCapture log;
  sign_in();
  ASSERT_EQ(shown.size(), 1u);
  auto query = address_query(shown[0]);
  EXPECT_EQ(query_value(query, "client_id"), "dynamic_agent_client");
  EXPECT_EQ(query_value(query, "code_challenge_method"), "S256");

  const auto s = manager_state();
  ASSERT_TRUE(s.record.account);
  EXPECT_EQ(s.record.account->client_id, "client-minted");
  EXPECT_EQ(s.record.account->subject, "user-1");
  EXPECT_EQ(s.record.account->email, "learner@example.com");
  EXPECT_TRUE(s.record.account->id.starts_with("acct_"));
  EXPECT_EQ(s.record.account->tokens->access_token, "access-signed-in");
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(stored()->at("/account/clientId"_json_pointer), "client-minted");

  // The exchange: the minted client, the code, the verifier whose challenge the address carried.
  auto requests = service.server.requests();
  ASSERT_GE(requests.size(), 1u);
  auto form = net::parse_form_urlencoded(requests[0].body);
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1].second, "client-minted");
  EXPECT_EQ(form[2].second, "code-1");
  EXPECT_EQ(providers::chatgpt::pkce_challenge(form[3].second), query_value(query, "code_challenge"));
  EXPECT_EQ(form[4].second, "http://127.0.0.1:9/auth/callback");

  Json shown_status = status();
  EXPECT_EQ(shown_status["connected"], true);
  EXPECT_EQ(shown_status["account"], (Json{{"display", "learner@example.com"}, {"planEnabled", true}}));
  EXPECT_EQ(log.text().find("did not complete"), std::string::npos);

  // A second sign-in sends the stored registration and keeps the account's id.
  const std::string id = s.record.account->id;
  sign_in();
  auto again = address_query(shown[1]);
  EXPECT_EQ(query_value(again, "client_id"), "client-minted");
  EXPECT_EQ(query_value(again, "agent_name_hint"), std::nullopt);
  EXPECT_EQ(query_value(again, "login_hint"), "learner@example.com");
  EXPECT_TRUE(query_value(again, "id_token_hint"));
  EXPECT_EQ(manager_state().record.account->id, id);
  EXPECT_EQ(manager_state().last_error, std::nullopt);
}

TEST_F(ChatGptSubscription, OutcomesOfAnAttempt) {
  struct Case {
    std::string what;
    std::function<void(BrowserScript&, ScriptedAccountService&)> script;
    ChatGptErrorKind kind;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"the learner refused", [](BrowserScript& b, ScriptedAccountService&) { b.error = "access_denied"; }, ChatGptErrorKind::Cancelled, false},
      {"another refusal", [](BrowserScript& b, ScriptedAccountService&) { b.error = "server_error"; }, ChatGptErrorKind::Identity, false},
      {"no client id on a first sign-in", [](BrowserScript& b, ScriptedAccountService&) { b.client_id = std::optional<std::string>(); },
       ChatGptErrorKind::Identity, false},
      {"the bootstrap id handed back", [](BrowserScript& b, ScriptedAccountService&) { b.client_id = std::optional<std::string>("dynamic_agent_client"); },
       ChatGptErrorKind::Identity, false},
      {"code refused", [](BrowserScript&, ScriptedAccountService& svc) { svc.answer(401, Json{{"error", "unauthorized"}}); }, ChatGptErrorKind::SignInRejected,
       false},
      {"token endpoint failing", [](BrowserScript&, ScriptedAccountService& svc) { svc.answer(500, Json::object()); }, ChatGptErrorKind::Network, false},
      {"a token answer past every limit", [](BrowserScript&, ScriptedAccountService& svc) { svc.pad_token_answer(2 * 1024 * 1024); },
       ChatGptErrorKind::Network, false},
      {"no identity token", [](BrowserScript&, ScriptedAccountService& svc) { svc.answer(200, Json{{"access_token", "a"}, {"token_type", "Bearer"}}); },
       ChatGptErrorKind::Identity, false},
      {"another nonce", [](BrowserScript&, ScriptedAccountService& svc) { svc.override_claims(Json{{"nonce", "replayed"}}); }, ChatGptErrorKind::Identity,
       false},
      {"another issuer", [](BrowserScript&, ScriptedAccountService& svc) { svc.override_claims(Json{{"iss", "https://elsewhere.example"}}); },
       ChatGptErrorKind::Identity, false},
      {"no plan scope", [](BrowserScript&, ScriptedAccountService& svc) { svc.set_scope("openid profile email offline_access resource.invoke"); },
       ChatGptErrorKind::Scope, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(store::chatgpt_credentials_path(dir.path()));
    manager->with_state([](ChatGptState& s) { s.record.account.reset(); });
    browser = {};
    service.answer_with_grant();
    service.override_claims(Json::object());
    service.set_scope(std::string(kAllChatGptScopes));
    service.pad_token_answer(0);
    c.script(browser, service);
    LogCapture log;
    sign_in();
    const auto s = manager_state();
    EXPECT_EQ(s.last_error, c.kind) << c.what;
    EXPECT_EQ(s.record.account.has_value(), c.stored) << c.what;
    EXPECT_EQ(stored().has_value(), c.stored) << c.what;
    EXPECT_FALSE(manager->chatgpt_account_snapshot().sign_in_running) << c.what;
    EXPECT_THAT(log.text(), HasSubstr("ChatGPT sign-in did not complete code=" +
                                      std::string(providers::chatgpt::chatgpt_error_code(c.kind))))
        << c.what;
    EXPECT_EQ(log.text().find("code-1"), std::string::npos) << c.what;
  }
  // The account without plan permission is shown, but not as connected.
  EXPECT_EQ(status()["account"]["planEnabled"], false);
  EXPECT_EQ(status()["connected"], false);
  EXPECT_EQ(status()["lastError"]["code"], "Scope");
}

TEST_F(ChatGptSubscription, ASignInWithAnotherAccountOrClientIsRefusedWhileOneIsStored) {
  sign_in();
  ASSERT_TRUE(manager_state().record.account);
  service.override_claims(Json{{"sub", "someone-else"}});
  sign_in();
  EXPECT_EQ(manager_state().last_error, ChatGptErrorKind::Identity);
  EXPECT_EQ(manager_state().record.account->subject, "user-1");

  service.override_claims(Json::object());
  browser.client_id = std::optional<std::string>("client-other");
  sign_in();
  EXPECT_EQ(manager_state().last_error, ChatGptErrorKind::Identity);
  EXPECT_EQ(manager_state().record.account->client_id, "client-minted");
}

TEST_F(ChatGptSubscription, OneAttemptAtATimeEachEndedInTime) {
  ASSERT_TRUE(manager->try_begin_chatgpt_sign_in());  // another attempt runs
  const auto before = manager_state();
  sign_in();
  EXPECT_EQ(manager_state().last_error, before.last_error);
  EXPECT_EQ(manager_state().revision, before.revision);
  EXPECT_TRUE(manager->chatgpt_account_snapshot().sign_in_running);
  EXPECT_TRUE(shown.empty());
  manager->end_chatgpt_sign_in();

  browser.act = BrowserScript::Act::never;
  sign_in(std::chrono::milliseconds(200));
  EXPECT_EQ(manager_state().last_error, ChatGptErrorKind::Timeout);
  EXPECT_FALSE(manager->chatgpt_account_snapshot().sign_in_running);

  // "cancel" while the attempt waits for the browser.
  auto attempt = boost::asio::co_spawn(rt.next_strand(), run_chatgpt_sign_in(api::services_handle(state), hooks(),
                                                                             kChatGptSignInLimit),
                                       boost::asio::use_future);
  while (shown_count.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(op("cancel"));
  attempt.get();
  EXPECT_EQ(manager_state().last_error, ChatGptErrorKind::Cancelled);
  EXPECT_FALSE(manager->chatgpt_account_snapshot().sign_in_running);
}

TEST_F(ChatGptSubscription, LoginAnswersAtOnceAndTheTaskRunsOn) {
  auto events = state->services.events.subscribe();
  auto started = op("login");
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (Json{{"ok", true}, {"pending", true}}));
  // The task signs in against the fake service on its own threads: on a loaded machine that
  // can take seconds, so the bound only ends a task that never finishes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!manager_state().record.account && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(manager_state().record.account);
}

TEST_F(ChatGptSubscription, OpenConsentAndUnknownOps) {
  EXPECT_EQ(op("open").error().code, "not_pending");
  EXPECT_EQ(op("open").error().kind, RefusalKind::conflict);
  pending_action = "act_1";
  EXPECT_EQ(*op("open"), (Json{{"ok", true}, {"browserAction", "act_1"}}));
  EXPECT_EQ(status()["browserAction"], "act_1");
  EXPECT_EQ(op("Login").error().message, "unknown op Login");

  EXPECT_EQ(op("consent", Json{{"allowed", "true"}}).error().message, "consent needs allowed: boolean");
  EXPECT_EQ(op("consent").error().message, "consent needs allowed: boolean");
  EXPECT_EQ(status()["backgroundConsent"], true);  // never asked
  const auto background = manager->chatgpt_epoch_tokens(true).background;
  EXPECT_EQ(*op("consent", Json{{"allowed", false}}), (Json{{"ok", true}}));
  EXPECT_TRUE(background->is_cancelled());
  EXPECT_EQ(status()["backgroundConsent"], false);
  EXPECT_EQ(stored()->at("/backgroundConsent"_json_pointer), false);
  EXPECT_TRUE(op("consent", Json{{"allowed", true}}));
  EXPECT_EQ(status()["backgroundConsent"], true);

  // A write that fails: a withdrawn consent stays withdrawn, a granted one is not applied.
  std::filesystem::remove(store::chatgpt_credentials_path(dir.path()));
  std::filesystem::create_directory(store::chatgpt_credentials_path(dir.path()));
  auto refused = op("consent", Json{{"allowed", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RefusalKind::store_failure);
  EXPECT_EQ(refused.error().message, "Credential storage failed. Sign in again to restore the ChatGPT connection.");
  EXPECT_EQ(status()["backgroundConsent"], false);
  EXPECT_EQ(status()["available"], false);
  EXPECT_EQ(status()["lastError"]["code"], "Storage");
  EXPECT_FALSE(op("consent", Json{{"allowed", true}}));
  EXPECT_EQ(status()["backgroundConsent"], false);
}

TEST_F(ChatGptSubscription, SignOutAndDisconnectRevokeRemotely) {
  EXPECT_EQ(*op("logout"), (Json{{"ok", true}, {"warning", nullptr}}));  // nothing to sign out
  EXPECT_FALSE(stored());

  sign_in();
  service.revocation_answers({503, 503});
  auto out = op("logout");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["warning"], std::string(providers::chatgpt::kRevocationUnconfirmed));
  EXPECT_EQ(service.revocation_requests.load(), 2);
  EXPECT_FALSE(manager_state().record.account->tokens);
  EXPECT_FALSE(stored()->at("/account"_json_pointer).contains("tokens"));
  EXPECT_EQ(status()["revocationWarning"], std::string(providers::chatgpt::kRevocationUnconfirmed));
  EXPECT_EQ(status()["connected"], false);

  // The form the service received.
  auto requests = service.server.requests();
  auto revoke = std::ranges::find_if(requests, [](const FakeRequest& r) { return r.target == "/oauth/revoke"; });
  ASSERT_NE(revoke, requests.end());
  EXPECT_EQ(net::parse_form_urlencoded(revoke->body),
            (std::vector<std::pair<std::string, std::string>>{
                {"token", "refresh-signed-in"}, {"token_type_hint", "refresh_token"}, {"client_id", "client-minted"}}));

  // A signed-out account holds no refresh token: its disconnect asks the service nothing.
  const std::string host = manager_state().record.host_id;
  const int revocations = service.revocation_requests.load();
  EXPECT_EQ(*op("disconnect"), (Json{{"ok", true}, {"warning", nullptr}}));
  EXPECT_EQ(service.revocation_requests.load(), revocations);
  EXPECT_FALSE(manager_state().record.account);
  EXPECT_NE(manager_state().record.host_id, host);
  EXPECT_EQ(status()["revocationWarning"], nullptr);
  EXPECT_EQ(status()["lastError"], nullptr);

  // A confirmed revocation at disconnect.
  sign_in();
  service.revocation_answers({200});
  EXPECT_EQ(*op("disconnect"), (Json{{"ok", true}, {"warning", nullptr}}));
  EXPECT_FALSE(stored()->contains("account"));
}

TEST_F(ChatGptSubscription, StatusObjects) {
  Json full = status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "available", "connected", "pending", "backgroundConsent", "account",
                                            "browserAction", "lastError", "revocationWarning"}));
  EXPECT_EQ(full["account"], nullptr);

  manager->with_state([](ChatGptState& s) {
    providers::chatgpt::AccountRegistration account;
    account.id = "acct_1";
    account.reconnect_required = true;
    account.tokens = providers::chatgpt::TokenSet{"id", {std::begin(providers::chatgpt::kRequiredChatGptScopes),
                                                          std::end(providers::chatgpt::kRequiredChatGptScopes)},
                                                  0, "a", "r"};
    s.record.account = account;
  });
  EXPECT_EQ(status()["account"], (Json{{"display", "ChatGPT account"}, {"planEnabled", true}}));
  EXPECT_EQ(status()["connected"], false);

  auto bare = api::new_app_state(api::core_config(dir.path() / "other"), std::string(64, 'b'));
  Json short_form = chatgpt_subscription_status_json(bare->services, std::nullopt);
  EXPECT_EQ(short_form, (Json{{"id", "chatgpt"}, {"available", false}, {"connected", false}, {"pending", false},
                              {"backgroundConsent", false}, {"account", nullptr}, {"lastError", "not configured"}}));
  auto refused = rt.block_on(handle_chatgpt_subscription(api::services_handle(bare), edge(), "bogus", Json::object()));
  EXPECT_EQ(refused.error().message, "the ChatGPT connection is not configured");
  Json listed = subscriptions_status_json(bare->services, std::nullopt);
  ASSERT_EQ(listed["providers"].size(), 2u);
  EXPECT_EQ(listed["providers"][1]["id"], "claude");
  EXPECT_EQ(listed["providers"][1]["connected"], false);
}

TEST_F(ChatGptSubscription, TheTurnPreflightRefreshesEveryTurn) {
  auto preflight = [&] { return rt.block_on(chatgpt_turn_preflight(manager, base::CancelSignal())); };
  EXPECT_TRUE(preflight());  // no account: sign in
  EXPECT_EQ(service.token_requests.load(), 0);

  sign_in();
  const int after_sign_in = service.token_requests.load();
  // The access token is good for another hour, and is refreshed all the same.
  service.answer(200, Json{{"access_token", "access-2"}, {"token_type", "Bearer"}, {"expires_in", 3600},
                           {"refresh_token", "refresh-2"}, {"scope", std::string(kAllChatGptScopes)}});
  EXPECT_FALSE(preflight());
  EXPECT_EQ(service.token_requests.load(), after_sign_in + 1);
  EXPECT_EQ(manager_state().record.account->tokens->access_token, "access-2");

  service.answer(503, Json::object());  // unreachable: the turn runs on the tokens it has
  EXPECT_FALSE(preflight());
  EXPECT_EQ(manager_state().record.account->tokens->access_token, "access-2");
  EXPECT_EQ(manager_state().last_error, std::nullopt);

  service.answer(400, Json{{"error", "invalid_grant"}});
  EXPECT_TRUE(preflight());
  EXPECT_EQ(manager_state().last_error, ChatGptErrorKind::Expired);
  const int refused_at = service.token_requests.load();
  EXPECT_TRUE(preflight());  // nothing left to refresh: no request
  EXPECT_EQ(service.token_requests.load(), refused_at);
}

}  // namespace
}  // namespace corvanel::app
