/*
 * Broadcasts events from one bus to many receivers through a bounded queue in a shared block
 * guarded by one mutex. Each event has a sequence number, and each receiver keeps the number it
 * wants next, so reading never removes an event for the others. A receiver with nothing to read
 * leaves a wake signal in the block, then waits; publishing or closing takes those signals under
 * the lock and fires them after it. Receivers share ownership of the block, so they can outlive
 * the bus.
 */
#include "api/event_bus.h"

#include <utility>
#include <vector>

namespace corvanel::api {

struct EventBus::Shared {
  explicit Shared(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::deque<AppEvent> events;  // the newest `capacity` events
  std::uint64_t first_seq = 0;  // sequence number of events.front()
  bool closed = false;
  std::uint64_t next_receiver_id = 0;
  std::size_t receivers = 0;
  // Receivers waiting for the next event, woken (and removed) by publish and close.
  std::unordered_map<std::uint64_t, base::CancelSignal> waiting;

  std::uint64_t end_seq() const { return first_seq + events.size(); }

  // The caller holds the mutex. Emptying the map means a receiver must register again before each
  // wait.
  std::vector<base::CancelSignal> take_waiting() {
    std::vector<base::CancelSignal> woken;
    woken.reserve(waiting.size());
    for (auto& [id, signal] : waiting) woken.push_back(std::move(signal));
    waiting.clear();
    return woken;
  }
};

EventBus::EventBus(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

EventBus::~EventBus() {
  std::vector<base::CancelSignal> woken;
  {
    std::lock_guard guard(shared_->mutex);
    shared_->closed = true;
    woken = shared_->take_waiting();
  }
  // Signals fire after the lock is released, so a woken receiver does not find the mutex held by
  // this thread.
  for (const auto& signal : woken) signal.cancel();
}

void EventBus::publish(AppEvent event) const {
  std::vector<base::CancelSignal> woken;
  {
    std::lock_guard guard(shared_->mutex);
    // Without receivers nothing is stored and no number is used up.
    if (shared_->receivers == 0) return;
    shared_->events.push_back(std::move(event));
    if (shared_->events.size() > shared_->capacity) {
      shared_->events.pop_front();
      // With capacity 512, after 600 events from number 0, `first_seq` is 88 and `end_seq()` is
      // 600. A receiver still at 0 gets Lagged{88}, then event 88.
      ++shared_->first_seq;
    }
    woken = shared_->take_waiting();
  }
  for (const auto& signal : woken) signal.cancel();
}

std::size_t EventBus::receiver_count() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->receivers;
}

EventBus::Receiver EventBus::subscribe() const {
  std::lock_guard guard(shared_->mutex);
  ++shared_->receivers;
  // Starting at `end_seq()` hides the events already held from the new receiver.
  return Receiver(shared_, shared_->next_receiver_id++, shared_->end_seq());
}

EventBus::Receiver::Receiver(std::shared_ptr<Shared> shared, std::uint64_t id, std::uint64_t next_seq)
    : shared_(std::move(shared)), id_(id), next_seq_(next_seq) {}

EventBus::Receiver::Receiver(Receiver&& other) noexcept
    : shared_(std::move(other.shared_)), id_(other.id_), next_seq_(other.next_seq_) {}

EventBus::Receiver& EventBus::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    // `gone` takes over the old subscription, and its destructor unregisters that one under its
    // old id.
    Receiver gone(std::move(*this));
    shared_ = std::move(other.shared_);
    id_ = other.id_;
    next_seq_ = other.next_seq_;
  }
  return *this;
}

EventBus::Receiver::~Receiver() {
  // A moved-from receiver has no block and must not lower the count a second time.
  if (!shared_) return;
  std::lock_guard guard(shared_->mutex);
  --shared_->receivers;
  shared_->waiting.erase(id_);
  // Nobody listens any more: the held events are of no use to anyone.
  if (shared_->receivers == 0) {
    // This must come before the clear, because `end_seq()` counts the held events. The numbering
    // then goes on without a gap.
    shared_->first_seq = shared_->end_seq();
    shared_->events.clear();
  }
}

// The caller holds the mutex. Loss is reported first, then held events, and Closed only when
// nothing is left to read.
std::optional<Received> EventBus::Receiver::try_take() {
  auto& s = *shared_;
  if (next_seq_ < s.first_seq) {
    const std::uint64_t missed = s.first_seq - next_seq_;
    next_seq_ = s.first_seq;
    return Lagged{missed};
  }
  if (next_seq_ < s.end_seq()) return s.events[next_seq_++ - s.first_seq];
  if (s.closed) return Closed{};
  return std::nullopt;
}

boost::asio::awaitable<Received> EventBus::Receiver::next() {
  for (;;) {
    base::CancelSignal wake;
    {
      std::lock_guard guard(shared_->mutex);
      if (auto got = try_take()) co_return std::move(*got);
      // Checking and registering under one lock leaves no gap in which a publish could be missed.
      shared_->waiting.insert_or_assign(id_, wake);
    }
    co_await wake.wait();
  }
}

}  // namespace corvanel::api
