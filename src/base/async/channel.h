#pragma once
// Channels: first-in, first-out queues between tasks, bounded (with back-pressure) or
// unbounded.
//
//   auto [tx, rx] = channel<EngineEvent>(256);            // send waits while 256 are unread
//   if (!co_await tx.send(std::move(ev))) co_return;      // the receiving end is gone
//   while (auto ev = co_await rx.receive()) use(*ev);     // nullopt: closed and drained
//   auto [hosts, urls] = unbounded_channel<std::string>();
//   hosts.send(url);                                      // never waits
//   auto item = rx.receive_blocking();                    // from a job on the blocking pool
//
// Both ends are handles: copies share the channel, so there may be several producers and
// several consumers (each item goes to one receiver). The channel closes when the last
// sending handle or the last receiving handle is dropped, or when either side calls
// close(). After that every send fails with `closed` (its value is dropped) and senders
// waiting for room fail too; receivers still get the items queued before, then nullopt.
// When the last receiving handle goes, the queued items are dropped with it.
//
// Waits end with operation_aborted when the awaiting operation is cancelled (a lost race,
// an aborted task), or with `cancelled` in the forms that take a CancelSignal. A cancelled
// send sends nothing; a cancelled receive takes nothing. Senders waiting for room are served
// in the order they began to wait.
#include "base/async/cancel.h"
#include "base/async/channel_fwd.h"
#include "base/async/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace corvanel::base {

enum class ChannelError { closed, full, cancelled };
// "channel closed", "channel full", "cancelled".
std::string_view message(ChannelError error);

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t reserved = 0;  // room handed to woken senders that have not queued yet
  bool closed = false;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList send_waiters{mutex};
  WaitList recv_waiters{mutex};

  // The members below run under `mutex`.
  bool has_room() const { return items.size() + reserved < capacity; }

  void push(T&& value) {
    items.push_back(std::move(value));
    recv_waiters.wake_one();
  }

  // An item left the queue: its room goes to the longest-waiting sender.
  void room_freed() {
    if (send_waiters.wake_one()) ++reserved;
  }

  void close() {
    closed = true;
    send_waiters.release_all();
    recv_waiters.release_all();
  }

  std::expected<void, ChannelError> try_push(T&& value) {
    if (closed) return std::unexpected(ChannelError::closed);
    if (!send_waiters.empty() || !has_room()) return std::unexpected(ChannelError::full);
    push(std::move(value));
    return {};
  }

  asio::awaitable<std::expected<void, ChannelError>> send(T& value, const CancelSignal* cancel) {
    Waiter w;
    CancelSignal::Registration reg;
    if (cancel != nullptr) reg = cancel_on(*cancel, mutex, w);
    std::unique_lock lock(mutex);
    if (closed) co_return std::unexpected(ChannelError::closed);
    if (w.cancelled) co_return std::unexpected(ChannelError::cancelled);
    if (send_waiters.empty() && has_room()) {
      push(std::move(value));
      co_return std::expected<void, ChannelError>{};
    }
    co_await park(send_waiters, w, lock);
    if (w.woken) {
      --reserved;
      if (closed) co_return std::unexpected(ChannelError::closed);
      if (w.cancelled) {
        room_freed();
        co_return std::unexpected(ChannelError::cancelled);
      }
      push(std::move(value));
      co_return std::expected<void, ChannelError>{};
    }
    co_return std::unexpected(w.cancelled ? ChannelError::cancelled : ChannelError::closed);
  }

  // The front item, or why there is none yet (nullopt: wait).
  std::optional<std::expected<T, ChannelError>> take(Waiter& w) {
    if (w.cancelled) {
      // A wake-up this receiver will not use goes to the next one.
      if (w.woken && !items.empty()) recv_waiters.wake_one();
      return std::unexpected(ChannelError::cancelled);
    }
    if (!items.empty()) {
      T value = std::move(items.front());
      items.pop_front();
      room_freed();
      return std::expected<T, ChannelError>(std::move(value));
    }
    if (closed) return std::unexpected(ChannelError::closed);
    return std::nullopt;
  }

  asio::awaitable<std::expected<T, ChannelError>> receive(const CancelSignal* cancel) {
    Waiter w;
    CancelSignal::Registration reg;
    if (cancel != nullptr) reg = cancel_on(*cancel, mutex, w);
    std::unique_lock lock(mutex);
    for (;;) {
      if (auto taken = take(w)) co_return std::move(*taken);
      co_await park(recv_waiters, w, lock);
    }
  }

  std::optional<T> receive_blocking() {
    Waiter w;
    std::unique_lock lock(mutex);
    for (;;) {
      if (auto taken = take(w)) {
        if (!*taken) return std::nullopt;
        return std::move(**taken);
      }
      park_blocking(recv_waiters, w, lock);
    }
  }
};

