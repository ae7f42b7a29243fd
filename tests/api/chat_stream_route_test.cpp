#include "api/router.h"
#include "api/routes/chat_stream.h"
#include "app/sessions/records.h"
#include "app/turns/chat_stream.h"
#include "support/launch_token.h"

#include "base/async/runtime.h"
#include "net/router.h"
#include "net/server.h"
#include "support/stream_client.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvanel::api {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::count_of;

using corvanel::testing::kLaunch;

class ChatStreamRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    ASSERT_TRUE(state->services.chats->save_session(app::new_session_record("c1", "Chat", "2026-01-01T00:00:00Z")));
  }
  void TearDown() override {
    if (server) server->shutdown_blocking(5s);
  }
  std::uint16_t serve(net::Handler handler) {
    auto started = net::start_server(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(handler));
    EXPECT_TRUE(started.has_value());
    server = std::move(*started);
    return server->local.port();
  }
  testing::StreamClient open(std::string_view chat_id) {
    return testing::StreamClient(port, "/api/chats/" + std::string(chat_id) + "/stream", kLaunch);
  }
  // The events of a finished answer, one "name data" line each.
  static std::vector<std::string> events_of(const std::string& raw) {
    std::vector<std::string> out;
    for (auto at = raw.find("event: "); at != std::string::npos; at = raw.find("event: ", at + 1)) {
      const auto name_end = raw.find('\n', at);
      const auto data_end = raw.find('\n', name_end + 1);
      out.push_back(raw.substr(at + 7, name_end - at - 7) + " " + raw.substr(name_end + 7, data_end - name_end - 7));
    }
    return out;
  }

  // Waits until a stream's forwarder listens on the turn's live channel (a probe reaches it,
  // and the forwarder ignores it: it is numbered 0, so it counts as part of the replay).
  static void wait_for_forwarder(const app::turns::LiveTurn& turn) {
    auto probe = std::make_shared<const app::turns::ChatStreamEvent>(app::turns::ChatStreamEvent{"probe", Json::object(), 0});
    while (turn.channel.send({probe, {}}) == 0) std::this_thread::sleep_for(5ms);
  }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  std::optional<net::RunningServer> server;
  std::uint16_t port = 0;
};

