// The knowledge-base integration's start at boot and its stop: the remembered port, the token
// between kb-mcp.json and the keychain, failures, and a server whose serve task died.
#include "app/kb/integration.h"

#include "base/async/runtime.h"
#include "kb/serving.h"
#include "store/secrets/chunked.h"
#include "support/empty_knowledge.h"
#include "support/fake_keyring.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

using corvanel::testing::FakeKeyring;
using corvanel::testing::LoopbackHttp;

const std::string kStoredToken = "ckb_" + std::string(64, '1');
const std::string kOtherToken = "ckb_" + std::string(64, '2');

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// Answers 200 to an initialize with the token, 401 otherwise.
int initialize_status(std::uint16_t port, const std::string& token) {
  LoopbackHttp http(port);
  return http
      .send("POST", "/mcp",
            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})")
      .status;
}

struct IntegrationFixture {
  explicit IntegrationFixture(bool with_keychain) {
    store::secrets::SecretStore secrets;
    if (with_keychain) secrets = std::make_shared<store::secrets::Chunked>(keyring, store::secrets::kKeyringEntryLimit);
    kb = new_kb_integration_state(dir / "kb-mcp.json", std::make_shared<corvanel::testing::EmptyKnowledge>(), secrets);
  }
  ~IntegrationFixture() { rt.block_on(stop_kb_integration(kb)); }

  void write_record(const std::string& json) { corvanel::testing::write_file(dir / "kb-mcp.json", json); }
  Json record() const { return Json::parse(corvanel::testing::read_file(dir / "kb-mcp.json")); }
  void boot() { rt.block_on(start_kb_integration(kb)); }
  std::optional<std::string> keychain_token() const { return keyring->raw(store::secrets::kAppService, kKbTokenAccount); }
  std::uint16_t running_port() const { return kb->running.server->address().port; }

  base::Runtime rt{2};
  corvanel::testing::TempDir dir;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  std::shared_ptr<KbIntegration> kb;
};

TEST(KbIntegration, OffAtBootDoesNothing) {
  IntegrationFixture fx(false);
  fx.write_record(R"({"enabled":false,"port":51234})");
  corvanel::testing::LogCapture log;
  fx.boot();
  EXPECT_FALSE(fx.kb->running.server);
  EXPECT_FALSE(fx.kb->running.last_error);
  EXPECT_EQ(fx.record().dump(), R"({"enabled":false,"port":51234})");
  EXPECT_EQ(log.text().find("knowledge-base"), std::string::npos);
  fx.write_record("{not json");  // unreadable: off as well
  fx.boot();
  EXPECT_FALSE(fx.kb->running.server);
}

TEST(KbIntegration, RemembersItsPortAndTakesAnotherWhenItIsTaken) {
  IntegrationFixture fx(false);
  const std::uint16_t port = free_port();
  fx.write_record(R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"token":")" + kStoredToken + R"("})");
  corvanel::testing::LogCapture log;
  fx.boot();
  ASSERT_TRUE(fx.kb->running.server) << fx.kb->running.last_error.value_or("");
  EXPECT_EQ(fx.running_port(), port);
  EXPECT_FALSE(fx.kb->running.port_changed);
  EXPECT_EQ(fx.record(), Json::parse(R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"token":")" + kStoredToken + R"("})"));
  EXPECT_NE(log.text().find("knowledge-base MCP server listening on loopback"), std::string::npos);
  EXPECT_EQ(initialize_status(port, kStoredToken), 200);
  EXPECT_EQ(initialize_status(port, kOtherToken), 401);

  // Another program holds the port now: a new one is chosen, remembered and flagged.
  fx.rt.block_on(stop_kb_integration(fx.kb));
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor squatter(io, {boost::asio::ip::address_v4::loopback(), port});
  fx.boot();
  ASSERT_TRUE(fx.kb->running.server);
  EXPECT_NE(fx.running_port(), port);
  EXPECT_TRUE(fx.kb->running.port_changed);
  EXPECT_EQ(fx.record()["port"], fx.running_port());
  EXPECT_NE(log.text().find("remembered port unavailable; choosing a new one port=" + std::to_string(port)), std::string::npos);
}

