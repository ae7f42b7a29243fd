// Connect Claude against the fakes, in-process: the release host serves a signed release of
// the fake program, which the run installs, signs in through "auth login" and probes.
#include "app/subscriptions/claude.h"

#include "app/events.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "bridge/config.h"
#include "bridge/launch_spec.h"
#include "platform/target.h"
#include "providers/connections/connect_claude_state.h"
#include "support/fake_claude.h"
#include "support/log_capture.h"
#include "support/release_host.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanel::testing::FakeClaude;
using providers::connections::ClaudeStatus;
using providers::connections::ConnectClaudeState;
using ::testing::HasSubstr;

const std::string kClaudePin = "2.1.318";

std::string connect_test_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool connect_test_process_alive(const std::string& pid_text) { return !pid_text.empty() && ::kill(std::stoi(pid_text), 0) == 0; }

class ConnectClaude : public ::testing::Test {
 protected:
  // The fake's script, served by the release host as the pinned program of a signed release.
  void serve_release() {
    const std::string program = connect_test_file_text(fake.program());
    pins.download_base = host.base();
    pins.version = kClaudePin;
    pins.sha256 = base::sha256_hex(program);
    pins.platform_path = std::string(platform::kClaudeManifestPlatform) + "/" + std::string(platform::kClaudeBinaryName);
    pins.key = signer.key;
    const std::string manifest = R"({"version":")" + kClaudePin + R"(","platforms":{")" +
                                 std::string(platform::kClaudeManifestPlatform) + R"(":{"binary":")" +
                                 std::string(platform::kClaudeBinaryName) + R"(","size":)" +
                                 std::to_string(program.size()) + R"(,"checksum":")" + pins.sha256 + R"("}}})";
    const std::string release = "/claude-code-releases/" + kClaudePin + "/";
    host.put(release + "manifest.json", {.bytes = manifest});
    host.put(release + "manifest.json.sig", {.bytes = corvanel::testing::release_signature(signer, manifest)});
    host.put(release + pins.platform_path, {.bytes = program, .stall_after = stall_after, .resume = resume});
  }
  // The program already in place, as an earlier run left it.
  void preinstall() {
    pins.version = kClaudePin;
    const fs::path target = data.path() / "cli" / kClaudePin / std::string(platform::kClaudeBinaryName);
    fs::create_directories(target.parent_path());
    fs::copy_file(fake.program(), target, fs::copy_options::overwrite_existing);
  }
  std::shared_ptr<ConnectClaudeState> make_state() {
    // The environment a turn's program gets, built the same way.
    auto environment = bridge::program_run_environment(bridge::bridge_config(data.path(), kClaudePin));
    state = providers::connections::new_connect_claude_state(rt.executor(), pins, data.path(), std::move(environment));
    return state;
  }
  base::TaskHandle start_run() {
    return base::spawn_task(rt.executor(), run_connect_claude(state, events, timing), "Connect Claude under test");
  }
  void finish(const base::TaskHandle& run) { ASSERT_EQ(run.join_blocking_for(30s), std::optional<bool>(true)); }
  void run_to_end() { finish(start_run()); }
  // Waits until the status satisfies `ready`.
  template <class F>
  bool wait_status(F ready) {
    for (int i = 0; i < 2000; ++i) {
      if (ready(state->snapshot())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int subscription_events() {
    int count = 0;
    for (;;) {
      auto next = rt.block_on(base::with_timeout(receiver.receive(), 100ms));
      if (!next || !*next) return count;
      if (std::holds_alternative<app_event::SubscriptionsChanged>(**next)) ++count;
    }
  }
  Json status() { return providers::connections::claude_subscription_status_json(*state); }

  base::Runtime rt{2};
  corvanel::testing::TempDir data;
  corvanel::testing::TempDir scratch;  // the fake's script and what it records
  FakeClaude fake{scratch.path(), kClaudePin};
  corvanel::testing::TestReleaseKey signer;
  corvanel::testing::ReleaseHost host;
  std::optional<std::size_t> stall_after;
  std::shared_ptr<std::atomic<bool>> resume;  // with stall_after: set to let the rest follow
  providers::connections::ReleasePins pins;
  EventBus events{kEventBusCapacity};
  decltype(events.subscribe()) receiver = events.subscribe();
  ConnectClaudeTiming timing{20ms};
  std::shared_ptr<ConnectClaudeState> state;
};

TEST_F(ConnectClaude, InstallsSignsInAndEndsTheProgramThatGoesOnShowingItsPage) {
  // A key in the server's own environment must not reach the program (it would read as signed in).
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-server-own", 1);
  fake.set_login_action("echo $$ > \"$D/login-pid\"\n" +
                        FakeClaude::store_sign_in(R"({"loggedIn":true,"subscriptionType":"max","loginExpiresAt":"2027-05-01"})") +
                        "exec sleep 600\n");
  serve_release();
  make_state();
  run_to_end();
  ::unsetenv("ANTHROPIC_API_KEY");
  const Json shown = status();
  EXPECT_EQ(shown["connected"], true) << shown.dump();
  EXPECT_EQ(shown["available"], true);
  EXPECT_EQ(shown["pending"], false);
  EXPECT_TRUE(shown["phase"].is_null());
  EXPECT_TRUE(shown["lastError"].is_null());
  EXPECT_EQ(shown["installOk"], true);
  EXPECT_EQ(shown["subscriptionType"], "max");
  EXPECT_EQ(shown["loginExpiresAt"], "2027-05-01");
  EXPECT_TRUE(state->available());
  EXPECT_EQ(connect_test_file_text(state->install_path()), connect_test_file_text(fake.program()));
  EXPECT_FALSE(connect_test_process_alive(fake.recorded("login-pid")));  // killed once signed in
  const std::string login_env = fake.recorded("env-auth-login");
  EXPECT_THAT(login_env, HasSubstr("CLAUDE_CONFIG_DIR=" + (data.path() / "claude-config").string() + "\n"));
  EXPECT_THAT(login_env, ::testing::Not(HasSubstr("sk-ant-server-own")));
  EXPECT_EQ(subscription_events(), 1);
}

TEST_F(ConnectClaude, TheProgramsEndDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::string login;
    std::optional<std::string> signed_in_before;
    bool connected;
    Json last_error;
  };
  const std::vector<Case> cases = {
      {"ends without a sign-in", "exit 3\n", std::nullopt, false, "sign-in did not complete"},
      {"ends with an error, signed in before", "exit 1\n", R"({"loggedIn":true})", true, nullptr},
      {"signs in, then ends", FakeClaude::store_sign_in(R"({"loggedIn":true})") + "exit 0\n", std::nullopt, true, nullptr},
  };
  for (const Case& c : cases) {
    fake.set_login_action(c.login);
    preinstall();
    fs::remove_all(data.path() / "claude-config");
    if (c.signed_in_before) FakeClaude::sign_in(data.path() / "claude-config", *c.signed_in_before);
    make_state();
    // A long interval: the program's end, not a status probe, ends the wait.
    timing.probe_interval = 30s;
    run_to_end();
    const Json shown = status();
    EXPECT_EQ(shown["connected"], c.connected) << c.name;
    EXPECT_EQ(shown["lastError"], c.last_error) << c.name;
    EXPECT_EQ(shown["pending"], false) << c.name;
    EXPECT_EQ(subscription_events(), 1) << c.name;
  }
}

TEST_F(ConnectClaude, CancelEndsTheWaitAndTheProgram) {
  fake.set_login_action("echo $$ > \"$D/login-pid\"\nexec sleep 600\n");
  preinstall();
  make_state();
  auto run = start_run();
  ASSERT_TRUE(wait_status([](const ClaudeStatus& s) { return s.phase.has_value(); }));
  EXPECT_EQ(status()["phase"], "waiting-for-sign-in");
  EXPECT_EQ(status()["pending"], true);
  ASSERT_TRUE(fake.wait_for("login-pid"));
  providers::connections::cancel_claude_sign_in(*state);
  finish(run);
  EXPECT_EQ(status()["lastError"], "sign-in cancelled");
  EXPECT_EQ(status()["pending"], false);
  EXPECT_FALSE(connect_test_process_alive(fake.recorded("login-pid")));
}

// "cancel" reaches only the wait for the learner: a download in progress goes on, and the run
// proceeds to the sign-in.
TEST_F(ConnectClaude, CancelDuringADownloadLeavesItRunningAndTheRunGoesOnToTheSignIn) {
  fake.set_login_action(FakeClaude::store_sign_in(R"({"loggedIn":true})") + "exit 0\n");
  stall_after = 1000;
  resume = std::make_shared<std::atomic<bool>>(false);
  serve_release();
  make_state();
  auto run = start_run();
  ASSERT_TRUE(wait_status([](const ClaudeStatus& s) {
    const auto* downloading = s.phase ? std::get_if<providers::connections::PhaseDownloading>(&*s.phase) : nullptr;
    return downloading != nullptr && downloading->received > 0;
  }));
  providers::connections::cancel_claude_sign_in(*state);
  EXPECT_TRUE(status()["phase"].contains("downloading")) << status().dump();  // the phase is left as it was
  resume->store(true);
  finish(run);
  const Json shown = status();
  EXPECT_TRUE(shown["lastError"].is_null()) << shown.dump();
  EXPECT_EQ(shown["connected"], true) << shown.dump();
  EXPECT_EQ(shown["installOk"], true);
  EXPECT_EQ(shown["pending"], false);
  EXPECT_EQ(connect_test_file_text(state->install_path()), connect_test_file_text(fake.program()));
  EXPECT_EQ(subscription_events(), 1);
}

// A second run replaces a first one that waits for the learner: the first ends, and leaves the
// second's phase, handle and outcome alone.
TEST_F(ConnectClaude, ANewRunReplacesTheWaitingOne) {
  // The program signs in only once the learner has finished in the second run's page.
  fake.set_login_action("echo $$ >> \"$D/login-pids\"\nwhile [ ! -f \"$D/finish\" ]; do sleep 0.05; done\n" +
                        FakeClaude::store_sign_in(R"({"loggedIn":true})") + "exec sleep 600\n");
  preinstall();
  make_state();
  auto first = start_run();
  ASSERT_TRUE(wait_status([](const ClaudeStatus& s) { return s.phase.has_value(); }));
  ASSERT_TRUE(fake.wait_for("login-pids"));
  const std::string first_login = fake.recorded("login-pids");
  timing.probe_interval = 300ms;
  // The second run has been the current one since it began: once it reaches its sign-in and
  // cancels the first one's wait, the first one's end leaves the second one's status alone.
  auto second = start_run();
  for (int i = 0; i < 6000 && connect_test_process_alive(first_login); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(connect_test_process_alive(first_login));  // the first wait ended, its program with it
  std::this_thread::sleep_for(200ms);
  // The first run's end left the second one's pending state standing.
  ClaudeStatus between = state->snapshot();
  EXPECT_TRUE(between.phase.has_value());
  EXPECT_FALSE(between.last_error.has_value()) << *between.last_error;
  finish(first);
  std::ofstream(scratch.path() / "finish") << "1";
  finish(second);
  const Json shown = status();
  EXPECT_EQ(shown["connected"], true) << shown.dump();
  EXPECT_TRUE(shown["lastError"].is_null()) << shown.dump();
  EXPECT_EQ(shown["pending"], false);
  std::istringstream pids(fake.recorded("login-pids"));
  for (std::string pid; std::getline(pids, pid);) EXPECT_FALSE(connect_test_process_alive(pid)) << pid;
  EXPECT_EQ(subscription_events(), 2);  // one for each run
}

TEST_F(ConnectClaude, FailuresBeforeTheSignInAreReportedWithoutAProbe) {
  corvanel::testing::LogCapture log;
  // The release host refuses the manifest: the install's own text, stored by the install.
  serve_release();
  host.put("/claude-code-releases/" + kClaudePin + "/manifest.json", {.bytes = "", .status = 404});
  make_state();
  run_to_end();
  ClaudeStatus after = state->snapshot();
  ASSERT_TRUE(after.last_error.has_value());
  EXPECT_THAT(*after.last_error, HasSubstr("download failed"));
  EXPECT_FALSE(after.install_detail.has_value());  // no state probe ran ("not installed")
  EXPECT_FALSE(after.phase.has_value());
  EXPECT_EQ(subscription_events(), 1);

  // The configuration folder cannot be made: only logged.
  preinstall();
  std::ofstream(data.path() / "claude-config") << "a file in the way";
  make_state();
  run_to_end();
  after = state->snapshot();
  EXPECT_FALSE(after.last_error.has_value());
  EXPECT_FALSE(after.phase.has_value());
  EXPECT_EQ(subscription_events(), 1);
  EXPECT_THAT(log.text(), HasSubstr("Connect Claude did not complete error=\"could not prepare the config dir: "));
  EXPECT_THAT(log.text(), HasSubstr("Connect Claude did not complete error=\"download failed"));
}

// The worker that makes the configuration folder ends by an exception: the run reports it in
// words of its own, only in the log, like a folder the disk refuses.
TEST_F(ConnectClaude, AFolderJobThatThrowsIsReportedAsABackgroundTaskFailure) {
  corvanel::testing::LogCapture log;
  preinstall();
  make_state();
  set_claude_folder_check_for_tests([](const fs::path&) { throw std::runtime_error("the worker broke"); });
  run_to_end();
  set_claude_folder_check_for_tests({});
  const ClaudeStatus after = state->snapshot();
  EXPECT_FALSE(after.last_error.has_value()) << *after.last_error;
  EXPECT_FALSE(after.phase.has_value());
  EXPECT_FALSE(fs::exists(data.path() / "claude-config"));
  EXPECT_EQ(subscription_events(), 1);
  EXPECT_THAT(log.text(), HasSubstr("corvanel_api::routes::subscriptions info Connect Claude did not complete "
                                    "error=\"could not prepare the config dir: background task failed\"\n"));
}

}  // namespace
}  // namespace corvanel::app
