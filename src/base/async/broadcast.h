#pragma once
// Broadcast: a one-to-many event channel over a ring of N events.
//
//   Broadcast<AppEvent> bus(512);             // the sending side; copies share the channel
//   bus.send(event);                          // to every current receiver; with none it is dropped
//   auto rx = bus.subscribe();                // sees the events sent from now on
//   for (;;) {
//     auto ev = co_await rx.receive();
//     if (ev) { write(*ev); continue; }
//     if (ev.error().kind == BroadcastError::Kind::lagged) continue;  // ev.error().missed lost
//     break;                                                          // closed
//   }
//
// Each event is stored once, in the ring, and copied out to each receiver that takes it: use
// a type that is cheap to copy (a small value or a shared handle). A receiver costs a handle
// and a position, however large the ring. One that falls more than N events behind is told
// once how many it missed (`lagged`) and then continues with the oldest event still kept.
// Sending never waits and never fails. The channel closes when the last Broadcast handle is
// dropped or close() is called: each receiver still gets the events sent before, then
// `closed`.
//
// A receive ends with operation_aborted when the awaiting operation is cancelled, or with
// `cancelled` in the form that takes a CancelSignal; either way it takes nothing, so the
// next receive gets the same event.
#include "base/async/cancel.h"
#include "base/async/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvanel::base {

// Why a broadcast receive gave no event.
struct BroadcastError {
  enum class Kind { lagged, closed, cancelled };
  Kind kind;
  std::uint64_t missed = 0;  // lagged: how many events this receiver lost
  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t slots) : ring(std::max<std::size_t>(slots, 1)) {}

  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t sent = 0;  // events sent so far; the next one gets this number
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList waiters{mutex};

  // The members below run under `mutex`.
  std::uint64_t oldest_kept() const { return sent > ring.size() ? sent - ring.size() : 0; }

  void close() {
    closed = true;
    waiters.wake_all();
  }

  // The event at `next`, or why there is none yet (nullopt: wait).
  std::optional<std::expected<T, BroadcastError>> take(std::uint64_t& next, const Waiter& w) {
    if (w.cancelled) return std::unexpected(BroadcastError{BroadcastError::Kind::cancelled});
    if (next < sent) {
      if (next < oldest_kept()) {
        const std::uint64_t missed = oldest_kept() - next;
        next = oldest_kept();
        return std::unexpected(BroadcastError{BroadcastError::Kind::lagged, missed});
      }
      return std::expected<T, BroadcastError>(*ring[next++ % ring.size()]);
    }
    if (closed) return std::unexpected(BroadcastError{BroadcastError::Kind::closed});
    return std::nullopt;
  }
};

// One receive, whole in one coroutine: an idle subscriber waits here, and each nested
// coroutine would hold a frame of its own while it waits. `state` null: closed. Cancellation of
// the awaiting operation ends it with operation_aborted; `cancel` firing ends it with
// `cancelled`.
template <class T>
asio::awaitable<std::expected<T, BroadcastError>> broadcast_receive(std::shared_ptr<BroadcastState<T>> state,
                                                                    std::uint64_t& next,
                                                                    std::optional<CancelSignal> cancel) {
  if (!state) co_return std::unexpected(BroadcastError{BroadcastError::Kind::closed});
  Waiter w;
  CancelSignal::Registration reg;
  if (cancel) reg = cancel_on(*cancel, state->mutex, w);
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (auto taken = state->take(next, w)) {
      lock.unlock();
      if (!*taken && taken->error().kind == BroadcastError::Kind::cancelled && !(cancel && cancel->is_cancelled())) {
        throw_operation_aborted();
      }
      co_return std::move(*taken);
    }
    co_await park(state->waiters, w, lock);
  }
}

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending side. Copies share the channel; it closes when the last copy goes.
template <class T>
class Broadcast {
 public:
  // A channel that keeps the last `slots` events (at least 1) for its receivers.
  explicit Broadcast(std::size_t slots) : state_(std::make_shared<detail::BroadcastState<T>>(slots)) {}
  Broadcast(const Broadcast& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Broadcast(Broadcast&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Broadcast() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->close();
  }

  // Sends `event` to every current receiver and answers how many there are; with none, or
  // once closed, the event is dropped and the answer is 0.
  std::size_t send(T event) const {
    if (!state_) return 0;
    std::optional<T> overwritten;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->receivers == 0) return 0;
    auto& slot = state_->ring[state_->sent % state_->ring.size()];
    overwritten.swap(slot);
    slot.emplace(std::move(event));
    ++state_->sent;
    state_->waiters.wake_all();
    return state_->receivers;
  }

  // A receiver of the events sent from now on (closed at once when the channel is).
  BroadcastReceiver<T> subscribe() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->sent);
  }

  void close() const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->close();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One subscriber. Move-only; a default-constructed one is closed. It must outlive its
// pending receive.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    BroadcastReceiver dropped(std::move(*this));
    state_ = std::exchange(other.state_, nullptr);
    next_ = other.next_;
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next event: `lagged` (once per loss), `closed` after the last event.
  asio::awaitable<std::expected<T, BroadcastError>> receive() {
    return detail::broadcast_receive(state_, next_, std::nullopt);
  }

  // The same, also ended by `cancel` (`cancelled`).
  asio::awaitable<std::expected<T, BroadcastError>> receive(CancelSignal cancel) {
    return detail::broadcast_receive(state_, next_, std::optional<CancelSignal>(std::move(cancel)));
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace corvanel::base
