/*
 * Tests the manager that holds one ChatGPT account's tokens and model catalogue, against a
 * scripted account service on a fake HTTP server and a record file in a temporary folder. The
 * fixture fixes the clock and installs an account whose token is about to expire, so that a lease
 * has to refresh it first. Most refresh tests script the service's answer, run a lease and then
 * compare its result, the state inside the manager and the stored record. Revision and generation
 * counters in that state tell a mere refresh from a change that must end requests under way.
 */
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/chatgpt/credential_lease.h"
#include "providers/chatgpt/id_token.h"
#include "providers/chatgpt/sign_in_random.h"
#include "providers/chatgpt/token_endpoint.h"

#include "base/async/runtime.h"
#include "base/json_read.h"
#include "net/http_text.h"
#include "platform/clock.h"
#include "providers/chatgpt_fixture.h"
#include "support/chatgpt_account_service.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <fstream>
#include <mutex>

namespace corvanel::providers::chatgpt {
namespace {

using namespace corvanel::testing;
using chatgpt::testing::all_required_scopes;
using chatgpt::testing::connect_test_account;
using chatgpt::testing::make_test_manager;
using chatgpt::testing::set_test_catalog;

// In milliseconds, like the expiry times of the token sets; the claims of identity tokens use
// seconds, hence the division by 1000 below.
constexpr std::uint64_t kNow = 1'800'000'000'000ull;  // the fixed clock of these tests

const AccountSigningKey& key_a() { return account_key_a(); }
const AccountSigningKey& key_b() { return account_key_b(); }

std::string compact(const Json& header, const Json& claims, const AccountSigningKey& signer) {
  return compact_id_token(header, claims, signer);
}

// Audience and subject match the account that connect_test_account registers, and the fixture's
// issuer is passed in, so a test spoils one claim to make the token wrong. exp is 1,800,003,600,
// an hour after the fixed now.
Json claims_for(const std::string& issuer) {
  return Json{{"iss", issuer}, {"aud", "client-1"}, {"sub", "user-1"}, {"email", "learner@example.com"},
              {"exp", kNow / 1000 + 3600}, {"iat", kNow / 1000}};
}

class ChatGptManagerTest : public ::testing::Test {
 protected:
  // The order counts: the clock is fixed before anything reads the time, and the catalogue comes
  // last, because connect_test_account invalidates the account state and that empties the
  // catalogue.
  void SetUp() override {
    platform::set_clock_for_testing([] { return kNow; });
    endpoints.issuer = service.server.url("");
    endpoints.api_base = "https://api.example/v1";
    manager = make_test_manager(rt.executor(), endpoints, record_path());
    connect_test_account(*manager, "access-1", kNow + 30'000);  // expires within the minute
    set_test_catalog(*manager, {{"gpt-5", "GPT-5"}});
  }
  // The clock override is not part of the fixture object, so it has to be taken back or it would
  // reach tests that run later.
  void TearDown() override { platform::set_clock_for_testing({}); }

  std::filesystem::path record_path() const { return dir / "chatgpt-credentials.json"; }
  // Reads the file through a store of its own and not through the manager, so it shows what was
  // really written. nullopt stands for no record as well as for one that failed to load.
  std::optional<Json> stored() const {
    auto loaded = store::credentials::ChatGptTokenStore(record_path()).load_chatgpt_record();
    return loaded ? *loaded : std::nullopt;
  }
  // Lasts 3,600 seconds, so the new expiry is kNow + 3,600,000 ms. The scope list is the full one;
  // a later test shows that a grant without its last entry is stored without an access token.
  Json usable_answer(std::optional<std::string> id_token = std::nullopt) const {
    Json answer{{"access_token", "access-2"}, {"token_type", "Bearer"}, {"expires_in", 3600},
                {"refresh_token", "refresh-2"}, {"scope", "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct"}};
    if (id_token) answer["id_token"] = *id_token;
    return answer;
  }
  std::optional<ChatGptErrorKind> refresh(bool background = false) {
    return rt.block_on(acquire_chatgpt_lease(manager, base::CancelSignal(), background));
  }
  // Starts a refresh on the runtime and waits until its token request (the `nth`) has arrived.
  std::future<std::optional<ChatGptErrorKind>> refresh_in_flight(bool background, int nth = 1) {
    // Runs on the runtime's threads while the test thread polls the service's counter. The counter
    // runs through the whole test, so a second refresh has to wait for 2.
    auto pending = boost::asio::co_spawn(rt.next_strand(), acquire_chatgpt_lease(manager, base::CancelSignal(), background),
                                         boost::asio::use_future);
    while (service.token_requests.load() < nth) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pending;
  }
  TokenSet tokens() {
    return manager->with_state([](ChatGptState& s) { return s.record.account->tokens.value_or(TokenSet{}); });
  }
  ChatGptState state() {
    return manager->with_state([](ChatGptState& s) { return s; });
  }

  // Declared first and so destroyed last: the manager was given this runtime's executor, and
  // members are destroyed in reverse order.
  base::Runtime rt{2};
  ScriptedAccountService service;
  TempDir dir;
  ChatGptEndpoints endpoints;
  ChatGptManagerPtr manager;
};

TEST_F(ChatGptManagerTest, ARefreshReplacesTheTokensAndPersistsThem) {
  const std::string id_token = compact(Json{{"alg", "RS256"}, {"kid", "b"}}, claims_for(endpoints.issuer), key_b());
  service.answer(200, usable_answer(id_token));
  const auto before = state();
  EXPECT_EQ(refresh(), std::nullopt);

  const TokenSet now = tokens();
  EXPECT_EQ(now.access_token, "access-2");
  EXPECT_EQ(now.refresh_token, "refresh-2");
  EXPECT_EQ(now.id_token, id_token);
  EXPECT_EQ(now.expires_at_ms, kNow + 3'600'000);
  const auto after = state();
  EXPECT_EQ(after.revision, before.revision + 1);
  // Tickets of requests already under way still hold: a refresh is no change of account.
  EXPECT_EQ(after.account_generation, before.account_generation);
  EXPECT_EQ(after.catalog.size(), 1u);
  EXPECT_EQ(stored()->at("/account/tokens/accessToken"_json_pointer), "access-2");

  auto requests = service.server.requests();
  ASSERT_EQ(requests.size(), 2u);  // the refresh, then the key set
  EXPECT_EQ(requests[0].target, "/api/accounts/oauth/token");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(net::parse_form_urlencoded(requests[0].body),
            (std::vector<std::pair<std::string, std::string>>{{"grant_type", "refresh_token"},
                                                              {"client_id", "client-1"},
                                                              {"refresh_token", "refresh-1"},
                                                              {"resource", "https://api.example/v1"}}));
  EXPECT_EQ(requests[1].target, "/.well-known/jwks.json");
}

TEST_F(ChatGptManagerTest, AnAnswerWithoutIdentityOrRefreshTokenKeepsThePreviousOnes) {
  // Three fields are missing: identity token, refresh token and scope. A field left out means no
  // change; dropping the old refresh token here would leave the account nothing to refresh with at
  // the next expiry.
  Json answer = usable_answer();
  answer.erase("refresh_token");
  answer.erase("scope");
  service.answer(200, answer);
  EXPECT_EQ(refresh(), std::nullopt);
  EXPECT_EQ(tokens().refresh_token, "refresh-1");
  EXPECT_EQ(tokens().id_token, "id-token-1");
  EXPECT_EQ(tokens().scopes, all_required_scopes());
  EXPECT_EQ(service.server.requests().size(), 1u);  // no key set without an identity token
}

TEST_F(ChatGptManagerTest, ARejectedRefreshRemovesTheTokensPersistsAndLogsOnlyTheSanitisedCode) {
  const std::string junk(100, 'x');
  service.answer(400, Json{{"error", "invalid_grant"}, {"error_description", "refresh-1 is revoked"}});
  auto log = std::make_unique<LogCapture>();
  const auto before = state();
  EXPECT_EQ(refresh(), ChatGptErrorKind::Expired);
  const auto after = state();
  // The tokens go but the account stays registered. The raised account generation ends tickets
  // taken before, and the catalogue is emptied with it.
  EXPECT_FALSE(after.record.account->tokens);
  EXPECT_EQ(after.last_error, ChatGptErrorKind::Expired);
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(after.account_generation, before.account_generation + 1);
  EXPECT_TRUE(after.catalog.empty());
  EXPECT_FALSE(stored()->at("/account"_json_pointer).contains("tokens"));
  EXPECT_NE(log->text().find("the ChatGPT token endpoint refused the request status=400 grant=refresh_token oauth_error=invalid_grant"),
            std::string::npos)
      << log->text();
  // The service's description quotes the refresh token, so the code may be logged but not the
  // description.
  EXPECT_EQ(log->text().find("refresh-1"), std::string::npos);
  log.reset();

  // A 401 is a rejection whatever the code; a hostile code is cut to its safe characters.
  connect_test_account(*manager, "access-1", kNow);
  service.answer(401, Json{{"error", "bad\ncode <script>" + junk}});
  LogCapture second;
  EXPECT_EQ(refresh(), ChatGptErrorKind::Expired);
  // Newline, space and angle brackets are dropped, which leaves the 13 letters of badcodescript.
  // The limit of 64 then admits 51 of the 100 x's, and the line ends there.
  EXPECT_NE(second.text().find("oauth_error=badcodescript" + std::string(64 - 13, 'x') + "\n"), std::string::npos)
      << second.text();
  EXPECT_EQ(second.text().find("<script>"), std::string::npos);
}

TEST_F(ChatGptManagerTest, AnUnclassifiedRefusalChangesNothing) {
  // None of these answers says that the grant is dead: a 400 counts as a rejection only with a
  // code such as invalid_grant. The tokens therefore stay for another try.
  for (int status : {503, 400, 429}) {
    service.answer(status, Json{{"error", "temporarily_unavailable"}});
    const auto before = state();
    EXPECT_EQ(refresh(), ChatGptErrorKind::Network) << status;
    EXPECT_EQ(tokens().access_token, "access-1");
    EXPECT_EQ(state().revision, before.revision);
  }
  EXPECT_FALSE(stored());  // nothing was written
}

TEST_F(ChatGptManagerTest, AGrantThatDoesNotCheckOutMarksTheAccountForReconnection) {
  struct Case {
    std::string what;
    Json answer;
  };
  Json wrong_type = usable_answer();
  wrong_type["token_type"] = "mac";
  Json key_shaped = usable_answer();
  key_shaped["access_token"] = "sk-proj-123";
  // Signed by key A while the header names key B: only B is tried.
  Json wrong_key = usable_answer(compact(Json{{"alg", "RS256"}, {"kid", "b"}}, claims_for(endpoints.issuer), key_a()));
  Json other_subject_claims = claims_for(endpoints.issuer);
  other_subject_claims["sub"] = "someone-else";
  Json other_subject = usable_answer(compact(Json{{"alg", "RS256"}}, other_subject_claims, key_a()));
  const std::vector<Case> cases = {{"token type", wrong_type},
                                   {"API-key-shaped token", key_shaped},
                                   {"signature", wrong_key},
                                   {"subject", other_subject}};
  for (const auto& c : cases) {
    // Starts each round from a fresh account, since the round before left reconnect_required set
    // and the access token removed.
    connect_test_account(*manager, "access-1", kNow);
    Json answer = c.answer;
    answer.erase("refresh_token");  // the set keeps the newest refresh token it has
    service.answer(200, answer);
    EXPECT_EQ(refresh(), ChatGptErrorKind::Identity) << c.what;
    const auto s = state();
    EXPECT_TRUE(s.record.account->reconnect_required) << c.what;
    // Access token, scopes and expiry are cleared so that nothing of the refused grant is used,
    // while the old identity and refresh tokens stay.
    EXPECT_EQ(s.record.account->tokens, (TokenSet{"id-token-1", {}, 0, std::nullopt, "refresh-1"})) << c.what;
    EXPECT_EQ(s.last_error, ChatGptErrorKind::Identity);
    EXPECT_TRUE(stored()->at("/account/reconnectRequired"_json_pointer).get<bool>()) << c.what;
  }
  EXPECT_FALSE(manager->chatgpt_connection_state());
}

TEST_F(ChatGptManagerTest, AGrantWithoutPlanScopeIsStoredWithoutAnAccessToken) {
  Json answer = usable_answer();
  // Leaves out chatgpt.tokens.use.direct. The refresh itself succeeds and its new refresh token is
  // kept, but without an access token the ticket check below answers Scope.
  answer["scope"] = "openid profile email offline_access resource.invoke";
  service.answer(200, answer);
  EXPECT_EQ(refresh(), std::nullopt);
  EXPECT_EQ(tokens().access_token, std::nullopt);
  EXPECT_EQ(tokens().refresh_token, "refresh-2");
  auto ticket = manager->take_chatgpt_lease_ticket("gpt-5");
  EXPECT_EQ(manager->check_chatgpt_lease_ticket(*ticket, false, true), ChatGptErrorKind::Scope);
}

TEST_F(ChatGptManagerTest, AFailedWriteAfterARefreshIsStorageWhileTheManagerKeepsTheNewTokens) {
  std::filesystem::create_directory(record_path());  // the record cannot be written over a folder
  service.answer(200, usable_answer());
  // Taken before the refresh, because the signals belong to the present account generation and are
  // cancelled when it ends. The argument asks for the background signal too.
  auto epochs = manager->chatgpt_epoch_tokens(true);
  const auto before = state();
  EXPECT_EQ(refresh(), ChatGptErrorKind::Storage);
  const auto after = state();
  // The new set is not rolled back when the write fails, but the account stops being usable: its
  // generation moves on and both signals are cancelled.
  EXPECT_EQ(tokens().access_token, "access-2");
  EXPECT_TRUE(after.storage_failed);
  EXPECT_EQ(after.last_error, ChatGptErrorKind::Storage);
  EXPECT_GT(after.account_generation, before.account_generation);
  EXPECT_TRUE(epochs.account.is_cancelled());
  EXPECT_TRUE(epochs.background->is_cancelled());
  EXPECT_FALSE(manager->chatgpt_account_snapshot().usable);
}

// Two requests of one chat that find the token about to expire at the same moment: no lock
// serialises their refreshes, and whichever answer lands second finds its tokens replaced and
// leaves the first one's set in place.
TEST_F(ChatGptManagerTest, ConcurrentLeasesBothEndWithTheRefreshedToken) {
  service.answer(200, usable_answer());
  // Holds the answers back so that the two leases can overlap. Each is spawned on a strand of its
  // own, and the runtime has two threads to run them on.
  service.set_token_delay(std::chrono::milliseconds(50));
  auto ticket = *manager->take_chatgpt_lease_ticket("gpt-5");
  auto first = boost::asio::co_spawn(rt.next_strand(), lease_chatgpt_credentials(manager, ticket, base::CancelSignal(), false),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(rt.next_strand(), lease_chatgpt_credentials(manager, ticket, base::CancelSignal(), false),
                                      boost::asio::use_future);
  std::vector<std::expected<CredentialLease, ChatGptErrorKind>> leases{first.get(), second.get()};
  ASSERT_EQ(leases.size(), 2u);
  for (const auto& lease : leases) {
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->access_token, "access-2");
    EXPECT_FALSE(lease_is_stale(*lease, ticket));
  }
  // One request or two are both right: the second lease may start before or after the first
  // refresh is done.
  EXPECT_GE(service.token_requests.load(), 1);
  EXPECT_EQ(tokens().access_token, "access-2");
  EXPECT_EQ(stored()->at("/account/tokens/accessToken"_json_pointer), "access-2");
}

TEST_F(ChatGptManagerTest, ABackgroundRefreshEndsWhenTheAccountIsDisconnectedUnderIt) {
  service.answer(200, usable_answer());
  service.set_token_delay(std::chrono::milliseconds(1000));
  auto pending = refresh_in_flight(true);
  manager->with_state([&](ChatGptState& s) {  // the learner disconnects
    s.record.account.reset();
    manager->invalidate_chatgpt_catalog(s);
  });
  EXPECT_EQ(pending.get(), ChatGptErrorKind::Disconnected);
  // An answer that arrives for a removed account must not bring the account back, neither in
  // memory nor in the file.
  EXPECT_FALSE(stored());
  EXPECT_FALSE(state().record.account);
}

TEST_F(ChatGptManagerTest, ARefreshAnsweredAfterItsTokensWereReplacedLeavesTheNewerOnes) {
  service.answer(200, usable_answer());
  service.set_token_delay(std::chrono::milliseconds(300));
  auto pending = refresh_in_flight(false);
  // A sign-in of the same account installs a newer set while the refresh waits for its answer.
  manager->with_state([&](ChatGptState& s) { s.record.account->tokens->access_token = "access-from-sign-in"; });
  // The lease still succeeds, because the account holds usable tokens, just not those of this
  // answer.
  EXPECT_EQ(pending.get(), std::nullopt);
  EXPECT_EQ(tokens().access_token, "access-from-sign-in");

  // Likewise a rejection: it removes only the set it was sent for.
  connect_test_account(*manager, "access-1", kNow);
  service.answer(400, Json{{"error", "invalid_grant"}});
  // The counter already stands at 1 from the first half, so this call waits for the second
  // request.
  auto rejected = refresh_in_flight(false, 2);
  manager->with_state([&](ChatGptState& s) { s.record.account->tokens->refresh_token = "refresh-from-sign-in"; });
  // The refresh this caller sent was refused, so it gets Expired, even though the account keeps
  // the newer set.
  EXPECT_EQ(rejected.get(), ChatGptErrorKind::Expired);
  ASSERT_TRUE(state().record.account->tokens);
  EXPECT_EQ(tokens().refresh_token, "refresh-from-sign-in");
}

TEST_F(ChatGptManagerTest, LeaseTicketRules) {
  connect_test_account(*manager, "access-1", kNow + 3'600'000);
  set_test_catalog(*manager, {{"gpt-5", "GPT-5"}});
  auto ticket = *manager->take_chatgpt_lease_ticket("gpt-5");
  EXPECT_EQ(manager->check_chatgpt_lease_ticket(ticket, true, true), std::nullopt);  // no consent stored: allowed
  EXPECT_TRUE(manager->chatgpt_account_snapshot().background_consent);

  // A ticket is given even for a model the catalogue lacks. The check finds that out, and only
  // when its last argument asks for the catalogue.
  auto missing = *manager->take_chatgpt_lease_ticket("gpt-gone");
  EXPECT_EQ(manager->check_chatgpt_lease_ticket(missing, false, true), ChatGptErrorKind::Catalog);
  EXPECT_EQ(manager->check_chatgpt_lease_ticket(missing, false, false), std::nullopt);

  // Consent that is unset counts as given, an explicit false does not. It stops background use
  // alone, so the same ticket still passes in the foreground.
  manager->with_state([](ChatGptState& s) { s.record.background_consent = false; });
  EXPECT_EQ(manager->check_chatgpt_lease_ticket(ticket, true, true), ChatGptErrorKind::Background);
  EXPECT_EQ(manager->check_chatgpt_lease_ticket(ticket, false, true), std::nullopt);
  EXPECT_TRUE(manager->chatgpt_background_withheld());

  auto epochs = manager->chatgpt_epoch_tokens(false);
  // The account is still registered, but the ticket carries the old generation, which is enough to
  // make it Disconnected.
  manager->with_state([&](ChatGptState& s) { manager->invalidate_chatgpt_catalog(s); });
  EXPECT_EQ(manager->check_chatgpt_lease_ticket(ticket, false, false), ChatGptErrorKind::Disconnected);
  EXPECT_FALSE(manager->chatgpt_ticket_current(ticket));
  EXPECT_TRUE(epochs.account.is_cancelled());

  // With the catalogue already empty, an invalidation leaves the catalogue generation alone.
  const auto before = state();
  manager->with_state([&](ChatGptState& s) { manager->invalidate_chatgpt_catalog(s); });
  EXPECT_EQ(state().account_generation, before.account_generation + 1);
  EXPECT_EQ(state().catalog_generation, before.catalog_generation);
}

TEST_F(ChatGptManagerTest, ExpiryBoundaries) {
  // The margin is one minute: exactly 60,000 ms left still counts as enough, 59,999 does not.
  connect_test_account(*manager, "access-1", kNow + 60'000);
  EXPECT_FALSE(manager->chatgpt_token_expiring());
  connect_test_account(*manager, "access-1", kNow + 59'999);
  EXPECT_TRUE(manager->chatgpt_token_expiring());
  connect_test_account(*manager, "access-1", kNow);
  auto snapshot = manager->chatgpt_account_snapshot();
  ASSERT_EQ(snapshot.rows.size(), 1u);
  EXPECT_FALSE(snapshot.rows[0].ready);
  EXPECT_EQ(snapshot.rows[0].label, "learner@example.com");
  EXPECT_TRUE(chatgpt_account_ready(snapshot));  // an expired access token is refreshed by the lease
  connect_test_account(*manager, "", kNow + 3'600'000);
  EXPECT_FALSE(manager->chatgpt_token_expiring());  // no access token at all
}

TEST_F(ChatGptManagerTest, CatalogFailuresAndIdentityFailures) {
  // Takes the newest fetch number. A failure reported under an older one is ignored and changes
  // nothing, since a later fetch now answers for the catalogue.
  const auto seq = manager->with_state([](ChatGptState& s) { return ++s.catalog_fetch_seq; });
  const auto before = state();
  EXPECT_EQ(manager->record_chatgpt_catalog_failure(seq - 1, ChatGptErrorKind::Network), std::nullopt);
  EXPECT_EQ(state().revision, before.revision);
  EXPECT_EQ(state().catalog.size(), 1u);
  // The caller gets the cause, Network, while the state records Catalog as its catalogue error,
  // and emptying the catalogue raises its generation.
  EXPECT_EQ(manager->record_chatgpt_catalog_failure(seq, ChatGptErrorKind::Network), ChatGptErrorKind::Network);
  EXPECT_TRUE(state().catalog.empty());
  EXPECT_EQ(state().catalog_error, ChatGptErrorKind::Catalog);
  EXPECT_EQ(state().catalog_generation, before.catalog_generation + 1);

  TokenEndpointResponse answer;  // no refresh token in the answer: the previous one stays
  EXPECT_EQ(manager->record_chatgpt_identity_failure(tokens(), answer), ChatGptErrorKind::Identity);
  EXPECT_EQ(tokens().refresh_token, "refresh-1");
  EXPECT_EQ(tokens().expires_at_ms, 0u);
}

TEST_F(ChatGptManagerTest, PendingSignInIsCancelledOnce) {
  base::CancelSignal sign_in;
  manager->set_pending_chatgpt_sign_in(sign_in);
  manager->cancel_pending_chatgpt_sign_in();
  EXPECT_TRUE(sign_in.is_cancelled());
  base::CancelSignal next;
  manager->set_pending_chatgpt_sign_in(next);
  manager->clear_pending_chatgpt_sign_in();
  manager->cancel_pending_chatgpt_sign_in();
  EXPECT_FALSE(next.is_cancelled());
}

TEST(ChatGptManagerStart, FreshStoredAndUnreadableRecords) {
  base::Runtime rt{1};
  TempDir dir;
  const auto path = dir / "chatgpt-credentials.json";
  // Two managers on one path do not share a host id: with no file there, each makes its own and
  // keeps it in memory until a record is persisted.
  auto first = make_test_manager(rt.executor(), {}, path);
  auto second = make_test_manager(rt.executor(), {}, path);
  const auto a = first->with_state([](ChatGptState& s) { return s.record; });
  const auto b = second->with_state([](ChatGptState& s) { return s.record; });
  EXPECT_NE(a.host_id, b.host_id);
  EXPECT_EQ(a.host_id.size(), 45u);
  EXPECT_EQ(a.schema_version, 1u);
  EXPECT_FALSE(a.account);
  EXPECT_FALSE(std::filesystem::exists(path));  // starting writes nothing

  connect_test_account(*first, "access-1", kNow);
  const auto record = first->with_state([](ChatGptState& s) { return s.record; });
  EXPECT_EQ(first->persist_credential_record(record), std::nullopt);
  auto reloaded = make_test_manager(rt.executor(), {}, path);
  EXPECT_EQ(reloaded->with_state([](ChatGptState& s) { return s.record; }), record);

  {
    // The block closes the stream, so the text is in the file before the next manager reads it.
    std::ofstream out(path, std::ios::trunc);
    out << R"({"schemaVersion": 1, "hostId": "h", "extra": true})";
  }
  auto damaged = make_test_manager(rt.executor(), {}, path);
  auto s = damaged->with_state([](ChatGptState& s) { return s; });
  // A record that cannot be read does not stop the start: the manager goes on with a new host id,
  // reports Storage and leaves the file as it was.
  EXPECT_TRUE(s.storage_failed);
  EXPECT_EQ(s.last_error, ChatGptErrorKind::Storage);
  EXPECT_NE(s.record.host_id, "h");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"schemaVersion": 1, "hostId": "h", "extra": true})");
}

}  // namespace
}  // namespace corvanel::providers::chatgpt
