/*
 * Keeps a count of free permits and a queue of waiters in one shared State, both guarded by its
 * mutex. An acquire takes a permit at once when one is free and nobody queues; otherwise it parks
 * a Waiter and reads the outcome from its flags. A dropped Permit passes through give_back, which
 * wakes a waiter or raises the count.
 */
#include "base/async/semaphore.h"

#include "base/async/wait_list.h"

#include <mutex>

namespace corvanel::base {

std::string_view message(SemaphoreError error) {
  return error == SemaphoreError::cancelled ? "cancelled" : "semaphore closed";
}

struct Semaphore::State {
  explicit State(std::size_t permits) : available(permits) {}

  std::mutex mutex;
  std::size_t available;
  bool closed = false;
  detail::WaitList waiters{mutex};

  // Under `mutex`: a returned permit goes straight to the longest waiter.
  void give_back() {
    // With two waiters and a count of 0, a return wakes the first and the count stays 0.
    if (!waiters.wake_one()) ++available;
  }
};

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

asio::awaitable<std::expected<Semaphore::Permit, SemaphoreError>> Semaphore::acquire(const CancelSignal* cancel) const {
  // Own reference: the mutex and queue must outlive the suspension even if the handles are dropped
  // meanwhile.
  auto state = state_;
  detail::Waiter w;
  // Locals die in reverse order: the lock is released, then this registration ends, then the
  // waiter goes. The callback locks the same mutex, so ending it under the lock could deadlock.
  CancelSignal::Registration reg;
  if (cancel != nullptr) reg = detail::cancel_on(*cancel, state->mutex, w);
  std::unique_lock lock(state->mutex);
  if (state->closed) co_return std::unexpected(SemaphoreError::closed);
  if (w.cancelled) co_return std::unexpected(SemaphoreError::cancelled);
  if (state->waiters.empty() && state->available > 0) {
    --state->available;
    co_return Permit(state);
  }
  co_await detail::park(state->waiters, w, lock);
  if (w.woken) {  // handed a permit
    if (!w.cancelled) co_return Permit(state);
    // Cancelled after being woken: the permit moves on while park's lock is still held.
    state->give_back();
  }
  co_return std::unexpected(w.cancelled ? SemaphoreError::cancelled : SemaphoreError::closed);
}

asio::awaitable<std::expected<Semaphore::Permit, SemaphoreError>> Semaphore::acquire() const {
  auto permit = co_await acquire(static_cast<const CancelSignal*>(nullptr));
  // With no signal, only cancellation of the awaiting operation can end the wait this way.
  if (!permit && permit.error() == SemaphoreError::cancelled) detail::throw_operation_aborted();
  co_return permit;
}

asio::awaitable<std::expected<Semaphore::Permit, SemaphoreError>> Semaphore::acquire(CancelSignal cancel) const {
  auto permit = co_await acquire(&cancel);
  if (!permit && permit.error() == SemaphoreError::cancelled && !cancel.is_cancelled()) {
    detail::throw_operation_aborted();
  }
  co_return permit;
}

std::expected<Semaphore::Permit, SemaphoreError> Semaphore::acquire_blocking() const {
  auto state = state_;
  detail::Waiter w;
  std::unique_lock lock(state->mutex);
  if (state->closed) return std::unexpected(SemaphoreError::closed);
  if (state->waiters.empty() && state->available > 0) {
    --state->available;
    return Permit(state);
  }
  detail::park_blocking(state->waiters, w, lock);
  if (w.woken) return Permit(state);  // handed a permit
  return std::unexpected(SemaphoreError::closed);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->waiters.empty() || state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

void Semaphore::close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  // Leaves `woken` false, which acquirers read as closed; a waiter woken earlier still gets its
  // permit.
  state_->waiters.release_all();
}

Semaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  // Emptied by a move or an earlier release, so a permit is returned once.
  if (!state_) return;
  {
    // The inner scope unlocks before the reset, which may destroy the State and its mutex.
    std::lock_guard lock(state_->mutex);
    state_->give_back();
  }
  state_.reset();
}

}  // namespace corvanel::base
