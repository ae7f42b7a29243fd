#include "base/async/channel.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <string>

namespace corvanel::base {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::vector<int>> drain(Receiver<int> rx) {
  std::vector<int> got;
  while (auto item = co_await rx.receive()) got.push_back(*item);
  co_return got;
}

asio::awaitable<void> send_all(Sender<int> tx, std::vector<int> items) {
  for (int i : items) EXPECT_TRUE(co_await tx.send(i));
}

// Lets every task that is ready run first (on a runtime with one thread).
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(Channel, KeepsOrderAndMakesSendersWaitWhileFull) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(99).error(), ChannelError::full);
  auto sender = spawn_task(rt.executor(), send_all(tx, {3, 4}), "sender");
  EXPECT_FALSE(sender.finished());  // no room until something is received
  tx = {};
  auto got = rt.block_on(drain(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(sender.join_blocking_for(5s), std::optional<bool>(true));
}

TEST(Channel, ClosingFromEitherSide) {
  Runtime rt(2);
  {  // last sender gone: the receiver drains, then sees the end
    auto [tx, rx] = channel<int>(4);
    ASSERT_TRUE(tx.try_send(7));
    tx = {};
    EXPECT_EQ(rt.block_on(drain(rx)), std::vector<int>{7});
  }
  {  // last receiver gone: sends fail, also one that was waiting for room
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto waiting = rt.block_on([](Sender<int> t) -> asio::awaitable<TaskHandle> {
      co_return spawn_task(co_await asio::this_coro::executor, [](Sender<int> t2) -> asio::awaitable<void> {
        EXPECT_EQ((co_await t2.send(2)).error(), ChannelError::closed);
      }(t), "blocked sender");
    }(tx));
    EXPECT_FALSE(waiting.finished());
    rx = {};
    EXPECT_EQ(waiting.join_blocking_for(5s), std::optional<bool>(true));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3).error(), ChannelError::closed);
    EXPECT_EQ(rt.block_on(tx.send(3)).error(), ChannelError::closed);
  }
  {  // close() by the receiver: queued items still come out, new ones are refused
    auto [tx, rx] = channel<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    rx.close();
    EXPECT_EQ(tx.try_send(2).error(), ChannelError::closed);
    EXPECT_EQ(rt.block_on(drain(rx)), std::vector<int>{1});
  }
  {  // default handles act as closed
    Sender<int> tx;
    Receiver<int> rx;
    EXPECT_EQ(tx.try_send(1).error(), ChannelError::closed);
    EXPECT_EQ(rt.block_on(rx.receive()), std::nullopt);
  }
}

