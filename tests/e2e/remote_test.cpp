// End-to-end: a device paired from the command line reaches the running server's remote
// listener with its token; wrong tokens are refused and locked out.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace corvanel::e2e {
namespace {

std::string pair_device(const std::filesystem::path& data, const std::string& name) {
  auto added = run(program("corvanel_serve"), {"--data-dir", data.string(), "--add-device", name});
  EXPECT_EQ(added.code, 0) << added.out;
  std::smatch token;
  EXPECT_TRUE(std::regex_search(added.out, token, std::regex("cvd_[0-9a-f]{64}"))) << added.out;
  return token.str();
}

HttpRequest get(std::string target, std::string token = {}) {
  HttpRequest request;
  request.target = std::move(target);
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

TEST(RemoteListener, APairedDeviceIsAdmittedAndWrongTokensAreLockedOut) {
  testing::TempDir tmp;
  auto data = tmp / "data";
  auto token = pair_device(data, "phone");
  Server server(data);
  ASSERT_TRUE(server.ready()) << server.child().stdout_text() << server.child().stderr_text();

  auto hello = http_request(server.port(), get("/api/remote/hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200) << hello->body;

  // The device token passes authentication; the route answers whatever its handler says.
  auto admitted = http_request(server.port(), get("/api/chats", token));
  ASSERT_TRUE(admitted);
  EXPECT_NE(admitted->status, 401) << admitted->body;
  EXPECT_NE(admitted->status, 429) << admitted->body;

  auto wrong = http_request(server.port(), get("/api/chats", "cvd_" + std::string(64, '0')));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401) << wrong->body;

  int last = 0;
  for (int i = 0; i < 20 && last != 429; ++i) {
    auto again = http_request(server.port(), get("/api/chats", "cvd_" + std::string(64, '1')));
    ASSERT_TRUE(again);
    last = again->status;
  }
  EXPECT_EQ(last, 429);

  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
}

}  // namespace
}  // namespace corvanel::e2e