// A counted handle on a channel; `IsSender` says which count it belongs to.
template <class T, bool IsSender>
class ChannelEnd {
 public:
  ChannelEnd() = default;
  ChannelEnd(const ChannelEnd& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++count();
  }
  ChannelEnd(ChannelEnd&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ChannelEnd& operator=(ChannelEnd other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelEnd() { release(); }

  // Closes the channel for both sides.
  void close() const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->close();
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 protected:
  explicit ChannelEnd(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { ++count(); }
  std::shared_ptr<ChannelState<T>> state_;

 private:
  std::size_t& count() const { return IsSender ? state_->senders : state_->receivers; }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mutex);
      if (--count() == 0) {
        state_->close();
        if (!IsSender) dropped.swap(state_->items);
      }
    }
    state_.reset();
  }
};

}  // namespace detail

// The sending end of a bounded channel. A default-constructed one acts as closed.
template <class T>
class Sender : public detail::ChannelEnd<T, true> {
 public:
  Sender() = default;

  // Queues `value`, waiting while the channel is full; `closed` when the channel has closed.
  asio::awaitable<std::expected<void, ChannelError>> send(T value) const {
    auto state = this->state_;
    if (!state) co_return std::unexpected(ChannelError::closed);
    auto sent = co_await state->send(value, nullptr);
    if (!sent && sent.error() == ChannelError::cancelled) detail::throw_operation_aborted();
    co_return sent;
  }

  // The same, also ended by `cancel` (`cancelled`).
  asio::awaitable<std::expected<void, ChannelError>> send(T value, CancelSignal cancel) const {
    auto state = this->state_;
    if (!state) co_return std::unexpected(ChannelError::closed);
    auto sent = co_await state->send(value, &cancel);
    if (!sent && sent.error() == ChannelError::cancelled && !cancel.is_cancelled()) detail::throw_operation_aborted();
    co_return sent;
  }

  // Queues `value` only if there is room now and nobody waits for room: else `full` or
  // `closed` (the value is dropped).
  std::expected<void, ChannelError> try_send(T value) const {
    if (!this->state_) return std::unexpected(ChannelError::closed);
    std::lock_guard lock(this->state_->mutex);
    return this->state_->try_push(std::move(value));
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : detail::ChannelEnd<T, true>(std::move(state)) {}
};

// The sending end of an unbounded channel. A default-constructed one acts as closed.
template <class T>
class UnboundedSender : public detail::ChannelEnd<T, true> {
 public:
  UnboundedSender() = default;

  // Queues `value` without waiting; `closed` when the channel has closed (the value is dropped).
  std::expected<void, ChannelError> send(T value) const {
    if (!this->state_) return std::unexpected(ChannelError::closed);
    std::lock_guard lock(this->state_->mutex);
    return this->state_->try_push(std::move(value));
  }

 private:
  friend std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel<T>();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state)
      : detail::ChannelEnd<T, true>(std::move(state)) {}
};

// The receiving end of either kind of channel. A default-constructed one acts as closed.
template <class T>
class Receiver : public detail::ChannelEnd<T, false> {
 public:
  Receiver() = default;

  // The next item, waiting for one; nullopt once the channel has closed and is drained.
  asio::awaitable<std::optional<T>> receive() const {
    auto state = this->state_;
    if (!state) co_return std::nullopt;
    auto item = co_await state->receive(nullptr);
    if (item) co_return std::move(*item);
    if (item.error() == ChannelError::cancelled) detail::throw_operation_aborted();
    co_return std::nullopt;
  }

  // The same, also ended by `cancel`: the item, `closed` (closed and drained) or `cancelled`.
  asio::awaitable<std::expected<T, ChannelError>> receive(CancelSignal cancel) const {
    auto state = this->state_;
    if (!state) co_return std::unexpected(ChannelError::closed);
    auto item = co_await state->receive(&cancel);
    if (!item && item.error() == ChannelError::cancelled && !cancel.is_cancelled()) detail::throw_operation_aborted();
    co_return item;
  }

  // Blocking form for a plain thread, such as a job on the blocking pool.
  std::optional<T> receive_blocking() const {
    if (!this->state_) return std::nullopt;
    return this->state_->receive_blocking();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : detail::ChannelEnd<T, false>(std::move(state)) {}
};

// A bounded channel with room for `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace corvanel::base
