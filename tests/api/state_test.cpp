/*
 * Checks what new_app_state builds from a configuration and a launch token, and the small shared
 * objects that the state relies on. Values set by the host are followed from CoreConfig into the
 * services, and left-out ones to their defaults, placeholders or null. Engines and the two sign-in
 * connections appear only when an executor or a ready engine source is given, so the wiring tests
 * build states both with and without one. Recovery claims and browser actions take the current
 * time as an argument, which lets their limits be tested without waiting. Stored keys and sign-ins
 * must be on disk before the state is built, because building it is what loads or moves them.
 */
#include "agents/tools/graphmap/graph_map.h"
#include "api/core_config.h"
#include "api/state.h"
#include "agents/jobs/job_hosts.h"
#include "agents/jobs/job_services.h"
#include "engine/engine_source.h"
#include "store/attachments/store.h"
#include "store/cram/store.h"
#include "store/review/document.h"
#include "store/credentials/api_keys.h"
#include "store/graph/store.h"
#include "store/job_store.h"
#include "store/secrets/chunked.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/connections/connect_claude_state.h"

#include "base/async/runtime.h"
#include "store/session/store.h"
#include "support/fake_keyring.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include <fstream>

namespace corvanel::api {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

using namespace std::chrono_literals;

// Pins what a host gets when it sets nothing but the data folder: titling and subject inference
// are on, remote autostart is off, and each optional part is unset.
TEST(CoreConfig, DefaultsAndVersionRecord) {
  const CoreConfig config = core_config("/data");
  EXPECT_EQ(config.data_dir, "/data");
  EXPECT_EQ(config.titling_retry_delays, (std::vector<std::chrono::milliseconds>{3s, 15s}));
  EXPECT_FALSE(config.ui_dist);
  EXPECT_FALSE(config.version_info);
  EXPECT_TRUE(config.titling_enabled);
  EXPECT_TRUE(config.subject_inference_enabled);
  EXPECT_FALSE(config.remote_autostart);
  EXPECT_FALSE(config.pdf_engine);
  EXPECT_FALSE(config.openstax_reader);
  EXPECT_FALSE(config.verification_runner);
  EXPECT_FALSE(config.svg_rasterizer);
  EXPECT_FALSE(config.review_zone);

  const AppVersionInfo info = app_version_info("1.0.1");
  EXPECT_EQ(info.version, "1.0.1");
  // A build configured without CORVANEL_RELEASE_FEED_URL names no feed: no address of a host
  // the project may not control is built in.
  EXPECT_FALSE(info.release_feed_url);
}

// The values differ from the defaults where they can, so a setting that was dropped on the way
// would show. Subject inference is left alone and must arrive as true.
TEST(AppState, BuiltFromConfigAndToken) {
  testing::TempDir dir;
  CoreConfig config = core_config(dir.path());
  config.ui_dist = dir / "ui";
  config.titling_enabled = false;
  config.titling_retry_delays = {1s};
  const auto state = new_app_state(std::move(config), std::string(64, 'a'));
  EXPECT_EQ(state->services.data_dir, dir.path());
  EXPECT_EQ(state->services.settings_path, dir / "settings.json");
  // The folder is never created, so building a state does not depend on the interface files being
  // there.
  EXPECT_EQ(state->ui_dir, dir / "ui");
  EXPECT_EQ(state->launch_token, std::string(64, 'a'));
  EXPECT_FALSE(state->services.titling.enabled);
  EXPECT_TRUE(state->services.subjecting.infer_subjects);
  EXPECT_EQ(state->services.titling.retry_delays, (std::vector<std::chrono::milliseconds>{1s}));
  EXPECT_EQ(state->services.graph->dir(), dir / "graph");
  EXPECT_EQ(state->services.cram->dir(), dir / "cram");
  EXPECT_EQ(state->services.attachments->root(), dir / "attachments");
  // Building touches nothing on disk.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A PDF reader that answers one page for any file, to tell it from the one the state opens.
class HostPdfEngine final : public tools::pdf::PdfEngine {
 public:
  // Answers without opening the path, so the file named in the test below need not exist.
  std::expected<std::uint64_t, tools::pdf::PdfError> pdf_page_count(const std::filesystem::path&) const override {
    return 1;
  }
  // Needed only to complete the interface; the test tells the engines apart by pointer and page
  // count.
  std::expected<std::vector<tools::pdf::PageText>, tools::pdf::PdfError> extract_pdf_page_text(
      const std::filesystem::path&, const std::vector<std::uint64_t>&) const override {
    return std::vector<tools::pdf::PageText>{};
  }
};

TEST(AppState, UsesTheHostsPdfEngineAndKeepsWhatTheHostHandsOver) {
  testing::TempDir dir;
  CoreConfig config = core_config(dir.path());
  auto pdf = std::make_shared<const HostPdfEngine>();
  config.pdf_engine = pdf;
  config.verification_runner = agents::jobs::no_verification_runner();
  config.review_zone = std::make_shared<const store::review::FixedOffsetZone>(3'600'000);
  // The configuration is moved into the state below, so these copies are taken first to have
  // something to compare with.
  const auto runner = config.verification_runner;
  const auto zone = config.review_zone;
  const auto state = new_app_state(std::move(config), std::string(64, 'a'));
  // Compares the pointers: the state must use the host's own object, not an equivalent one.
  EXPECT_EQ(state->services.pdf.get(), pdf.get());
  EXPECT_EQ(state->services.pdf->pdf_page_count(dir / "any.pdf"), 1u);
  EXPECT_EQ(state->services.review->zone, zone);  // the review store counts days in the host's zone
  // A part the host did not give stays empty here, unlike the rasterizer below, which gets a
  // placeholder.
  EXPECT_FALSE(state->services.openstax_reader);
  // The jobs run with what the host gave, and the placeholder where it gave nothing.
  ASSERT_TRUE(state->services.agent_services);
  EXPECT_EQ(state->services.agent_services->verification, runner);
  ASSERT_TRUE(state->services.agent_services->rasterizer);
  // The placeholder is recognised by the reason it gives, so the test does not depend on
  // no_svg_rasterizer() returning the same object each time.
  EXPECT_EQ(state->services.agent_services->rasterizer->unavailable_reason(),
            agents::jobs::no_svg_rasterizer()->unavailable_reason());
  // The job services and the state have to share one runner, or jobs started through one would be
  // unknown to the other.
  EXPECT_EQ(state->services.agent_services->runner, state->services.job_runner);

  // Without one, the state opens its own.
  const auto own = new_app_state(core_config(dir.path()), std::string(64, 'a'));
  ASSERT_TRUE(own->services.pdf);
  EXPECT_NE(own->services.pdf.get(), pdf.get());
}

// Joins two stores: the graph node names only the chat id, and the title has to come from the
// saved session.
TEST(AppState, ItsGraphMapReadsTheStateGraphAndNamesChatsByTitle) {
  testing::TempDir dir;
  const auto state = new_app_state(core_config(dir.path()), std::string(64, 'a'));
  ASSERT_TRUE(state->services.graph_map);
  store::session::SessionRecord chat;
  chat.id = "chat_a";
  chat.title = "Cell biology";
  ASSERT_TRUE(state->services.chats->save_session(chat));
  // The node is written after the state was built, so the map must read the file when asked and
  // not at construction. The file holds one JSON object per line.
  write_file(dir / "graph" / "nodes.jsonl",
             R"({"id":"prop_1","name":"Osmosis","statement":"S","aliases":[],"provenance":[{"chatId":"chat_a","messageId":"m"}]})"
             "\n");
  auto sessions = state->services.graph_map->birth_sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  // The title replaces the id; "chat_a" here would mean that the session was not looked up.
  EXPECT_EQ((*sessions)[0].name, "Cell biology");
  EXPECT_EQ((*sessions)[0].kind, "chat");
}

TEST(TitlingState, StartsEmptyWithTheGivenDelaysAndFlag) {
  // The descending list would expose sorting, and the empty one would expose a default being
  // filled in for it.
  struct Case {
    std::vector<std::chrono::milliseconds> delays;
    bool enabled;
  } cases[] = {{{3s, 15s}, true}, {{15s, 3s, 1s}, false}, {{}, true}};
  for (const auto& c : cases) {
    const agents::titles::TitlingState titling = agents::titles::new_titling_state(c.delays, c.enabled);
    EXPECT_EQ(titling.retry_delays, c.delays);  // kept in order
    EXPECT_EQ(titling.enabled, c.enabled);
    EXPECT_TRUE(titling.in_flight.value.empty());
    EXPECT_TRUE(titling.failed_runs.value.empty());
  }
  testing::TempDir dir;
  // No request is sent to this state, so a one-letter token will do.
  const auto state = new_app_state(core_config(dir.path()), "t");
  EXPECT_EQ(state->services.titling.retry_delays, (std::vector<std::chrono::milliseconds>{3s, 15s}));
  EXPECT_TRUE(state->services.titling.enabled);
  EXPECT_TRUE(state->services.titling.in_flight.value.empty());
  EXPECT_TRUE(state->services.titling.failed_runs.value.empty());
}

// Three permits are taken and held, which leaves the fourth request waiting until one of them is
// given back.
TEST(AppState, AFourthImportWaitsForAPermit) {
  testing::TempDir dir;
  auto state = new_app_state(core_config(dir.path()), "t");
  base::Runtime runtime(2);
  std::vector<base::Semaphore::Permit> held;
  for (int i = 0; i < 3; ++i) {
    // The coroutine uses variables captured by its lambda. That holds because block_on finishes
    // within this expression, while the temporary lambda is still alive.
    held.push_back(runtime.block_on([&]() -> boost::asio::awaitable<base::Semaphore::Permit> {
      auto permit = co_await state->services.import_permits.acquire(base::CancelSignal());
      // EXPECT and not ASSERT, because ASSERT returns from the function with a plain return, which
      // a coroutine does not allow.
      EXPECT_TRUE(permit.has_value());
      co_return std::move(*permit);
    }()));
  }
  // Never signalled, so the waiting acquire can end well only by getting a permit.
  base::CancelSignal give_up;
  auto fourth = boost::asio::co_spawn(runtime.io(), state->services.import_permits.acquire(give_up), boost::asio::use_future);
  // Still pending after 50 ms, so the acquire waits for a permit and is not refused at once.
  EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.pop_back();  // one import ends: the fourth gets its permit
  EXPECT_TRUE(fourth.get().has_value());
}

// Without version information a fixed text is reported, so callers always have a version to show.
TEST(AppState, ReportedVersionFallsBackWithoutVersionInfo) {
  EXPECT_EQ(core_version_text(std::nullopt), "0.1.0");
  EXPECT_EQ(core_version_text(app_version_info("1.0.1")), "1.0.1");
}

TEST(JobRecoveryGate, RunsFirstTimeThenAtMostEveryThirtyWholeSeconds) {
  JobRecoveryGate gate;
  // The gate takes the time from its caller, so half a minute can pass here without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_TRUE(gate.claim(t0));
  EXPECT_FALSE(gate.claim(t0));
  // 29.9 s counts as 29 whole seconds and is refused. The refusal does not restart the wait, since
  // the claim at 30 s succeeds.
  EXPECT_FALSE(gate.claim(t0 + 29900ms));
  EXPECT_TRUE(gate.claim(t0 + 30s));
  // The wait now runs from the claim at 30 s: 59 - 30 = 29 is refused and 60 - 30 = 30 is
  // accepted.
  EXPECT_FALSE(gate.claim(t0 + 59s));
  EXPECT_TRUE(gate.claim(t0 + 60s));
}

// An action is good for less than 120 s after the time stored with it: taking it at 119.9 s works,
// at exactly 120 s it does not. Taken, expired and unknown ids give the same empty answer.
TEST(BrowserActions, TakenOnceBeforeExpiry) {
  BrowserActions actions;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  actions.insert("act_1", {"https://sign.in/a", "chatgpt", t0});
  actions.insert("act_2", {"https://sign.in/b", "chatgpt", t0});
  EXPECT_EQ(actions.take("act_1", t0 + 119900ms), "https://sign.in/a");
  EXPECT_EQ(actions.take("act_1", t0 + 119900ms), std::nullopt);  // already taken
  EXPECT_EQ(actions.take("act_2", t0 + 120s), std::nullopt);      // expired
  EXPECT_EQ(actions.take("unknown", t0), std::nullopt);
}

TEST(BrowserActions, FindGivesNewestOfExactProviderAndLeavesItInPlace) {
  BrowserActions actions;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  actions.insert("act_old", {"a", "chatgpt", t0});
  actions.insert("act_new", {"b", "chatgpt", t0 + 5s});
  // The newest of all three, but from another provider, so it must not be returned for "chatgpt".
  actions.insert("act_other", {"c", "other", t0 + 9s});
  EXPECT_EQ(actions.find_newest("chatgpt", t0 + 10s), "act_new");
  // Asked twice because finding, unlike taking, must leave the action where it is.
  EXPECT_EQ(actions.find_newest("chatgpt", t0 + 10s), "act_new");
  // Provider names are compared with regard to letter case.
  EXPECT_EQ(actions.find_newest("ChatGPT", t0 + 10s), std::nullopt);
  // Once the newer one expires, the older one has expired too.
  EXPECT_EQ(actions.find_newest("chatgpt", t0 + 125s), std::nullopt);
  // Each action ages from its own time. At 125 s act_new is 120 s old and expired, while act_other
  // is 116 s old and can still be taken.
  EXPECT_EQ(actions.take("act_other", t0 + 125s), "c");
}

// With no host channel the action is only stored. Its id can be looked up by provider, and taking
// it by that id gives the address once.
TEST(BrowserActions, StateServicesRegisterWithActIdsWithoutHostChannel) {
  testing::TempDir dir;
  auto state = new_app_state(core_config(dir.path()), "t");
  const std::string first = register_browser_action(*state, "chatgpt", "https://a");
  EXPECT_TRUE(first.starts_with("act_"));
  EXPECT_EQ(find_browser_action(*state, "chatgpt"), first);
  EXPECT_EQ(take_browser_action(*state, first), "https://a");
  EXPECT_EQ(take_browser_action(*state, first), std::nullopt);
}

TEST(BrowserActions, AddressGoesToTheHostChannelWhileTheHostListens) {
  testing::TempDir dir;
  // The test plays the host by holding the receiving end; the sending end goes into the
  // configuration.
  auto [to_host, host] = base::unbounded_channel<std::string>();
  CoreConfig config = core_config(dir.path());
  config.host_channel = to_host;
  auto state = new_app_state(std::move(config), "t");
  const std::string id = register_browser_action(*state, "chatgpt", "https://sign.in/x");
  EXPECT_EQ(host.receive_blocking(), "https://sign.in/x");
  // Closing the receiver makes the next send fail, which registering has to survive.
  host.close();
  // A host that stopped listening does not stop the action from being stored.
  const std::string second = register_browser_action(*state, "chatgpt", "https://sign.in/y");
  EXPECT_EQ(take_browser_action(*state, second), "https://sign.in/y");
  // Sending an address to the host does not use the action up, so the first one can still be taken
  // as well.
  EXPECT_EQ(take_browser_action(*state, id), "https://sign.in/x");
}

}  // namespace
}  // namespace corvanel::api

