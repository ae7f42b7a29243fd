#include "base/async/cancel.h"

#include "base/async/wait_list.h"
#include "base/log.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace corvanel::base {

struct CancelSignal::State {
  std::mutex mutex;
  // Written under `mutex`; read without it by `is_cancelled`, which every server connection
  // asks on every request: one mutex over all of them made the threads queue for it.
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback being run by `fire`, so that removing it can wait for it to return.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;
  detail::WaitList waiters{mutex};
  // Keeps this child's callback in its parent registered as long as the child lives.
  Registration parent_link;

  void fire() {
    std::unique_lock lock(mutex);
    if (cancelled.load(std::memory_order_relaxed)) return;
    cancelled.store(true, std::memory_order_release);
    waiters.wake_all();
    running_thread = std::this_thread::get_id();
    // One callback at a time, without the lock: a callback may cancel other signals or
    // remove registrations, and a registration removed meanwhile is never called.
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      lock.unlock();
      run(node.mapped());
      node = {};
      lock.lock();
      running_id = 0;
      callback_done.notify_all();
    }
  }

  static void run(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::error("corvanel::task", "cancel callback failed error={}", e.what());
    } catch (...) {
      log::error("corvanel::task", "cancel callback failed error=unknown exception");
    }
  }

  void remove_callback(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto node = callbacks.extract(id);
    if (node) {
      lock.unlock();  // the callback's captures are destroyed without the lock
      return;
    }
    // Removed from inside the callback itself: nothing to wait for.
    if (running_thread == std::this_thread::get_id()) return;
    callback_done.wait(lock, [&] { return running_id != id; });
  }
};

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::cancel() const { state_->fire(); }

bool CancelSignal::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancelSignal CancelSignal::child() const {
  CancelSignal kid;
  std::weak_ptr<State> weak_kid = kid.state_;
  kid.state_->parent_link = on_cancel([weak_kid] {
    if (auto state = weak_kid.lock()) state->fire();
  });
  return kid;
}

asio::awaitable<void> CancelSignal::wait() const {
  auto state = state_;
  detail::Waiter waiter;
  std::unique_lock lock(state->mutex);
  if (state->cancelled) co_return;
  co_await detail::park(state->waiters, waiter, lock);
  if (!waiter.woken) detail::throw_operation_aborted();
}

CancelSignal::Registration CancelSignal::on_cancel(std::function<void()> fn) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) {
    lock.unlock();
    State::run(fn);
    return {};
  }
  Registration reg;
  reg.state_ = state_;
  reg.id_ = state_->next_id++;
  state_->callbacks.emplace(reg.id_, std::move(fn));
  return reg;
}

CancelSignal::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelSignal::Registration& CancelSignal::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelSignal::Registration::~Registration() { reset(); }

void CancelSignal::Registration::reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->remove_callback(id_);
  state_.reset();
  id_ = 0;
}

}  // namespace corvanel::base
