// The knowledge-base integration as the learner's page drives it: the view, switching on and
// off (remembered port, token between kb-mcp.json and the keychain, failures), the rotation, and
// the two ways a file the integration cannot trust is handled (unreadable: refused; unparsable:
// moved aside, then replaced).
#include "app/kb/settings.h"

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

#include <sys/stat.h>

#include <functional>

namespace corvanel::app::kb_settings_tests {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::FakeKeyring;

const std::string kFileToken = "ckb_" + std::string(64, '3');

// The fake keychain, with a hook that runs after every write it accepts.
class HookedKeyring final : public store::secrets::KeyringEntries {
 public:
  explicit HookedKeyring(std::shared_ptr<FakeKeyring> inner) : inner_(std::move(inner)) {}
  std::string debug_description() const override { return inner_->debug_description(); }
  std::string_view backend_name() const override { return inner_->backend_name(); }
  store::secrets::SecretText keyring_get_text(std::string_view service, std::string_view account) override {
    return inner_->keyring_get_text(service, account);
  }
  store::secrets::SecretDone keyring_set_text(std::string_view service, std::string_view account,
                                              std::string_view text) override {
    auto done = inner_->keyring_set_text(service, account, text);
    if (done && after_write) after_write();
    return done;
  }
  store::secrets::SecretDone keyring_delete_entry(std::string_view service, std::string_view account) override {
    return inner_->keyring_delete_entry(service, account);
  }
  std::function<void()> after_write;

 private:
  std::shared_ptr<FakeKeyring> inner_;
};

std::uint16_t settings_free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// 0: nothing listens on the port.
int mcp_initialize_status(std::uint16_t port, const std::string& token) {
  try {
    corvanel::testing::LoopbackHttp http(port);
    return http
        .send("POST", "/mcp", {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
              R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})")
        .status;
  } catch (const std::exception&) {
    return 0;
  }
}

struct KbSettingsFixture {
  explicit KbSettingsFixture(bool with_keychain) {
    store::secrets::SecretStore secrets;
    if (with_keychain) secrets = std::make_shared<store::secrets::Chunked>(hooked, store::secrets::kKeyringEntryLimit);
    kb = new_kb_integration_state(dir / "kb-mcp.json", std::make_shared<corvanel::testing::EmptyKnowledge>(), secrets);
  }
  ~KbSettingsFixture() { rt.block_on(stop_kb_integration(kb)); }

  fs::path file() const { return dir / "kb-mcp.json"; }
  void write_record(const std::string& json) { corvanel::testing::write_file(file(), json); }
  Json record() const { return Json::parse(corvanel::testing::read_file(file())); }
  std::optional<std::string> keychain_token() const {
    return keyring->raw(store::secrets::kAppService, kKbTokenAccount);
  }

  Json view() { return Json::parse(rt.block_on(read_kb_integration(kb))); }
  std::expected<Json, Refusal> put(Json body) { return rt.block_on(switch_kb_integration(kb, std::move(body))); }
  std::expected<Json, Refusal> rotate() { return rt.block_on(rotate_kb_integration_token(kb)); }

