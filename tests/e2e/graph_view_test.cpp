// End-to-end: the knowledge-map view over the real server, on a data folder whose graph files
// the test writes: the map with its chats' titles, a layout saved and read back, and the
// drawing settings stored and served again after a restart.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

namespace corvanel::e2e {
namespace {

using Json = nlohmann::ordered_json;
using testing::write_file;

class ServedGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    token = pair_device(data, "map viewer");
    ASSERT_FALSE(token.empty());  // pair_device has said why
    write_file(data / "graph" / "nodes.jsonl",
               R"({"id":"prop_a","name":"Entropy","statement":"Entropy never decreases.","provenance":[{"chatId":"c1","messageId":"m1"}]})"
               "\n"
               R"({"id":"prop_b","name":"Heat","statement":"Heat flows.","provenance":[{"chatId":"c1","messageId":"m1"}]})"
               "\n");
    write_file(data / "graph" / "chains.jsonl",
               R"({"id":"ch1","premises":["prop_a"],"conclusion":"prop_b","provenance":[]})"
               "\n");
    write_file(data / "chats" / "c1.json",
               R"({"id":"c1","title":"Thermo","messages":[{"role":"assistant","id":"m1","content":[{"type":"text","text":"Entropy and heat."}]}]})");
    start();
  }
  void start() {
    server.emplace(data);
    ASSERT_TRUE(server->ready()) << server->child().stderr_text();
  }
  void stop() {
    server->child().signal(SIGTERM);
    EXPECT_EQ(server->child().wait_exit(kExitLimit), 0) << server->child().stderr_text();
    server.reset();
  }
  HttpResponse call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    HttpRequest request{std::move(method), std::move(target), {{"Authorization", "Bearer " + token}}, body.value_or("")};
    if (body) request.headers.emplace_back("Content-Type", "application/json");
    auto response = http_request(server->port(), request, std::chrono::seconds(20));
    EXPECT_TRUE(response) << request.target;
    return response.value_or(HttpResponse{});
  }

  testing::TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  std::string token;
  std::optional<Server> server;
};

TEST_F(ServedGraph, TheMapItsLayoutAndItsSettingsOverTheServer) {
  auto map = call("GET", "/api/graph");
  ASSERT_EQ(map.status, 200) << map.body;
  EXPECT_EQ(map.header("Content-Type").value_or(""), "application/json");
  Json answer = Json::parse(map.body);
  ASSERT_EQ(answer["nodes"].size(), 3u) << map.body;  // two propositions and the entailment
  EXPECT_EQ(answer["nodes"][1]["depth"], 1);
  EXPECT_EQ(answer["sessions"], Json::parse(R"({"c1":"Thermo"})"));
  EXPECT_EQ(answer["logicalEdges"], Json::parse(R"([{"from":"prop_a","to":"prop_b"}])"));
  EXPECT_TRUE(answer["positions"].is_null());

  auto placed = call("PUT", "/api/graph/positions", R"({"prop_a":{"x":10,"y":-10},"nowhere":{"x":1,"y":1}})");
  ASSERT_EQ(placed.status, 200) << placed.body;
  EXPECT_EQ(placed.body, R"({"positions":{"ch1":{"x":31.0,"y":9.0},"prop_a":{"x":10.0,"y":-10.0}}})");
  EXPECT_EQ(Json::parse(call("GET", "/api/graph").body)["positions"], Json::parse(placed.body)["positions"]);

  EXPECT_EQ(call("GET", "/api/graph/render-settings").body, R"({"settings":null})");
  auto saved = call("PUT", "/api/graph/render-settings", R"({"units":"screen","nodeSize":4.4,"physics":{"gravity":3}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json settings = Json::parse(saved.body)["settings"];
  EXPECT_EQ(settings["nodeSize"], 4.0);
  EXPECT_EQ(settings["physics"]["gravity"], 1.0);

  stop();
  start();
  EXPECT_EQ(call("GET", "/api/graph/render-settings").body, saved.body);
  EXPECT_EQ(Json::parse(call("GET", "/api/graph").body)["positions"], Json::parse(placed.body)["positions"]);
  stop();
}

}  // namespace
}  // namespace corvanel::e2e
