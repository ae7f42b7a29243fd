/*
 * Publishes numbered events on an in-process bus and reads them back through its receivers. A
 * receiver sees what is published after it subscribes; when it falls too far behind it loses the
 * oldest events and is told how many before it reads on. Once the bus is destroyed, a receiver
 * still gets what it holds and then Closed.
 */
#include "api/event_bus.h"

#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvanel::api {
namespace {

AppEvent numbered(int i) { return app_event::RecordChanged{std::to_string(i)}; }

// A Lagged or Closed result becomes a marker text, so a comparison fails readably; an event other
// than RecordChanged makes std::get throw.
std::string chat_of(const Received& got) {
  const auto* event = std::get_if<AppEvent>(&got);
  if (!event) return "<not an event>";
  return std::get<app_event::RecordChanged>(*event).chat_id;
}

class EventBusTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the receiver has a result, so publish first or close the bus, or
  // the test hangs.
  Received next(EventBus::Receiver& rx) { return runtime.block_on(rx.next()); }
  base::Runtime runtime{2};
};

TEST_F(EventBusTest, PublishWithoutReceiversIsDropped) {
  EventBus bus;
  bus.publish(numbered(1));
  auto rx = bus.subscribe();
  bus.publish(numbered(2));
  EXPECT_EQ(chat_of(next(rx)), "2");  // the event before the subscription is not seen
}

TEST_F(EventBusTest, EveryReceiverGetsEveryEventInOrder) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  EXPECT_EQ(bus.receiver_count(), 2u);
  for (int i = 0; i < 5; ++i) bus.publish(numbered(i));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(chat_of(next(a)), std::to_string(i));
    EXPECT_EQ(chat_of(next(b)), std::to_string(i));
  }
  {
    auto late = bus.subscribe();
    bus.publish(numbered(5));
    EXPECT_EQ(chat_of(next(late)), "5");
  }
  EXPECT_EQ(bus.receiver_count(), 2u);
}

TEST_F(EventBusTest, LaggingReceiverIsToldHowManyItLostThenGetsTheNewest) {
  EventBus bus;
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  // `fast` reads after each publish and keeps up. `slow` reads nothing meanwhile, so the newest
  // 512 stay for it and 600 - 512 = 88 are lost.
  for (int i = 0; i < 600; ++i) {
    bus.publish(numbered(i));
    EXPECT_EQ(chat_of(next(fast)), std::to_string(i));
  }
  EXPECT_EQ(std::get<Lagged>(next(slow)), Lagged{88});
  for (int i = 88; i < 600; ++i) ASSERT_EQ(chat_of(next(slow)), std::to_string(i));
  bus.publish(numbered(600));
  EXPECT_EQ(chat_of(next(slow)), "600");
}

TEST_F(EventBusTest, WaitingReceiversWakeForEventsFromOtherThreads) {
  auto bus = std::make_unique<EventBus>();
  std::vector<EventBus::Receiver> receivers;
  for (int r = 0; r < 4; ++r) receivers.push_back(bus->subscribe());
  std::vector<std::future<int>> counts;
  // The coroutines hold references into the vector, so it is filled before this loop and must not
  // grow afterwards.
  for (auto& rx : receivers) {
    counts.push_back(boost::asio::co_spawn(
        runtime.io(),
        [&rx]() -> boost::asio::awaitable<int> {
          int seen = 0;
          for (;;) {
            Received got = co_await rx.next();
            if (std::holds_alternative<Closed>(got)) co_return seen;
            EXPECT_TRUE(std::holds_alternative<AppEvent>(got));
            ++seen;
          }
        },
        boost::asio::use_future));
  }
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&bus] {
      for (int i = 0; i < 100; ++i) bus->publish(app_event::ChatsChanged{});
    });
  }
  // The publishers use the bus by reference, so they must end before it is destroyed.
  for (auto& p : publishers) p.join();
  // Closing the bus lets the receivers drain what they hold and then see Closed.
  bus.reset();
  // 3 threads x 100 events = 300, below the 512 a receiver can hold, so none may lag.
  for (auto& count : counts) EXPECT_EQ(count.get(), 300);
}

TEST_F(EventBusTest, ClosedAfterTheBusGoes) {
  auto bus = std::make_unique<EventBus>();
  auto rx = bus->subscribe();
  bus->publish(numbered(1));
  bus.reset();
  EXPECT_EQ(chat_of(next(rx)), "1");
  EXPECT_TRUE(std::holds_alternative<Closed>(next(rx)));
}

}  // namespace
}  // namespace corvanel::api
