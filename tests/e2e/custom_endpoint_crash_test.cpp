// End-to-end: the real server killed while the learner's custom endpoint is saved again and
// again, endpoint A with key KA and endpoint B with key KB in turn; after each restart on the
// same folder the endpoint shown is the last acknowledged one or the one in flight, it still
// has its key, and the next turn goes to that endpoint with that endpoint's own key.
#include "e2e/chat_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <random>
#include <thread>

namespace corvanel::e2e {
namespace {

class CustomEndpointKill : public ServedChat {
 protected:
  FakeModelEndpoint other;  // endpoint B; the fixture's `model` is A
};

struct Pair {
  std::string base_url;
  std::string key;
};

TEST_F(CustomEndpointKill, AServerKilledDuringSavesRestartsWithAWholePair) {
  const Pair pairs[] = {{model.base_url(), "sk-endpoint-a-1111111111"}, {other.base_url(), "sk-endpoint-b-2222222222"}};
  auto pair_of = [&](int i) { return pairs[i % 2]; };
  auto save = [&](std::uint16_t port, int i) -> std::optional<HttpResponse> {
    const HttpRequest read{"GET", "/api/custom-provider", {{"Authorization", "Bearer " + token}}, ""};
    auto view = http_request(port, read, 5s);
    if (!view) return std::nullopt;
    std::string tag;
    for (const auto& [name, value] : view->headers)
      if (name == "etag" || name == "ETag") tag = value;
    const Pair pair = pair_of(i);
    const HttpRequest write{"POST",
                            "/api/custom-provider",
                            {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}, {"If-Match", tag}},
                            Json{{"baseUrl", pair.base_url}, {"authMode", "apiKey"}, {"key", pair.key}}.dump()};
    return http_request(port, write, 5s);
  };
  auto first = save(server->port(), 0);
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  int acknowledged = 0;
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round << ", acknowledged save " << acknowledged);
    std::atomic<int> done{acknowledged};
    std::atomic<bool> stop{false};
    std::string refused;
    std::thread saver([&, port = server->port()] {
      for (int i = done + 1; !stop; ++i) {
        auto saved = save(port, i);
        if (!saved) return;  // the server is gone
        if (saved->status != 200) {
          refused = saved->body;
          return;
        }
        done = i;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 150)(random)));
    server->child().signal(SIGKILL);
    (void)server->child().wait_exit(kExitLimit);
    stop = true;
    saver.join();
    ASSERT_EQ(refused, "");
    acknowledged = done;

    server.emplace(data, server_program, std::vector<std::string>{}, server_env);
    ASSERT_TRUE(server->ready()) << server->child().stderr_text();
    auto view = call("GET", "/api/custom-provider");
    ASSERT_EQ(view.status, 200) << view.body;
    const Json shown = Json::parse(view.body);
    const std::string url = shown["baseUrl"];
    ASSERT_TRUE(url == pair_of(acknowledged).base_url || url == pair_of(acknowledged + 1).base_url) << url;
    EXPECT_EQ(shown["keyPresent"], true) << "the acknowledged key of " << url << " is gone";

    // The next turn goes to the endpoint shown, with its own key.
    const std::size_t before_a = model.authorizations().size(), before_b = other.authorizations().size();
    model.push(reply({"from A"}));
    other.push(reply({"from B"}));
    auto sent = send_text("which endpoint?");
    ASSERT_EQ(sent.status, 200) << sent.body;
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    while (model.authorizations().size() == before_a && other.authorizations().size() == before_b &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    const bool to_a = model.authorizations().size() > before_a;
    const bool to_b = other.authorizations().size() > before_b;
    ASSERT_NE(to_a, to_b) << "the turn reached " << (to_a ? "both endpoints" : "neither endpoint");
    const Pair& reached = to_a ? pairs[0] : pairs[1];
    EXPECT_EQ(reached.base_url, url) << "the turn went to another endpoint than the one shown";
    EXPECT_EQ((to_a ? model : other).authorizations().back(), "Bearer " + reached.key)
        << "the turn to " << reached.base_url << " carried another key";
    auto stream = open_stream();  // the reply ends before the next round kills the server
    if (stream) (void)stream->wait_end(kStartLimit);
  }
}

}  // namespace
}  // namespace corvanel::e2e
