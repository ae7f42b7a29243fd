#include "bridge/cli_status.h"

#include "base/async/runtime.h"
#include "bridge/config.h"
#include "bridge/launch_spec.h"
#include "providers/connections/connect_claude_state.h"
#include "support/fake_claude.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <fstream>
#include <thread>

namespace corvanel::bridge {
namespace {

TEST(CliAuthStatus, ReadsTheStatusObjectAndSkipsOtherKeys) {
  auto full = parse_cli_auth_status(
      R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max","loginExpiresAt":"2027-01-01","new":{"x":[1]}})"
      "\n");
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->logged_in);
  EXPECT_EQ(full->auth_method, "claude.ai");
  EXPECT_EQ(full->subscription_type, "max");
  EXPECT_EQ(full->login_expires_at, "2027-01-01");
  auto bare = parse_cli_auth_status(R"({"loggedIn":false,"authMethod":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->logged_in);
  EXPECT_FALSE(bare->auth_method);
  auto positional = parse_cli_auth_status(R"([true,"api_key"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->auth_method, "api_key");
}

TEST(CliAuthStatus, RefusesWhatIsNotOneWellTypedRecord) {
  for (const char* output : {"", "not json", R"({"authMethod":"x"})", R"({"loggedIn":"yes"})", R"({"loggedIn":null})",
                             R"({"loggedIn":true,"authMethod":5})", R"({"loggedIn":true,"loggedIn":false})",
                             R"({"loggedIn":true} {"loggedIn":true})", R"([true,null,null,null,null])"}) {
    auto status = parse_cli_auth_status(output);
    ASSERT_FALSE(status) << output;
    EXPECT_TRUE(status.error().starts_with("auth status output did not parse: ")) << status.error();
  }
}

namespace connections = providers::connections;

// A Claude connection whose data folder holds a fake program at the install path.
struct ProbedConnection {
  corvanel::testing::TempDir dir;
  base::Runtime rt{1};
  std::shared_ptr<connections::ConnectClaudeState> state;
  std::unique_ptr<corvanel::testing::FakeClaude> fake;

  explicit ProbedConnection(std::optional<std::string> installed_version = "2.1.318") {
    connections::ReleasePins pins;
    pins.version = "2.1.318";
    // The environment a turn's program gets, built the same way.
    const std::vector<std::string> environment = program_run_environment(bridge_config(dir.path(), pins.version));
    state = connections::new_connect_claude_state(rt.executor(), pins, dir.path(), environment);
    if (installed_version) {
      std::filesystem::create_directories(state->install_path().parent_path());
      fake = std::make_unique<corvanel::testing::FakeClaude>(state->install_path().parent_path(), *installed_version);
    }
  }
  connections::ClaudeStatus probe() {
    rt.block_on(probe_claude_cli_state(state));
    return state->snapshot();
  }
};

TEST(ClaudeStateProbe, RecordsTheInstalledProgramAndItsSignIn) {
  struct Case {
    const char* name;
    std::optional<std::string> installed;
    std::optional<std::string> sign_in;  // the record stored in the configuration folder
    bool install_ok;
    std::optional<std::string> detail;
    bool connected;
    std::optional<std::string> subscription;
  };
  const std::vector<Case> cases = {
      {"signed in", "2.1.318", R"({"loggedIn":true,"subscriptionType":"pro","loginExpiresAt":"2027-02-03"})", true,
       std::nullopt, true, "pro"},
      {"signed out", "2.1.318", std::nullopt, true, std::nullopt, false, std::nullopt},
      {"not installed", std::nullopt, R"({"loggedIn":true})", false, "not installed", false, std::nullopt},
      {"other version", "2.1.300", R"({"loggedIn":true})", false, "on-disk version 2.1.300 \u2260 pin", false,
       std::nullopt},
      {"unreadable status", "2.1.318", "signed in!", true, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    ProbedConnection connection(c.installed);
    // An earlier sign-in is forgotten when the probe no longer sees it.
    connection.state->update([](connections::ClaudeStatus& status) {
      status.connected = true;
      status.sign_in = connections::ClaudeSignInSummary{true, "max", std::nullopt};
      status.last_error = "kept";
    });
    if (c.sign_in) corvanel::testing::FakeClaude::sign_in(connection.state->config_dir(), *c.sign_in);
    const auto status = connection.probe();
    EXPECT_EQ(status.install_ok, c.install_ok) << c.name;
    EXPECT_EQ(status.install_detail, c.detail) << c.name;
    EXPECT_EQ(status.connected, c.connected) << c.name;
    EXPECT_EQ(status.sign_in ? status.sign_in->subscription_type : std::nullopt, c.subscription) << c.name;
    EXPECT_EQ(status.sign_in.has_value(), c.install_ok && c.sign_in != "signed in!") << c.name;
    EXPECT_EQ(status.last_error, "kept") << c.name;  // not the probe's to touch
    EXPECT_EQ(connection.state->available(), c.install_ok && c.connected) << c.name;
  }
}

// A provider key in the server's environment makes the real program say it is signed in, but
// turns run without it: the probe must not see it either.
TEST(ClaudeStateProbe, RunsTheProgramWithTheTurnsCleanedEnvironment) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-server-own", 1);
  ProbedConnection connection;
  const auto status = connection.probe();
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_TRUE(status.install_ok);
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(connection.state->available());
  const std::string seen = connection.fake->recorded("env-auth-status");
  EXPECT_EQ(seen.find("sk-ant-server-own"), std::string::npos) << seen;
  EXPECT_NE(seen.find("CLAUDE_CONFIG_DIR=" + connection.state->config_dir().string() + "\n"), std::string::npos) << seen;
}

TEST(ClaudeAuthProbe, ReadsTheStatusWhateverTheExitCodeAndEndsAHangingProgram) {
  ProbedConnection connection;
  corvanel::testing::FakeClaude::sign_in(connection.state->config_dir(), R"({"loggedIn":true})");
  const auto program = connection.state->install_path();
  const auto environment = connection.state->program_environment();
  connection.fake->set_status_prelude("cat \"$CONFIG/fake-auth.json\"; exit 1\n");
  auto failing_exit = connection.rt.block_on(probe_claude_cli_auth(program, environment));
  ASSERT_TRUE(failing_exit) << failing_exit.error();
  EXPECT_TRUE(failing_exit->logged_in);

  connection.fake->set_status_prelude("echo $$ > \"$D/status-pid\"; exec sleep 30\n");
  auto hung = connection.rt.block_on(probe_claude_cli_auth(program, environment, std::chrono::milliseconds(300)));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "auth status probe timed out");
  const std::string pid = connection.fake->recorded("status-pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // killed and reaped, not left running

  auto missing = connection.rt.block_on(probe_claude_cli_auth(connection.dir.path() / "none", environment));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().starts_with("auth status"));
}

// A wait for the program's end that fails (here: children are reaped by the system, so none is
// left to wait for) ends the probe with its own words and the cause, not with a status.
TEST(ClaudeAuthProbe, AFailedWaitForTheProgramIsNamed) {
  ProbedConnection connection;
  corvanel::testing::FakeClaude::sign_in(connection.state->config_dir(), R"({"loggedIn":true})");
  const auto program = connection.state->install_path();
  const auto environment = connection.state->program_environment();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  auto probed = connection.rt.block_on(probe_claude_cli_auth(program, environment));
  ::sigaction(SIGCHLD, &before, nullptr);
  ASSERT_FALSE(probed) << "a status came from a run whose end was never seen";
  EXPECT_EQ(probed.error(), "auth status probe failed: " + std::generic_category().message(ECHILD));
}

}  // namespace
}  // namespace corvanel::bridge
