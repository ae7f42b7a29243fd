#pragma once
// The event bus: a broadcast channel of AppEvent values with 512 slots. Publishing never
// waits and never fails: every current receiver gets the event, and with no receiver it is
// dropped. A receiver sees only events published after it subscribed; one that falls more
// than 512 events behind loses the oldest and is told how many it lost. The bus closes
// when the EventBus object goes; receivers then drain what they still hold and see Closed.
//
//   bus.publish(app_event::ChatsChanged{});
//   auto rx = bus.subscribe();
//   auto got = co_await rx.next();   // an AppEvent, Lagged{missed} or Closed
#include "api/events.h"
#include "base/async/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace corvanel::api {

inline constexpr std::size_t kEventBusCapacity = 512;

struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(Lagged, Lagged) = default;
};
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};
using Received = std::variant<AppEvent, Lagged, Closed>;

class EventBus {
  struct Shared;

 public:
  explicit EventBus(std::size_t capacity = kEventBusCapacity);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Sends to every current receiver; dropped when there is none.
  void publish(AppEvent event) const;
  std::size_t receiver_count() const;

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();

    // The next event, or Lagged once after events were lost, or Closed.
    boost::asio::awaitable<Received> next();

   private:
    friend class EventBus;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t id, std::uint64_t next_seq);
    std::optional<Received> try_take();

    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
    std::uint64_t next_seq_ = 0;
  };

  Receiver subscribe() const;

 private:
  std::shared_ptr<Shared> shared_;
};

inline void publish_event(const EventBus& bus, AppEvent event) { bus.publish(std::move(event)); }

}  // namespace corvanel::api
