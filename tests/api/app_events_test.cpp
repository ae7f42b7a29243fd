#include "app/event_bus.h"
#include "api/router.h"
#include "api/routes/app_events.h"

#include "base/async/runtime.h"
#include "net/server.h"
#include "support/stream_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvanel::api {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using testing::count_of;

// A client of GET /api/events with the test's launch token.
class StreamClient : public testing::StreamClient {
 public:
  explicit StreamClient(std::uint16_t port) : testing::StreamClient(port, "/api/events", std::string(64, 'a')) {}
};

// Waits (bounded) until the bus has `n` receivers, probing with "settings-changed" events.
bool wait_for_receivers(const app::EventBus& bus, std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (app::publish_event(bus, app::app_event::SettingsChanged{}) == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class AppEvents : public ::testing::Test {
 protected:
  void SetUp() override { state = new_app_state(core_config(dir.path()), std::string(64, 'a')); }
  void TearDown() override {
    if (server) server->shutdown_blocking(5s);
  }
  std::uint16_t serve(net::Handler handler) {
    auto started = net::start_server(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(handler));
    EXPECT_TRUE(started.has_value());
    server = std::move(*started);
    return server->local.port();
  }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  std::optional<net::RunningServer> server;
};

TEST_F(AppEvents, StreamsPublishedEventsToEverySubscriber) {
  const auto port = serve(build_router(state));
  StreamClient first(port);
  StreamClient second(port);
  ASSERT_TRUE(first.read_until_contains("\r\n\r\n"));
  EXPECT_TRUE(first.received().starts_with("HTTP/1.1 200"));
  EXPECT_NE(first.received().find("text/event-stream"), std::string::npos);
  ASSERT_TRUE(wait_for_receivers(state->services.events, 2));

  app::publish_event(state->services.events, app::app_event::ChatsChanged{});
  app::publish_event(state->services.events, app::app_event::CompactionChanged{"abc", true});
  app::publish_event(state->services.events, app::app_event::JobsChanged{});
  for (StreamClient* client : {&first, &second}) {
    ASSERT_TRUE(client->read_until_contains("event: jobs-changed\ndata: {}\n\n"));
    const std::string& got = client->received();
    const auto chats = got.find("event: chats-changed\ndata: {}\n\n");
    const auto compaction = got.find("event: compaction-changed\ndata: {\"chatId\":\"abc\",\"running\":true}\n\n");
    ASSERT_NE(chats, std::string::npos);
    ASSERT_NE(compaction, std::string::npos);
    EXPECT_LT(chats, compaction);
    EXPECT_EQ(got.find("id:"), std::string::npos);
  }
}

TEST_F(AppEvents, DisconnectedClientsLeaveTheBus) {
  const auto port = serve(build_router(state));
  {
    StreamClient client(port);
    ASSERT_TRUE(client.read_until_contains("\r\n\r\n"));
    ASSERT_TRUE(wait_for_receivers(state->services.events, 1));
    client.close();
  }
  // The stream notices at once, or at the latest when it next writes, that the client is gone.
  bool left = false;
  for (int i = 0; i < 100 && !left; ++i) {
    left = app::publish_event(state->services.events, app::app_event::ChatsChanged{}) == 0;
    if (!left) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(left);
}

// A FIN only says that the client has finished sending (some clients and proxies half-close
// after their request): the stream goes on.
TEST_F(AppEvents, AClientThatHalfClosesKeepsReceivingEvents) {
  const auto port = serve(build_router(state));
  StreamClient client(port);
  ASSERT_TRUE(client.read_until_contains("\r\n\r\n"));
  ASSERT_TRUE(wait_for_receivers(state->services.events, 1));
  client.finish_sending();
  // Time for the server to see the FIN before anything is published.
  std::this_thread::sleep_for(100ms);
  app::publish_event(state->services.events, app::app_event::ChatsChanged{});
  ASSERT_TRUE(client.read_until_contains("event: chats-changed\n"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app::publish_event(state->services.events, app::app_event::JobsChanged{}), 1u);
  EXPECT_TRUE(client.read_until_contains("event: jobs-changed\n"));
}

TEST_F(AppEvents, LaggingStreamEndsInsteadOfSkippingTheLostEvents) {
  net::Handler events = app_events_route(state);
  // 600 events arrive after the stream subscribed and before it writes anything.
  const auto port = serve([&](net::Request& request) -> asio::awaitable<net::Response> {
    net::Response response = co_await events(request);
    for (int i = 0; i < 600; ++i) app::publish_event(state->services.events, app::app_event::RecordChanged{std::to_string(i)});
    co_return response;
  });
  StreamClient client(port);
  // A page that missed an event (a "turn-settled") would show stale state for good: the
  // stream ends, and the client reconnects and reloads.
  ASSERT_TRUE(client.read_to_end());
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200"));
  EXPECT_EQ(count_of(client.received(), "event: "), 0u);
}

TEST_F(AppEvents, StuckReaderGetsAnUnbrokenPrefixThenItsStreamEnds) {
  const auto port = serve(build_router(state));
  StreamClient client(port);
  ASSERT_TRUE(client.read_until_contains("\r\n\r\n"));
  ASSERT_TRUE(wait_for_receivers(state->services.events, 1));
  // 32 MB of events while the client reads nothing: far more than the socket buffers and the
  // bus's 512 slots hold.
  const std::string padding(16 * 1024, 'p');
  auto publish = [&](int i) {
    app::publish_event(state->services.events, app::app_event::RecordChanged{std::to_string(i) + "-" + padding});
  };
  // The first event is read before the reader gets stuck: on a busy machine the writer may
  // otherwise not run until the bus has already lost events, and the prefix would be empty.
  publish(0);
  ASSERT_TRUE(client.read_until_contains("data: {\"chatId\":\"0-"));
  for (int i = 1; i < 2000; ++i) publish(i);
  ASSERT_TRUE(client.read_to_end());
  const std::string& got = client.received();
  const std::size_t delivered = count_of(got, "event: record-changed\n");
  EXPECT_GT(delivered, 0u);
  EXPECT_LT(delivered, 2000u);
  for (std::size_t i = 0; i < delivered; ++i) {
    ASSERT_NE(got.find("data: {\"chatId\":\"" + std::to_string(i) + "-"), std::string::npos) << i;
  }
}

TEST_F(AppEvents, IdleStreamSendsKeepAliveComments) {
  const auto port = serve(app_events_handler(state, 50ms));
  StreamClient client(port);
  EXPECT_TRUE(client.read_until([](const std::string& got) { return count_of(got, "\r\n:\n\n\r\n") >= 2; }));
}

}  // namespace
}  // namespace corvanel::api
