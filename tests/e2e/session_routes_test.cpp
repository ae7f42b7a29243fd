// End-to-end: the session edit and deletion routes, the key routes and the core's reports over
// the real server; a deletion while a turn runs is refused; the `eventsource` package sees the
// chats-changed event of a rename; a device's event stream ends once its stored token hash
// changes.
#include "e2e/app_events_peer.h"
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/node_peer.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvanel::e2e {
namespace {

using namespace std::chrono_literals;

class SessionRoutes : public ServedChat {
 protected:
  void SetUp() override {
    ::unsetenv("ANTHROPIC_API_KEY");
    ServedChat::SetUp();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  // Deletes the chat, retrying while a turn that is ending still holds it.
  HttpResponse delete_when_idle(const std::string& mode) {
    HttpResponse deleted;
    for (int i = 0; i < 200; ++i) {
      deleted = call("DELETE", "/api/chats/" + chat_id + "?mode=" + mode);
      if (deleted.status != 409) break;
      std::this_thread::sleep_for(50ms);
    }
    return deleted;
  }
};

TEST_F(SessionRoutes, EveryRouteAnswersOverTheServer) {
  auto renamed = call("PUT", "/api/chats/" + chat_id, Json{{"title", "  Cell biology "}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body, R"({"title":"Cell biology"})");
  EXPECT_EQ(stored_session()["title"], "Cell biology");
  EXPECT_EQ(stored_session()["titleSource"], "user");

  auto settings = call("PUT", "/api/chats/" + chat_id + "/settings",
                       Json{{"model", {{"provider", "openai-compat"}, {"id", kModel}}}});
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.body, R"({"settings":{"model":{"provider":"openai-compat","id":"fake-model"}}})");
  auto unknown = call("PUT", "/api/chats/" + chat_id + "/settings", Json{{"model", {{"provider", "x"}, {"id", "y"}}}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Json::parse(unknown.body)["error"], "unknown model x:y; supported: openai-compat:fake-model");

  auto keys = call("GET", "/api/keys");
  ASSERT_EQ(keys.status, 200) << keys.body;
  EXPECT_EQ(Json::parse(keys.body)["providers"].dump(),
            R"([{"id":"anthropic-api","envVar":"ANTHROPIC_API_KEY","label":"Anthropic"}])");
  auto put = call("PUT", "/api/keys/ANTHROPIC_API_KEY", Json{{"value", "sk-ant-e2e-0123456789"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Json::parse(put.body)["status"]["masked"].dump(), R"({"last4":"6789","length":21})");
  EXPECT_EQ(put.body.find("sk-ant-e2e"), std::string::npos);
  EXPECT_EQ(Json::parse(call("GET", "/api/keys").body)["keys"][0]["present"], true);
  auto removed = call("DELETE", "/api/keys/ANTHROPIC_API_KEY");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Json::parse(removed.body)["status"]["present"], false);
  EXPECT_EQ(call("PUT", "/api/keys/OPENAI_API_KEY", Json{{"value", "sk-0123456789ab"}}).status, 404);

  auto search = call("GET", "/api/search");
  EXPECT_EQ(search.body,
            R"({"available":true,"engine":"duckduckgo","reason":"keyless engine; results may be rate-limited"})");
  auto security = Json::parse(call("GET", "/api/security").body);
  const std::string storage = security["secretStorage"];
  EXPECT_TRUE(storage == "file" ? security["keychainName"].is_null() : security["keychainName"].is_string());

  for (const std::string& target : {"/api/chats/" + chat_id + "/settings/x", std::string("/api/keys/a/b"),
                                    std::string("/api/security/x"), std::string("/api/search/x")}) {
    auto missing = call("GET", target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.header("Content-Type"), "application/json") << target;
  }

  auto deleted = call("DELETE", "/api/chats/" + chat_id + "?mode=delete-nodes");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const Json answer = Json::parse(deleted.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["mode"], "delete-nodes");
  EXPECT_FALSE(std::filesystem::exists(data / "chats" / (chat_id + ".json")));
  EXPECT_EQ(call("GET", "/api/chats/" + chat_id).status, 404);
  EXPECT_EQ(call("DELETE", "/api/chats/" + chat_id + "?mode=delete-nodes").status, 404);
}

TEST_F(SessionRoutes, ADeletionWhileATurnRunsIsRefused) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  FakeAnswer held = reply({"Still thinking about cells."});
  held.gate = gate;
  model.push(std::move(held));
  auto sent = send_text("Tell me about cells.");
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(model.wait_for_completions(1, 20s));

  auto refused = call("DELETE", "/api/chats/" + chat_id + "?mode=preserve-graph");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"a turn is running","code":"turn_in_flight"})");
  EXPECT_TRUE(std::filesystem::exists(data / "chats" / (chat_id + ".json")));

  gate->store(true);
  auto deleted = delete_when_idle("preserve-graph");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(std::filesystem::exists(data / "chats" / (chat_id + ".json")));
}

TEST_F(SessionRoutes, AnEventSourceClientSeesTheRename) {
  if (!testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("npm peers not installed (scripts/deps)");
  testing::TempDir peer_dir;
  AppEventsPeer events(server->port(), token, peer_dir.path(), {"chats-changed", "record-changed"});
  ASSERT_TRUE(events.wait_ready());
  auto renamed = call("PUT", "/api/chats/" + chat_id, Json{{"title", "Renamed"}});
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_TRUE(events.wait_for("chats-changed", 1));
  events.stop();
  EXPECT_TRUE(events.opened());
}

// Replaces every stored token hash of the device file with another (valid) one.
void change_token_hashes(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "tokenSha256") {
        member = std::string(64, 'a');
      } else {
        change_token_hashes(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) change_token_hashes(element);
  }
}

TEST_F(SessionRoutes, ADevicesStreamEndsOnceItsTokenHashChanges) {
  auto stream = open_get_stream("/api/events");
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->head().status, 200);
  EXPECT_FALSE(stream->wait_end(300ms));  // an open stream stays open

  const auto file = data / "remote-devices.json";
  Json devices = Json::parse(testing::read_file(file));
  ASSERT_NE(devices.dump().find("tokenSha256"), std::string::npos) << devices.dump();
  change_token_hashes(devices);
  testing::write_file(file, devices.dump());

  EXPECT_TRUE(stream->wait_end(10s));  // the device watcher rereads the file every second
  EXPECT_EQ(call("GET", "/api/security").status, 401);
}

}  // namespace
}  // namespace corvanel::e2e