TEST(KbIntegration, TokenMovesIntoTheKeychain) {
  struct Case {
    std::optional<std::string> in_keychain;
    std::optional<std::string> in_record;
    std::optional<std::string> used;  // none: a new one is minted
  };
  for (const Case& c : std::vector<Case>{{kStoredToken, kOtherToken, kStoredToken},
                                         {std::nullopt, kOtherToken, kOtherToken},
                                         {std::nullopt, std::string("ckb"), std::nullopt},
                                         {std::nullopt, std::string("abc_" + std::string(64, 'f')), std::nullopt},
                                         {std::nullopt, std::nullopt, std::nullopt}}) {
    IntegrationFixture fx(true);
    if (c.in_keychain) fx.keyring->put_raw(store::secrets::kAppService, kKbTokenAccount, *c.in_keychain);
    Json record = {{"enabled", true}};
    if (c.in_record) record["token"] = *c.in_record;
    fx.write_record(record.dump());
    fx.boot();
    ASSERT_TRUE(fx.kb->running.server) << fx.kb->running.last_error.value_or("");
    const std::optional<std::string> kept = fx.keychain_token();
    ASSERT_TRUE(kept);
    if (c.used) {
      EXPECT_EQ(*kept, *c.used);
    } else {
      EXPECT_TRUE(kept->starts_with("ckb_") && kept->size() == 68) << *kept;
      EXPECT_NE(*kept, c.in_record.value_or(""));
    }
    EXPECT_FALSE(fx.record().contains("token")) << fx.record().dump();
    EXPECT_EQ(initialize_status(fx.running_port(), *kept), 200);
  }
}

TEST(KbIntegration, WithoutAKeychainTheTokenStaysInTheRecord) {
  IntegrationFixture fx(false);
  fx.write_record(R"({"enabled":true})");
  fx.boot();
  ASSERT_TRUE(fx.kb->running.server);
  const Json record = fx.record();
  ASSERT_TRUE(record.contains("token"));
  EXPECT_TRUE(record["token"].get<std::string>().starts_with("ckb_"));
  EXPECT_EQ(record["port"], fx.running_port());
}

TEST(KbIntegration, AStartThatFailsLeavesNoServerAndTheRecordAlone) {
  IntegrationFixture fx(true);
  fx.keyring->fail_writes_of = "kb-mcp";
  fx.write_record(R"({"enabled":true,"token":")" + kStoredToken + R"("})");
  corvanel::testing::LogCapture log;
  fx.boot();
  EXPECT_FALSE(fx.kb->running.server);
  ASSERT_TRUE(fx.kb->running.last_error);
  EXPECT_EQ(*fx.kb->running.last_error, "the system keychain is unavailable: platform failure: write");
  EXPECT_NE(log.text().find("knowledge-base server did not start"), std::string::npos);
  EXPECT_EQ(fx.record(), Json::parse(R"({"enabled":true,"token":")" + kStoredToken + R"("})"));

  fx.keyring->fail_writes_of.reset();
  fx.keyring->fail_reads_of = "kb-mcp";
  fx.boot();
  EXPECT_FALSE(fx.kb->running.server);
  EXPECT_EQ(fx.kb->running.last_error, "the system keychain is unavailable: platform failure: read");
}

TEST(KbIntegration, AServerWhoseTaskDiedIsDroppedByTheNextHolder) {
  IntegrationFixture fx(false);
  auto serving = std::make_shared<kb::RunningKbServer::Serving>();
  serving->address = {"127.0.0.1", 1};
  serving->access = std::make_shared<kb::KbAccessState>(kStoredToken, kb::GuardClock::now());
  auto failing = []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("the listener broke");
    co_return;
  };
  serving->task = base::spawn_task(fx.rt.executor(), kb::run_kb_server(failing(), serving), "failing serve");
  ASSERT_TRUE(fx.rt.block_on(serving->task.join()));  // the task ends normally, its error kept
  fx.kb->running.server.emplace(serving);
  fx.kb->running.last_error.reset();

  fx.rt.block_on([&]() -> boost::asio::awaitable<void> { auto held = co_await hold_kb_integration(*fx.kb); }());
  EXPECT_FALSE(fx.kb->running.server);
  EXPECT_EQ(fx.kb->running.last_error, "the knowledge-base server stopped with an error: the listener broke");
  EXPECT_FALSE(serving->access->is_on());
}

}  // namespace
}  // namespace corvanel::app
