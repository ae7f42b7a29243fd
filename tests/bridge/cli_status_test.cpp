#include "bridge/cli_status.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvanel::bridge
