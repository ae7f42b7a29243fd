/*
 * Publishes numbered events on a bus and checks which receivers get them, in what order, and what
 * a slow receiver loses.
 */
#include "app/event_bus.h"

#include "base/async/runtime.h"

#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

AppEvent numbered(int i) { return app_event::RecordChanged{std::to_string(i)}; }

class EventBusTest : public ::testing::Test {
 protected:
  // The chat id of the next event, or "lagged N" / "closed".
  std::string next(EventReceiver& rx) {
    auto got = runtime.block_on(rx.receive());
    if (got) return std::get<app_event::RecordChanged>(*got).chat_id;
    if (got.error().kind == base::BroadcastError::Kind::lagged) return "lagged " + std::to_string(got.error().missed);
    return "closed";
  }
  base::Runtime runtime{2};
  EventBus bus{kEventBusCapacity};
};

TEST_F(EventBusTest, PublishReachesEveryCurrentReceiverAndNoLaterOne) {
  EXPECT_EQ(publish_event(bus, numbered(0)), 0u);  // nobody listens: dropped
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(publish_event(bus, numbered(i)), 2u);
  // Subscribed after three events, so the first it sees is 4; nothing is replayed.
  auto late = bus.subscribe();
  publish_event(bus, numbered(4));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(next(a), std::to_string(i));
    EXPECT_EQ(next(b), std::to_string(i));
  }
  EXPECT_EQ(next(late), "4");
}

TEST_F(EventBusTest, ReceiverMoreThan512BehindLearnsHowManyItLost) {
  auto slow = bus.subscribe();
  for (int i = 0; i < 600; ++i) publish_event(bus, numbered(i));
  // Of 600 events the newest 512 are kept, so 0 to 87 are lost. The loss is reported once, in
  // place of an event; reading then resumes at 88, the oldest still held, and later events arrive
  // as usual.
  EXPECT_EQ(next(slow), "lagged 88");
  for (int i = 88; i < 600; ++i) ASSERT_EQ(next(slow), std::to_string(i));
  publish_event(bus, numbered(600));
  EXPECT_EQ(next(slow), "600");
}

}  // namespace
}  // namespace corvanel::app