namespace corvanel::api {
namespace {

// Moving the keys is part of building the state, so the checks run right after new_app_state with
// no further call.
TEST(AppStateWiring, KeysMoveIntoTheKeychainAtStartAndTheKeyStoreUsesIt) {
  testing::TempDir dir;
  // A key saved while no keychain was in use.
  ASSERT_TRUE(store::credentials::ApiKeyStore(dir / "auth.json").set_api_key("ANTHROPIC_API_KEY", "sk-plain"));
  auto keyring = std::make_shared<testing::FakeKeyring>();
  CoreConfig config = core_config(dir.path());
  config.secret_backend = std::make_shared<store::secrets::Chunked>(keyring, store::secrets::kKeyringEntryLimit);
  auto state = new_app_state(std::move(config), std::string(64, 'a'));

  // Checks both halves of the move: the plain text has left the file, and the read below shows
  // that the key was not lost with it.
  EXPECT_EQ(read_file(dir / "auth.json").find("sk-plain"), std::string::npos);
  auto key = state->services.api_keys->read_api_key("ANTHROPIC_API_KEY");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, "sk-plain");
}

TEST(AppStateWiring, EnginesComeFromTheConfigurationOrTheExecutor) {
  testing::TempDir dir;
  // With neither an engine source nor an executor there is nothing to run engines on, so callers
  // have to expect a null pointer here.
  EXPECT_EQ(new_app_state(core_config(dir.path()), std::string(64, 'a'))->services.engines, nullptr);

  base::Runtime runtime(1);
  auto state = new_app_state(core_config(dir.path()), std::string(64, 'a'), runtime.executor());
  ASSERT_NE(state->services.engines, nullptr);
  ::unsetenv("ANTHROPIC_API_KEY");
  // The variable is removed from the environment first, so that the answer does not depend on the
  // machine running the test.
  EXPECT_FALSE(state->services.engines->provider_is_configured("anthropic-api"));
  ASSERT_TRUE(state->services.api_keys->set_api_key("ANTHROPIC_API_KEY", "sk-saved"));
  EXPECT_TRUE(state->services.engines->provider_is_configured("anthropic-api"));  // read afresh on every call

  CoreConfig config = core_config(dir.path());
  // No executor is passed this time. The configured source is enough, and it is used as it is, not
  // wrapped or rebuilt.
  config.engine_source = state->services.engines;
  EXPECT_EQ(new_app_state(std::move(config), std::string(64, 'a'))->services.engines, state->services.engines);
}

TEST(AppStateWiring, TheChatGptManagerLoadsTheStoredSignInAndServesTheEngines) {
  testing::TempDir dir;
  auto keyring = std::make_shared<testing::FakeKeyring>();
  store::secrets::SecretStore backend = std::make_shared<store::secrets::Chunked>(keyring, store::secrets::kKeyringEntryLimit);
  // The line breaks inside the raw string fall between JSON tokens, where they are plain
  // whitespace. An expiry of 1 ms after the epoch is long past, so the test covers a sign-in whose
  // access token is out of date.
  const Json record = Json::parse(R"({"schemaVersion":1,"hostId":"urn:uuid:h","account":{"id":"acct_1","clientId":"client",
    "issuer":"https://auth.example","subject":"user","tokens":{"idToken":"id","scopes":["openid","profile","email",
    "offline_access","resource.invoke","chatgpt.tokens.use.direct"],"expiresAtMs":1,"accessToken":"access",
    "refreshToken":"refresh"}}})");
  // Saved through the same backend that the state is given later, and before the state is built,
  // because the manager loads the record at construction.
  ASSERT_TRUE(store::credentials::ChatGptTokenStore(dir / "chatgpt-credentials.json").with_secret_backend(backend)
                  .save_chatgpt_record(record));
  EXPECT_EQ(read_file(dir / "chatgpt-credentials.json").find("refresh"), std::string::npos);  // the keychain holds them

  EXPECT_EQ(new_app_state(core_config(dir.path()), std::string(64, 'a'))->services.chatgpt, nullptr);  // no executor
  base::Runtime runtime(1);
  CoreConfig config = core_config(dir.path());
  config.secret_backend = backend;
  auto state = new_app_state(std::move(config), std::string(64, 'a'), runtime.executor());
  ASSERT_NE(state->services.chatgpt, nullptr);
  auto snapshot = state->services.chatgpt->chatgpt_account_snapshot();
  EXPECT_TRUE(snapshot.usable);
  EXPECT_EQ(snapshot.account_id, "acct_1");
  // The lambda returns a copy of the id, so nothing refers to the manager's state once the
  // callback has ended.
  EXPECT_EQ(state->services.chatgpt->with_state([](providers::chatgpt::ChatGptState& s) { return s.record.host_id; }), "urn:uuid:h");
  // Connected (an expired access token is the lease's to refresh), but no model is listed yet.
  EXPECT_TRUE(state->services.engines->provider_is_configured("chatgpt-subscription"));
  // Being connected is not enough to open an engine: the model must also be in the account's list,
  // which nothing has filled here.
  EXPECT_EQ(state->services.engines->open_engine({"chatgpt-subscription", "gpt-5"}).error(), "gpt-5 is not in the live account catalog");
}

