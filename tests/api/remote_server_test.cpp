#include "api/remote/server.h"

#include "store/integration_files.h"
#include "support/temp_dir.h"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace corvanel::api::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ListenerSlotTest : public ::testing::Test {
 protected:
  std::filesystem::path record() const { return dir_ / "remote-listener.json"; }

  // A listener whose serve task runs `serve` under the real serve-task body.
  RunningListener start(asio::awaitable<std::optional<std::string>> serve) {
    RunningListener listener;
    listener.host = "0.0.0.0";
    listener.url = "http://192.168.1.20:41234";
    listener.bound = SocketAddress(boost::asio::ip::make_address("0.0.0.0"), 41234);
    listener.private_only = true;
    listener.task = base::spawn_task(rt_.executor(), run_remote_listener(std::move(serve), listener.failure), "serve");
    return listener;
  }

  // Serves until the stop signal fires, like a server that drains at once.
  static asio::awaitable<std::optional<std::string>> serve_until(base::CancelSignal stop) {
    co_await stop.wait();
    co_return std::nullopt;
  }

  static asio::awaitable<std::optional<std::string>> serve_ignoring_stop() {
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }

  testing::TempDir dir_;
  base::Runtime rt_{2};
};

TEST_F(ListenerSlotTest, IdleStatusComesFromTheRecordAndTheLastRequest) {
  ListenerSlot slot;
  EXPECT_EQ(remote_server_status_json(store::read_server_record(record()), slot).dump(),
            R"({"serving":false,"url":null,"tls":false,"port":8700,"host":"0.0.0.0","privateOnly":false,)"
            R"("autostart":false,"error":null})");

  ASSERT_TRUE(store::save_server_record(record(), store::ServerRecord{true, "10.0.0.5", 9000}));
  EXPECT_EQ(remote_server_status_json(store::read_server_record(record()), slot).dump(),
            R"({"serving":false,"url":null,"tls":false,"port":9000,"host":"10.0.0.5","privateOnly":false,)"
            R"("autostart":true,"error":null})");

  slot.last_requested = {{" [::1] ", 0}};
  slot.last_error = "could not listen on  [::1] :0: boom";
  EXPECT_EQ(remote_server_status_json(store::read_server_record(record()), slot).dump(),
            R"({"serving":false,"url":null,"tls":false,"port":0,"host":" [::1] ","privateOnly":false,)"
            R"("autostart":true,"error":"could not listen on  [::1] :0: boom"})");
}

TEST_F(ListenerSlotTest, ServingStatusDescribesTheRunningListener) {
  ListenerSlot slot;
  base::CancelSignal stop;
  slot.running = start(serve_until(stop));
  slot.running->stop_signal = stop;
  EXPECT_EQ(remote_server_status_json(store::read_server_record(record()), slot).dump(),
            R"({"serving":true,"url":"http://192.168.1.20:41234","tls":false,"port":41234,"host":"0.0.0.0",)"
            R"("privateOnly":true,"autostart":false,"error":null})");

  auto status = rt_.block_on(stop_listener_in_slot(slot, record()));
  EXPECT_TRUE(stop.is_cancelled());
  EXPECT_FALSE(slot.running);
  EXPECT_EQ(status["serving"], false);
  EXPECT_EQ(status["error"], nullptr);
}

// A serve task that dies on its own must not be reported as serving.
TEST_F(ListenerSlotTest, ADeadServeTaskIsDroppedWithItsError) {
  ListenerSlot slot;
  slot.running = start([]() -> asio::awaitable<std::optional<std::string>> { co_return "accept failed: too many open files"; }());
  auto stop = slot.running->stop_signal;
  ASSERT_TRUE(slot.running->task.join_blocking_for(30s));

  auto status = remote_server_status_json(store::read_server_record(record()), slot);
  EXPECT_EQ(status["serving"], false);
  EXPECT_EQ(status["url"], nullptr);
  EXPECT_EQ(status["error"], "the remote listener stopped with an error: accept failed: too many open files");
  EXPECT_FALSE(slot.running);
  EXPECT_TRUE(stop.is_cancelled());

  // A stop afterwards clears the error and logs nothing about a listener.
  auto stopped = rt_.block_on(stop_listener_in_slot(slot, record()));
  EXPECT_EQ(stopped["error"], nullptr);
}

TEST_F(ListenerSlotTest, ACrashedServeTaskIsDroppedToo) {
  ListenerSlot slot;
  slot.running = start([]() -> asio::awaitable<std::optional<std::string>> {
    throw std::runtime_error("bad");
    co_return std::nullopt;
  }());
  ASSERT_TRUE(slot.running->task.join_blocking_for(30s));
  auto status = remote_server_status_json(store::read_server_record(record()), slot);
  EXPECT_EQ(status["serving"], false);
  EXPECT_EQ(status["error"], "the remote listener stopped unexpectedly");
}

TEST_F(ListenerSlotTest, StopAbortsAServeTaskThatIgnoresTheSignal) {
  ListenerSlot slot;
  slot.running = start(serve_ignoring_stop());
  auto task = slot.running->task;
  slot.last_error = "earlier failure";
  auto status = rt_.block_on(stop_listener_in_slot(slot, record(), 20ms));
  EXPECT_EQ(task.join_blocking_for(30s), std::optional<bool>(false));
  EXPECT_FALSE(slot.running);
  EXPECT_EQ(status["serving"], false);
  EXPECT_EQ(status["error"], nullptr);
}

TEST(ListenerErrors, TextsAndReplies) {
  struct Case {
    ListenerError error;
    const char* message;
    unsigned status;
    const char* code;
  };
  std::vector<Case> cases{
      {ListenerError::tls_certificate("/c.pem", "no PEM certificate found"),
       "could not read the TLS certificate /c.pem: no PEM certificate found", 400, "tls_invalid"},
      {ListenerError::tls_private_key("/k.pem", "no items found"),
       "could not read the TLS private key /k.pem: no items found", 400, "tls_invalid"},
      {ListenerError::tls_pair("key mismatch"), "the TLS certificate and key do not form a usable pair: key mismatch",
       400, "tls_invalid"},
      {ListenerError::plain_http_refused("0.0.0.0 (interface 203.0.113.7)"),
       "refusing to serve plain HTTP on 0.0.0.0 (interface 203.0.113.7): it is not a private address. Plain HTTP is "
       "allowed only on private networks (LAN, Tailscale, localhost); give --tls-cert and --tls-key to serve HTTPS "
       "on a public address",
       400, "public_bind_requires_tls"},
      {ListenerError::unresolvable(" nowhere.invalid"), "could not resolve the host  nowhere.invalid", 400,
       "host_unresolvable"},
      {ListenerError::listen("127.0.0.1:8700", "Address already in use"),
       "could not listen on 127.0.0.1:8700: Address already in use", 409, "remote_bind_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, c.message);
    auto error = c.error.to_api_error();
    EXPECT_EQ(error.status_code(), c.status);
    Json expected = {{"error", c.message}, {"code", c.code}};
    EXPECT_EQ(error.body_text(), expected.dump());
  }
}

}  // namespace
}  // namespace corvanel::api::remote