  base::Runtime rt{2};
  corvanel::testing::TempDir dir;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  std::shared_ptr<HookedKeyring> hooked = std::make_shared<HookedKeyring>(keyring);
  std::shared_ptr<KbIntegration> kb;
};

Json default_view() {
  return Json::parse(
      R"({"enabled":false,"running":false,"url":null,"port":null,"token":null,"portChanged":false,"error":null})");
}

TEST(KbSettings, WithoutARecordTheViewIsOffAndABadBodyChangesNothing) {
  KbSettingsFixture fx(false);
  EXPECT_EQ(fx.view(), default_view());
  for (const Json& body : {Json::object(), Json{{"enabled", "true"}}, Json{{"enabled", 1}}, Json::array(), Json(true)}) {
    auto refused = fx.put(body);
    ASSERT_FALSE(refused) << body.dump();
    EXPECT_EQ(refused.error().kind, RefusalKind::invalid_input);
    EXPECT_FALSE(refused.error().code);
    EXPECT_EQ(refused.error().message, "the body must carry {enabled: boolean}");
  }
  EXPECT_FALSE(fs::exists(fx.file()));
}

TEST(KbSettings, SwitchingOnServesTheViewsUrlWithItsTokenAndAgainOnTheSamePort) {
  KbSettingsFixture fx(false);
  auto on = fx.put({{"enabled", true}, {"other", 1}});
  ASSERT_TRUE(on) << on.error().message;
  ASSERT_TRUE((*on)["port"].is_number());
  const auto port = (*on)["port"].get<std::uint16_t>();
  const std::string token = (*on)["token"];
  EXPECT_EQ((*on)["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_TRUE(token.starts_with("ckb_") && token.size() == 68) << token;
  EXPECT_EQ((*on)["running"], true);
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ(mcp_initialize_status(port, token), 200);
  EXPECT_EQ(fx.record(), Json({{"enabled", true}, {"port", port}, {"token", token}}));
  struct stat info {};
  ASSERT_EQ(::stat(fx.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // the file holds the token
  EXPECT_EQ(fx.view(), *on);

  // On again: the first server stops, the next one comes up on the remembered port, same token.
  auto again = fx.put({{"enabled", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *on);
  EXPECT_EQ(mcp_initialize_status(port, token), 200);

  // Off: nothing listens; the port is remembered, the token no longer shown.
  auto off = fx.put({{"enabled", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, default_view());
  EXPECT_EQ(fx.view(), *off);
  EXPECT_EQ(mcp_initialize_status(port, token), 0);
  EXPECT_EQ(fx.record(), Json({{"enabled", false}, {"port", port}, {"token", token}}));
  auto off_again = fx.put({{"enabled", false}});
  ASSERT_TRUE(off_again);
  EXPECT_EQ(fx.record()["port"], port);
}

TEST(KbSettings, ARememberedPortHeldByAnotherSocketIsReplacedAndFlagged) {
  KbSettingsFixture fx(false);
  const std::uint16_t port = settings_free_port();
  fx.write_record(R"({"enabled":false,"port":)" + std::to_string(port) + R"(,"token":")" + kFileToken + R"("})");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor squatter(io, {boost::asio::ip::address_v4::loopback(), port});
  corvanel::testing::LogCapture log;
  auto on = fx.put({{"enabled", true}});
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ((*on)["portChanged"], true);
  EXPECT_NE((*on)["port"], port);
  EXPECT_EQ((*on)["token"], kFileToken);
  EXPECT_EQ(fx.record()["port"], (*on)["port"]);
  EXPECT_NE(log.text().find("remembered port unavailable; choosing a new one port=" + std::to_string(port)),
            std::string::npos);
  // Off clears the flag.
  auto off = fx.put({{"enabled", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["portChanged"], false);
}

TEST(KbSettings, WhereTheTokenLivesAndWhenItIsReplaced) {
  struct Case {
    const char* what;
    bool keychain;
    std::optional<std::string> in_file;
    bool kept;  // the file's token is used (else a new one is minted)
  };
  const Case cases[] = {
      {"a file token moves into the keychain", true, kFileToken, true},
      {"without a keychain the file keeps it", false, kFileToken, true},
      {"a token without the prefix is replaced", false, std::string("abc_") + std::string(64, '9'), false},
      {"a token shorter than the prefix is replaced", true, std::string("ckb"), false},
  };
  for (const Case& c : cases) {
    KbSettingsFixture fx(c.keychain);
    Json record = {{"enabled", false}};
    if (c.in_file) record["token"] = *c.in_file;
    fx.write_record(record.dump());
    auto on = fx.put({{"enabled", true}});
    ASSERT_TRUE(on) << c.what << ": " << on.error().message;
    const std::string token = (*on)["token"];
    if (c.kept) {
      EXPECT_EQ(token, *c.in_file) << c.what;
    } else {
      EXPECT_TRUE(token != *c.in_file && token.starts_with("ckb_") && token.size() == 68) << c.what;
    }
    if (c.keychain) {
      EXPECT_EQ(fx.keychain_token(), token) << c.what;
      EXPECT_FALSE(fx.record().contains("token")) << c.what;
    } else {
      EXPECT_EQ(fx.record()["token"], token) << c.what;
    }
    EXPECT_EQ(mcp_initialize_status((*on)["port"].get<std::uint16_t>(), token), 200) << c.what;
  }
}

TEST(KbSettings, AFailedSwitchOnIsSavedOffAndShownAsTheError) {
  KbSettingsFixture fx(true);
  fx.keyring->fail_writes_of = "kb-mcp";
  auto failed = fx.put({{"enabled", true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RefusalKind::store_failure);
  EXPECT_EQ(refusal_text(failed.error()), "the system keychain is unavailable: platform failure: write");
  EXPECT_FALSE(fx.kb->running.server);
  EXPECT_EQ(fx.record()["enabled"], false);
  const Json view = fx.view();
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(view["error"], "the system keychain is unavailable: platform failure: write");

  // The next switch-on that works clears the error.
  fx.keyring->fail_writes_of.reset();
  auto on = fx.put({{"enabled", true}});
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ((*on)["error"], nullptr);
  EXPECT_EQ((*on)["running"], true);
}

TEST(KbSettings, AnUnreadableRecordRefusesTheSwitchAndKeepsItsBytes) {
  KbSettingsFixture fx(false);
  fs::create_directories(fx.file() / "inside");  // reading it fails, and so would a save
  auto refused = fx.put({{"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RefusalKind::store_failure);
  EXPECT_TRUE(refusal_text(refused.error()).starts_with("could not read the integration settings: "))
      << refusal_text(refused.error());
  EXPECT_EQ(refusal_text(refused.error()).find(fx.dir.path().string()), std::string::npos);  // no server path
  EXPECT_FALSE(fx.kb->running.server);
  EXPECT_TRUE(fs::is_directory(fx.file() / "inside"));
  EXPECT_EQ(fx.view(), default_view());  // reading for the view falls back to the defaults
}

TEST(KbSettings, AnUnparsableRecordIsMovedAsideBeforeItIsReplaced) {
  KbSettingsFixture fx(false);
  const std::string damaged = R"({"enabled":true,"enabled":false,"token":")" + kFileToken + R"("})";
  fx.write_record(damaged);
  EXPECT_EQ(fx.view(), default_view());
  corvanel::testing::LogCapture log;
  auto on = fx.put({{"enabled", true}});
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_NE((*on)["token"], kFileToken);  // the damaged record is not trusted
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(fx.dir.path())) {
    if (entry.path().filename().string().starts_with("kb-mcp.json.corrupt-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(corvanel::testing::read_file(aside[0]), damaged);
  EXPECT_EQ(fx.record()["token"], (*on)["token"]);
  struct stat info {};
  ASSERT_EQ(::stat(fx.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(log.text().find("corrupt JSON ignored"), std::string::npos);
}

TEST(KbSettings, RotationWhileOffOnAndRunning) {
  KbSettingsFixture fx(false);
  auto off = fx.rotate();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, RefusalKind::conflict);
  EXPECT_EQ(off.error().code, "kb_disabled");
  EXPECT_EQ(off.error().message, "the knowledge-base integration is off");
  EXPECT_FALSE(fs::exists(fx.file()));

  // On in the record, nothing running (the boot start has not run): the new token is stored.
  fx.write_record(R"({"enabled":true,"token":")" + kFileToken + R"("})");
  auto stored = fx.rotate();
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ((*stored)["running"], false);
  EXPECT_NE((*stored)["token"], kFileToken);
  EXPECT_EQ(fx.record()["token"], (*stored)["token"]);

  auto on = fx.put({{"enabled", true}});
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["token"], (*stored)["token"]);  // a server started later uses the stored token
  const auto port = (*on)["port"].get<std::uint16_t>();
  auto rotated = fx.rotate();
  ASSERT_TRUE(rotated);
  EXPECT_NE((*rotated)["token"], (*on)["token"]);
  EXPECT_EQ((*rotated)["port"], port);  // no restart
  EXPECT_EQ(mcp_initialize_status(port, (*on)["token"]), 401);
  EXPECT_EQ(mcp_initialize_status(port, (*rotated)["token"]), 200);
  EXPECT_EQ(fx.record()["token"], (*rotated)["token"]);
}

// With a keychain the new token is stored before the record is saved: when that save fails, the
// running server must already take the stored token, or the page would show one it refuses.
TEST(KbSettings, ARotationWhoseSaveFailsLeavesTheServerOnTheStoredToken) {
  KbSettingsFixture fx(true);
  auto on = fx.put({{"enabled", true}});
  ASSERT_TRUE(on);
  const auto port = (*on)["port"].get<std::uint16_t>();
  const std::string old_token = (*on)["token"];
  // The record's save will fail: a folder that is not empty stands where the file is renamed to.
  fx.hooked->after_write = [&fx] {
    fs::remove(fx.file());
    fs::create_directories(fx.file() / "inside");
  };
  auto failed = fx.rotate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RefusalKind::store_failure);
  EXPECT_EQ(refusal_text(failed.error()), "could not save the integration settings: Is a directory");
  const auto stored = fx.keychain_token();
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, old_token);
  EXPECT_EQ(mcp_initialize_status(port, *stored), 200);
  EXPECT_EQ(mcp_initialize_status(port, old_token), 401);
}

}  // namespace
}  // namespace corvanel::app::kb_settings_tests

namespace corvanel::app::kb_settings_tests {
namespace {

TEST(KbSettings, EachFailureKindRefusesOnce) {
  struct Case {
    KbError error;
    RefusalKind kind;
    std::optional<std::string> code;
    std::string text;
  };
  const Case cases[] = {
      {KbError::disabled(), RefusalKind::conflict, "kb_disabled", "the knowledge-base integration is off"},
      {KbError::start_failed("could not bind the knowledge-base listener: Address already in use"), RefusalKind::conflict,
       "kb_start_failed", "could not bind the knowledge-base listener: Address already in use"},
      {KbError::internal("could not mint a token: no entropy"), RefusalKind::store_failure, std::nullopt,
       "could not mint a token: no entropy"},
      {KbError::file("could not save the integration settings",
                     store::StoreError::io("/secret/data/kb-mcp.json", std::make_error_code(std::errc::no_space_on_device))),
       RefusalKind::store_failure, std::nullopt, "could not save the integration settings: No space left on device"},
  };
  for (const Case& c : cases) {
    const Refusal refusal = kb_refusal(c.error);
    EXPECT_EQ(refusal.kind, c.kind) << c.text;
    EXPECT_EQ(refusal.code, c.code) << c.text;
    EXPECT_EQ(refusal_text(refusal), c.text);
    EXPECT_EQ(refusal_text(refusal).find("/secret"), std::string::npos) << refusal_text(refusal);
  }
}

}  // namespace
}  // namespace corvanel::app::kb_settings_tests

namespace corvanel::app::kb_settings_tests {
namespace {

// The view a reader gets without the lock is what the last holder left: a boot start, or a
// server whose serve task died since, are never hidden behind it.
TEST(KbSettings, TheViewReadWithoutTheLockNeverHidesALaterChange) {
  KbSettingsFixture fx(false);
  EXPECT_EQ(fx.view(), default_view());  // left for readers that do not wait
  fx.write_record(R"({"enabled":true,"token":")" + kFileToken + R"("})");
  fx.rt.block_on(start_kb_integration(fx.kb));
  const Json booted = fx.view();
  EXPECT_EQ(booted["running"], true);
  EXPECT_EQ(booted["token"], kFileToken);

  // The running server's task ends by itself: the next read shows it stopped, with why.
  fx.rt.block_on(stop_kb_integration(fx.kb));
  auto serving = std::make_shared<kb::RunningKbServer::Serving>();
  serving->address = {"127.0.0.1", 1};
  serving->access = std::make_shared<kb::KbAccessState>(kFileToken, kb::GuardClock::now());
  auto failing = []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("the listener broke");
    co_return;
  };
  serving->task = base::spawn_task(fx.rt.executor(), kb::run_kb_server(failing(), serving), "failing serve");
  ASSERT_TRUE(fx.rt.block_on(serving->task.join()));
  fx.kb->running.server.emplace(serving);
  {
    std::lock_guard hold(fx.kb->published_view.mutex);
    fx.kb->published_view.value = booted.dump();
  }
  const Json after = fx.view();
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["error"], "the knowledge-base server stopped with an error: the listener broke");
  EXPECT_FALSE(fx.kb->running.server);
}

}  // namespace
}  // namespace corvanel::app::kb_settings_tests
