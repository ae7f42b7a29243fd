// End-to-end: the subscription routes of the running server. A paired device sees the status
// and may not start a sign-in (it would open a browser on the server machine); the one-time
// browser step needs no token and answers 410 for an id that was never handed out.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>

namespace corvanel::e2e {
namespace {

TEST(SubscriptionRoutes, APairedDeviceMayNotSignInAndTheBrowserStepIsOneTime) {
  testing::TempDir tmp;
  auto data = tmp / "data";
  const std::string token = pair_device(data, "phone");
  Server server(data);
  ASSERT_TRUE(server.ready()) << server.child().stdout_text() << server.child().stderr_text();

  auto status = http_request(server.port(), device_request("GET", "/api/subscriptions", token));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;
  auto listed = nlohmann::json::parse(status->body);
  ASSERT_EQ(listed["providers"].size(), 2u);
  EXPECT_EQ(listed["providers"][0]["id"], "chatgpt");
  EXPECT_EQ(listed["providers"][1]["id"], "claude");

  for (const char* op : {"login", "retry", "open"}) {
    auto refused = http_request(
        server.port(), device_request("POST", "/api/subscriptions", token,
                                      nlohmann::json{{"providerId", "chatgpt"}, {"op", op}}.dump()));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << op << " " << refused->body;
    auto body = nlohmann::json::parse(refused->body);
    EXPECT_EQ(body["code"], "sign_in_on_server") << op;
    EXPECT_EQ(body["error"], "sign in on the server machine: open Corvanel there and connect from Settings");
  }
  // Signing out from the device is allowed.
  auto logout = http_request(server.port(), device_request("POST", "/api/subscriptions", token,
                                                           R"({"providerId":"chatgpt","op":"logout"})"));
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 200) << logout->body;

  HttpRequest browser;
  browser.target = "/api/subscriptions/browser?id=act_never_handed_out";
  auto gone = http_request(server.port(), browser);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410) << gone->body;
  EXPECT_EQ(nlohmann::json::parse(gone->body)["error"], "this browser action is expired or already used");

  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
}

}  // namespace
}  // namespace corvanel::e2e