// The engines follow a published flag, not the status itself. Changing the status has no effect on
// them until it is published, and forgetting the status withdraws it again.
TEST(AppStateWiring, TheClaudeConnectionFollowsItsPublishedFlag) {
  testing::TempDir dir;
  EXPECT_EQ(new_app_state(core_config(dir.path()), std::string(64, 'a'))->services.claude, nullptr);  // no executor
  base::Runtime runtime(1);
  auto state = new_app_state(core_config(dir.path()), std::string(64, 'a'), runtime.executor());
  ASSERT_NE(state->services.claude, nullptr);
  auto& claude = *state->services.claude;
  EXPECT_EQ(claude.pins().version, core_config(dir.path()).cli_release.version);
  EXPECT_EQ(claude.data_dir(), dir.path());
  EXPECT_FALSE(state->services.engines->provider_is_configured("claude-cli"));
  // The start-up probe finds nothing installed.
  for (int i = 0; i < 500 && !claude.snapshot().install_detail; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends as soon as the probe reports, or after 500 × 10 ms = 5 s. If it never
  // reports, the detail is still empty and this check fails.
  EXPECT_EQ(claude.snapshot().install_detail, "not installed");
  // Done only after the probe has reported, so that its result cannot overwrite the values set
  // here.
  claude.update([](providers::connections::ClaudeStatus& status) {
    status.install_ok = true;
    status.connected = true;
  });
  EXPECT_FALSE(state->services.engines->provider_is_configured("claude-cli"));  // not published yet
  providers::connections::publish_claude_connected(claude);
  EXPECT_TRUE(state->services.engines->provider_is_configured("claude-cli"));
  providers::connections::forget_claude_status(claude);
  EXPECT_FALSE(state->services.engines->provider_is_configured("claude-cli"));
}

TEST(AppStateWiring, SavedJobsAnnounceTheirChat) {
  testing::TempDir dir;
  auto state = new_app_state(core_config(dir.path()), std::string(64, 'a'));
  // The subscription has to exist before the job is saved, or the announcement would be missed.
  auto events = state->services.events.subscribe();
  store::JobRecord job;
  job.id = "job_1";
  job.chat_id = "chat_1";
  job.tool_call_id = "call_1";
  ASSERT_TRUE(state->services.jobs->save_job(job));
  base::Runtime runtime(1);
  auto received = runtime.block_on(events.receive());
  ASSERT_TRUE(received);
  // get_if gives null when another kind of event arrived; the ASSERT below then stops the test
  // before the pointer is used.
  auto* changed = std::get_if<app::app_event::JobsChanged>(&*received);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->chat_id, "chat_1");
}

}  // namespace
}  // namespace corvanel::api
