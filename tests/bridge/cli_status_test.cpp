#include "bridge/cli_status.h"

#include "base/async/runtime.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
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

// The connection flag follows the probe: the pinned program that says it is signed in.
TEST(ClaudeConnection, IsConnectedOnlyWhenThePinnedProgramSaysItIsSignedIn) {
  base::Runtime rt(1);
  corvanel::testing::TempDir dir;
  const auto probe = [&](const std::string& version, const std::string& status) {
    const std::filesystem::path program = dir.path() / ("claude-" + version + std::to_string(status.size()));
    std::ofstream(program) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" << version
                           << " (Claude Code)'; exit 0; fi\n"
                           << "if [ \"$1 $2 $3\" = 'auth status --json' ]; then echo '" << status << "'; exit 1; fi\nexit 2\n";
    ::chmod(program.c_str(), 0755);
    BridgeConfig config = bridge_config(dir.path(), "2.1.318");
    config.cli_program = program;
    auto connection = std::make_shared<ClaudeConnection>(rt.executor(), config);
    connection->refresh();
    for (int i = 0; i < 1000 && connection->probing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return connection->connected();
  };
  EXPECT_TRUE(probe("2.1.318", R"({"loggedIn":true,"authMethod":"claude.ai"})"));
  EXPECT_FALSE(probe("2.1.318", R"({"loggedIn":false})"));
  EXPECT_FALSE(probe("2.1.319", R"({"loggedIn":true})"));
}

}  // namespace
}  // namespace corvanel::bridge