// Several producers and consumers: every item arrives exactly once, and each consumer sees
// each producer's items in the order they were sent.
TEST(Channel, ManyProducersAndConsumers) {
  Runtime rt(4);
  constexpr int producers = 4, per_producer = 2000, consumers = 3;
  auto [tx, rx] = channel<int>(8);
  std::vector<TaskHandle> tasks;
  for (int p = 0; p < producers; ++p) {
    std::vector<int> items(per_producer);
    std::iota(items.begin(), items.end(), p * per_producer);
    tasks.push_back(spawn_task(rt.executor(), send_all(tx, items), "producer"));
  }
  tx = {};
  std::vector<std::vector<int>> seen(consumers);
  for (int c = 0; c < consumers; ++c) {
    tasks.push_back(spawn_task(rt.executor(), [](Receiver<int> r, std::vector<int>& out) -> asio::awaitable<void> {
      out = co_await drain(r);
    }(rx, seen[c]), "consumer"));
  }
  rx = {};
  for (auto& t : tasks) ASSERT_EQ(t.join_blocking_for(30s), std::optional<bool>(true));
  std::vector<int> all;
  for (auto& s : seen) {
    std::vector<int> last(producers, -1);
    for (int v : s) {
      EXPECT_GT(v, last[v / per_producer]);
      last[v / per_producer] = v;
    }
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(producers * per_producer);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

TEST(Channel, SendersWaitingForRoomAreServedInOrder) {
  Runtime rt(1);
  auto order = rt.block_on([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    auto ex = co_await asio::this_coro::executor;
    for (int i = 1; i <= 4; ++i) {
      spawn(ex, send_all(tx, {i}), "sender");
      co_await yield();  // each sender is waiting before the next starts
    }
    EXPECT_EQ(tx.try_send(9).error(), ChannelError::full);  // no jumping the queue
    tx = {};
    co_return co_await drain(rx);
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, CancelledWaitsTakeAndSendNothing) {
  Runtime rt(2);
  ManualClock clock;
  auto [tx, rx] = channel<int>(1);
  // A receive that loses a race takes nothing.
  auto timed_out = spawn_task(rt.executor(), [](Receiver<int> r, const Clock& c) -> asio::awaitable<void> {
    auto got = co_await with_timeout(r.receive(), 1s, c);
    EXPECT_FALSE(got);
  }(rx, clock), "receiver");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_EQ(timed_out.join_blocking_for(5s), std::optional<bool>(true));
  ASSERT_TRUE(tx.try_send(5));
  // A send cancelled by its signal while waiting for room sends nothing, and the sender
  // queued behind it gets the room.
  CancelSignal stop;
  auto cancelled = spawn_task(rt.executor(), [](Sender<int> t, CancelSignal s) -> asio::awaitable<void> {
    EXPECT_EQ((co_await t.send(6, s)).error(), ChannelError::cancelled);
  }(tx, stop), "cancelled sender");
  auto behind = spawn_task(rt.executor(), send_all(tx, {7}), "next sender");
  EXPECT_FALSE(cancelled.finished());
  stop.cancel();
  EXPECT_EQ(cancelled.join_blocking_for(5s), std::optional<bool>(true));
  EXPECT_EQ(rt.block_on(rx.receive()), 5);
  EXPECT_EQ(behind.join_blocking_for(5s), std::optional<bool>(true));
  EXPECT_EQ(rt.block_on(rx.receive()), 7);
  // A receive with a signal that has fired gives `cancelled` even with items queued.
  ASSERT_TRUE(tx.try_send(8));
  EXPECT_EQ(rt.block_on(rx.receive(stop)).error(), ChannelError::cancelled);
  EXPECT_EQ(rt.block_on(rx.receive(CancelSignal())), 8);
}

// Receives racing time-outs against a busy producer: an item is either taken by the receive
// that won or left for the next one, never lost.
TEST(Channel, ReceivesLosingRacesLoseNoItems) {
  Runtime rt(4);
  constexpr int count = 3000;
  auto [tx, rx] = channel<int>(4);
  std::vector<int> items(count);
  std::iota(items.begin(), items.end(), 0);
  auto producer = spawn_task(rt.executor(), send_all(tx, items), "producer");
  tx = {};
  auto got = rt.block_on([](Receiver<int> r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto item = co_await with_timeout(r.receive(), 0s);
      if (!item) continue;
      if (!*item) break;
      out.push_back(**item);
    }
    co_return out;
  }(rx));
  EXPECT_EQ(got, items);
  EXPECT_EQ(producer.join_blocking_for(5s), std::optional<bool>(true));
}

TEST(Channel, AbortedReceiverLeavesTheQueue) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(4);
  auto doomed = spawn_task(rt.executor(), [](Receiver<int> r) -> asio::awaitable<void> {
    co_await r.receive();
    ADD_FAILURE() << "the aborted receive returned";
  }(rx), "doomed");
  EXPECT_EQ(doomed.join_blocking_for(10ms), std::nullopt);
  doomed.abort();
  EXPECT_EQ(doomed.join_blocking_for(5s), std::optional<bool>(false));
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(rt.block_on(rx.receive()), 1);
}

TEST(Channel, BlockingReceiverOnTheBlockingPool) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(8);
  std::vector<int> items(500);
  std::iota(items.begin(), items.end(), 1);
  auto producer = spawn_task(rt.executor(), send_all(tx, items), "producer");
  tx = {};
  auto sum = rt.block_on(run_blocking([rx = rx] {
    long total = 0;
    while (auto v = rx.receive_blocking()) total += *v;
    return total;
  }));
  EXPECT_EQ(sum, 500L * 501 / 2);
  EXPECT_EQ(producer.join_blocking_for(5s), std::optional<bool>(true));
}

TEST(UnboundedChannel, NeverWaitsAndDropsAfterTheReceiverIsGone) {
  Runtime rt(1);
  auto [tx, rx] = unbounded_channel<std::string>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(std::to_string(i)));
  auto first = rt.block_on(rx.receive());
  EXPECT_EQ(first, "0");
  rx = {};
  EXPECT_EQ(tx.send("late").error(), ChannelError::closed);
  EXPECT_TRUE(tx.is_closed());
}

// Tasks suspended in channel waits when the runtime goes away are destroyed with it; the
// channel and its other handles stay usable.
TEST(Channel, PendingWaitsOfADestroyedRuntimeAreReleased) {
  auto [tx, rx] = channel<std::shared_ptr<int>>(1);
  auto held = std::make_shared<int>(0);
  {
    Runtime rt(1);
    ASSERT_TRUE(tx.try_send(held));
    spawn(rt.executor(), [](Sender<std::shared_ptr<int>> t, std::shared_ptr<int> h) -> asio::awaitable<void> {
      co_await t.send(h);  // waits: full
    }(tx, held), "sender");
    auto [tx2, rx2] = channel<int>(1);
    spawn(rt.executor(), [](Receiver<int> r, std::shared_ptr<int>) -> asio::awaitable<void> {
      co_await r.receive();  // waits: empty
    }(rx2, held), "receiver");
    rt.block_on(yield());  // both tasks are suspended by now
  }
  EXPECT_EQ(held.use_count(), 2);  // ours and the queued copy
  tx = {};
  rx = {};
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace corvanel::base