TEST_F(ChatStreamRoute, SettledSessionTellsHowItsLastTurnEnded) {
  port = serve(build_router(state));
  {
    auto client = open("c1");
    ASSERT_TRUE(client.read_to_end());
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200"));
    EXPECT_NE(client.received().find("text/event-stream"), std::string::npos);
    EXPECT_NE(client.received().find("no-cache"), std::string::npos);
    EXPECT_EQ(events_of(client.received()), (std::vector<std::string>{"turn-settled {}", "done {}"}));
  }
  state->services.live_turns.record_turn_failure("c1", "the model refused \"x\"");
  auto client = open("c1");
  ASSERT_TRUE(client.read_to_end());
  EXPECT_EQ(events_of(client.received()),
            (std::vector<std::string>{R"(error {"errorText":"the model refused \"x\""})", "turn-settled {}", "done {}"}));
}

TEST_F(ChatStreamRoute, UnknownSessionIsAJsonErrorNotAStream) {
  port = serve(build_router(state));
  auto client = open("nope");
  ASSERT_TRUE(client.read_until_contains(R"({"error":"unknown session","code":"not_found"})"));
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 404"));
  EXPECT_EQ(client.received().find("text/event-stream"), std::string::npos);
}

TEST_F(ChatStreamRoute, RunningTurnReplaysThenForwardsLiveEventsOnceUntilDone) {
  port = serve(build_router(state));
  auto turn = *state->services.live_turns.begin_live_turn("c1");
  app::turns::publish_chat_event(*turn, "turn-start", Json::object());
  app::turns::apply_turn_event(*turn, {agents::turn::TextDeltaEvent{"Hel"}});  // pending, not flushed

  auto client = open("c1");
  ASSERT_TRUE(client.read_until_contains("event: turn-start\n"));
  // The unflushed text comes first, as a snapshot for this stream alone.
  EXPECT_LT(client.received().find("event: message-update\n"), client.received().find("event: turn-start\n"));

  wait_for_forwarder(*turn);
  app::turns::apply_turn_event(*turn, {agents::turn::TextDeltaEvent{"lo"}});
  app::turns::flush_message_update(*turn);
  app::turns::publish_chat_event(*turn, "done", Json::object());
  ASSERT_TRUE(client.read_to_end());
  EXPECT_EQ(events_of(client.received()),
            (std::vector<std::string>{
                R"(message-update {"message":{"role":"assistant","streaming":true,"content":[{"type":"text","text":"Hel"}]}})",
                "turn-start {}",
                R"(message-update {"message":{"role":"assistant","streaming":true,"content":[{"type":"text","text":"Hello"}]}})",
                "done {}"}));
}

TEST_F(ChatStreamRoute, TurnThatPublishedDoneEndsTheStreamFromTheReplay) {
  port = serve(build_router(state));
  auto turn = *state->services.live_turns.begin_live_turn("c1");
  app::turns::publish_chat_event(*turn, "turn-start", Json::object());
  app::turns::publish_chat_event(*turn, "done", Json::object());

  auto client = open("c1");  // the turn is still registered
  ASSERT_TRUE(client.read_to_end());
  EXPECT_EQ(events_of(client.received()), (std::vector<std::string>{"turn-start {}", "done {}"}));
}

TEST_F(ChatStreamRoute, ForwarderEndsWhenTheTurnsRecordGoes) {
  port = serve(build_router(state));
  auto turn = *state->services.live_turns.begin_live_turn("c1");
  auto client = open("c1");
  ASSERT_TRUE(client.read_until_contains("\r\n\r\n"));
  wait_for_forwarder(*turn);
  state->services.live_turns.end_live_turn("c1");
  turn.reset();  // the last handle: the channel closes without a "done"
  EXPECT_TRUE(client.read_to_end());
}

TEST_F(ChatStreamRoute, StreamLeavesTheLiveChannelOnceTheClientLeft) {
  port = serve(build_router(state));
  auto turn = *state->services.live_turns.begin_live_turn("c1");
  {
    auto client = open("c1");
    ASSERT_TRUE(client.read_until_contains("\r\n\r\n"));
    wait_for_forwarder(*turn);
    client.close();
  }
  // The stream notices at once, or at the latest when it next writes, that the client is gone.
  bool left = false;
  for (int i = 0; i < 200 && !left; ++i) {
    app::turns::publish_chat_event(*turn, "message", Json::object());
    left = turn->channel.send({}) == 0;
    if (!left) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(left);
}

// A client that half-closes after its request (as some clients and proxies do) has only
// finished sending: it gets the turn's events to its end.
TEST_F(ChatStreamRoute, AClientThatHalfClosesGetsTheTurnToItsEnd) {
  port = serve(build_router(state));
  auto turn = *state->services.live_turns.begin_live_turn("c1");
  auto client = open("c1");
  ASSERT_TRUE(client.read_until_contains("\r\n\r\n"));
  wait_for_forwarder(*turn);
  client.finish_sending();
  // Time for the server to see the FIN before each event.
  for (const char* name : {"turn-start", "message", "message"}) {
    std::this_thread::sleep_for(50ms);
    app::turns::publish_chat_event(*turn, name, Json::object());
  }
  app::turns::publish_chat_event(*turn, "done", Json::object());
  ASSERT_TRUE(client.read_to_end());
  EXPECT_EQ(events_of(client.received()),
            (std::vector<std::string>{"turn-start {}", "message {}", "message {}", "done {}"}));
}

TEST_F(ChatStreamRoute, StreamThatFellBehindTheLiveChannelEndsInsteadOfSkipping) {
  auto turn = *state->services.live_turns.begin_live_turn("c1");
  app::turns::publish_chat_event(*turn, "turn-start", Json::object());
  net::Handler stream = chat_stream_route(state);
  // More events than the channel keeps arrive after the stream subscribed and before it
  // writes anything.
  net::Router router;
  router.route("/api/chats/{id}/stream").get([&](net::Request& request) -> asio::awaitable<net::Response> {
    net::Response response = co_await stream(request);
    for (int i = 0; i < 1100; ++i) app::turns::publish_chat_event(*turn, "message", Json{{"n", i}});
    app::turns::publish_chat_event(*turn, "done", Json::object());
    co_return response;
  });
  port = serve(std::move(router).build());
  auto client = open("c1");
  ASSERT_TRUE(client.read_to_end());  // ended without "done": the client reconnects and replays
  EXPECT_EQ(events_of(client.received()), (std::vector<std::string>{"turn-start {}"}));
}

TEST_F(ChatStreamRoute, StreamThatFellFarBehindInBytesEnds) {
  port = serve(build_router(state));
  auto turn = *state->services.live_turns.begin_live_turn("c1");
  auto client = open("c1");
  ASSERT_TRUE(client.read_until_contains("\r\n\r\n"));
  wait_for_forwarder(*turn);
  // The client reads nothing while 20 MB of events are logged, far past what the socket
  // buffers hold.
  constexpr int kMessages = 80;
  for (int i = 0; i < kMessages; ++i) {
    app::turns::publish_chat_event(*turn, "message", Json{{"n", i}, {"text", std::string(256 * 1024, 'x')}});
  }
  app::turns::publish_chat_event(*turn, "done", Json::object());
  ASSERT_TRUE(client.read_to_end());
  EXPECT_LT(count_of(client.received(), "event: message\n"), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(count_of(client.received(), "event: done\n"), 0u);
}

TEST_F(ChatStreamRoute, UnreadStreamKeepsOnlyTheLatestMessageUpdate) {
  port = serve(build_router(state));
  auto turn = *state->services.live_turns.begin_live_turn("c1");
  auto client = open("c1");
  ASSERT_TRUE(client.read_until_contains("\r\n\r\n"));
  wait_for_forwarder(*turn);
  // 200 steps of 128 KB of streamed text each, 25 MB in all, while the client reads nothing.
  constexpr int kSteps = 200;
  const auto reply = store::session::StoredMessage(
      testing::session_with({testing::assistant("a1", {testing::text_block("x")}, "stop")}).messages.at(0));
  for (int i = 0; i < kSteps; ++i) {
    app::turns::apply_turn_event(*turn, {agents::turn::TextDeltaEvent{std::string(128 * 1024, 'a' + i % 26)}});
    app::turns::flush_message_update(*turn);
    app::turns::apply_turn_event(*turn, {agents::turn::MessageAppendedEvent{reply}});
  }
  app::turns::publish_chat_event(*turn, "done", Json::object());
  ASSERT_TRUE(client.read_to_end());
  const std::string& got = client.received();
  // Every logged event arrives, in order, but the updates that went stale while the client
  // was stuck are skipped rather than queued.
  EXPECT_EQ(count_of(got, "event: message\n"), static_cast<std::size_t>(kSteps));
  EXPECT_LT(count_of(got, "event: message-update\n"), static_cast<std::size_t>(kSteps / 2));
  EXPECT_TRUE(got.ends_with("event: done\ndata: {}\n\n\r\n0\r\n\r\n"));
}

TEST_F(ChatStreamRoute, IdleStreamSendsKeepAliveComments) {
  auto turn = *state->services.live_turns.begin_live_turn("c1");
  net::Router router;
  router.route("/api/chats/{id}/stream").get(chat_stream_handler(state, 50ms));
  port = serve(std::move(router).build());
  auto client = open("c1");
  EXPECT_TRUE(client.read_until([](const std::string& got) { return count_of(got, "\r\n:\n\n\r\n") >= 2; }));
}

}  // namespace
}  // namespace corvanel::api
