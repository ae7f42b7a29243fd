#include "base/async/broadcast.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace corvanel::base {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<int, BroadcastError>;

Result lagged(std::uint64_t n) { return std::unexpected(BroadcastError{BroadcastError::Kind::lagged, n}); }
const Result closed = std::unexpected(BroadcastError{BroadcastError::Kind::closed});

// Receives until `closed`, recording every result.
asio::awaitable<std::vector<Result>> record(BroadcastReceiver<int>& rx) {
  std::vector<Result> out;
  for (;;) {
    auto r = co_await rx.receive();
    out.push_back(r);
    if (r == closed) co_return out;
  }
}

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  Runtime rt(2);
  Broadcast<int> bus(8);
  EXPECT_EQ(bus.send(0), 0u);  // nobody listens: dropped
  auto early = bus.subscribe();
  EXPECT_EQ(bus.send(1), 1u);
  auto late = bus.subscribe();
  EXPECT_EQ(bus.send(2), 2u);
  bus.close();
  EXPECT_EQ(bus.send(3), 0u);  // closed: dropped
  EXPECT_EQ(rt.block_on(record(early)), (std::vector<Result>{1, 2, closed}));
  EXPECT_EQ(rt.block_on(record(late)), (std::vector<Result>{2, closed}));
  EXPECT_EQ(rt.block_on(bus.subscribe().receive()), closed);
}

TEST(Broadcast, LaggingReceiverIsToldWhatItMissedAndGoesOnFromTheOldest) {
  struct Case {
    std::size_t slots;
    int sent;
    std::vector<Result> expected;
  };
  const std::vector<Case> cases = {
      {4, 4, {0, 1, 2, 3, closed}},             // exactly N behind loses nothing
      {4, 5, {lagged(1), 1, 2, 3, 4, closed}},  // one more loses the oldest
      {4, 10, {lagged(6), 6, 7, 8, 9, closed}},
      {1, 3, {lagged(2), 2, closed}},
  };
  Runtime rt(1);
  for (const auto& c : cases) {
    Broadcast<int> bus(c.slots);
    auto rx = bus.subscribe();
    for (int i = 0; i < c.sent; ++i) bus.send(i);
    bus.close();
    EXPECT_EQ(rt.block_on(record(rx)), c.expected) << "slots " << c.slots << " sent " << c.sent;
  }
}

TEST(Broadcast, ClosesWhenTheLastSenderGoes) {
  Runtime rt(2);
  std::optional<Broadcast<int>> bus(std::in_place, 4);
  auto rx = bus->subscribe();
  auto copy = std::make_optional(*bus);
  bus.reset();
  copy->send(1);
  auto waiting = spawn_task(rt.executor(), [](BroadcastReceiver<int>& r) -> asio::awaitable<void> {
    EXPECT_EQ(co_await r.receive(), Result(1));
    EXPECT_EQ(co_await r.receive(), closed);  // waits until the last sender is gone
  }(rx), "receiver");
  EXPECT_FALSE(waiting.finished());
  copy.reset();
  EXPECT_EQ(waiting.join_blocking_for(5s), std::optional<bool>(true));
}

// A receive that loses a race or is cancelled takes nothing: the next receive gets the event.
TEST(Broadcast, CancelledReceiveTakesNothing) {
  Runtime rt(2);
  ManualClock clock;
  Broadcast<int> bus(4);
  auto rx = bus.subscribe();
  auto timed_out = spawn_task(rt.executor(), [](BroadcastReceiver<int>& r, const Clock& c) -> asio::awaitable<void> {
    EXPECT_FALSE(co_await with_timeout(r.receive(), 25s, c));
  }(rx, clock), "keep-alive");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(25s);
  EXPECT_EQ(timed_out.join_blocking_for(5s), std::optional<bool>(true));
  bus.send(7);
  CancelSignal stop;
  stop.cancel();
  EXPECT_EQ(rt.block_on(rx.receive(stop)), Result(std::unexpected(BroadcastError{BroadcastError::Kind::cancelled})));
  EXPECT_EQ(rt.block_on(rx.receive(CancelSignal())), Result(7));
}

// Receivers on several threads against a fast sender: each sees increasing events, and what
// it received plus what it was told it missed is everything sent.
TEST(Broadcast, ConcurrentReceiversAccountForEveryEvent) {
  Runtime rt(4);
  constexpr int events = 20000;
  constexpr int receivers = 6;
  Broadcast<int> bus(64);
  std::vector<BroadcastReceiver<int>> rxs;
  for (int i = 0; i < receivers; ++i) rxs.push_back(bus.subscribe());
  std::vector<TaskHandle> tasks;
  for (auto& rx : rxs) {
    tasks.push_back(spawn_task(rt.executor(), [](BroadcastReceiver<int>& r) -> asio::awaitable<void> {
      std::uint64_t seen = 0;
      int last = -1;
      for (;;) {
        auto ev = co_await r.receive();
        if (ev) {
          EXPECT_GT(*ev, last);
          last = *ev;
          ++seen;
        } else if (ev.error().kind == BroadcastError::Kind::lagged) {
          seen += ev.error().missed;
        } else {
          break;
        }
      }
      EXPECT_EQ(seen, static_cast<std::uint64_t>(events));
    }(rx), "receiver"));
  }
  std::thread sender([&] {
    for (int i = 0; i < events; ++i) bus.send(i);
    bus.close();
  });
  sender.join();
  for (auto& t : tasks) EXPECT_EQ(t.join_blocking_for(30s), std::optional<bool>(true));
}

// Events live once in the ring; a receiver is a handle and a position.
TEST(Broadcast, IdleReceiversAreSmall) {
  EXPECT_LE(sizeof(BroadcastReceiver<std::string>), 32u);
  Broadcast<std::shared_ptr<const std::string>> bus(512);
  std::vector<BroadcastReceiver<std::shared_ptr<const std::string>>> rxs;
  for (int i = 0; i < 100; ++i) rxs.push_back(bus.subscribe());
  auto event = std::make_shared<const std::string>(1000, 'x');
  bus.send(event);
  EXPECT_EQ(event.use_count(), 2);  // ours and the ring's, however many receivers
}

}  // namespace
}  // namespace corvanel::base
