#include "base/async/wait_list.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvanel::base::detail {

Waiter::~Waiter() {
  if (parked_ == nullptr) return;
  std::lock_guard lock(*parked_);
  if (list_ != nullptr) list_->remove(*this);
}

void Waiter::notify() {
  if (timer_) {
    timer_->cancel();
  } else if (cv_ != nullptr) {
    cv_->notify_all();
  }
}

void WaitList::push_back(Waiter& w) {
  w.list_ = this;
  w.prev_ = tail_;
  w.next_ = nullptr;
  (tail_ != nullptr ? tail_->next_ : head_) = &w;
  tail_ = &w;
}

void WaitList::remove(Waiter& w) {
  (w.prev_ != nullptr ? w.prev_->next_ : head_) = w.next_;
  (w.next_ != nullptr ? w.next_->prev_ : tail_) = w.prev_;
  w.prev_ = w.next_ = nullptr;
  w.list_ = nullptr;
}

void WaitList::wake(Waiter& w) {
  remove(w);
  w.woken = true;
  w.notify();
}

bool WaitList::wake_one() {
  if (head_ == nullptr) return false;
  wake(*head_);
  return true;
}

void WaitList::wake_all() {
  while (head_ != nullptr) wake(*head_);
}

void WaitList::release_all() {
  while (head_ != nullptr) {
    Waiter& w = *head_;
    remove(w);
    w.notify();
  }
}

void cancel_waiter(Waiter& w) {
  w.cancelled = true;
  if (w.list_ == nullptr) return;
  w.list_->remove(w);
  w.notify();
}

asio::awaitable<void> park(WaitList& list, Waiter& w, std::unique_lock<std::mutex>& lock) {
  auto executor = co_await asio::this_coro::executor;
  w.woken = false;
  w.timer_.emplace(executor, asio::steady_timer::time_point::max());
  std::mutex* mutex = lock.mutex();
  co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(boost::system::error_code)>(
      [&](auto handler) {
        // The timer runs without a cancellation slot: cancellation goes through the queue, so
        // that a waker and a canceller agree under the mutex on which of them came first.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&w, mutex](asio::cancellation_type) {
            std::lock_guard guard(*mutex);
            cancel_waiter(w);
          });
        }
        list.push_back(w);
        w.parked_ = mutex;
        w.timer_->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        lock.unlock();
      },
      asio::as_tuple(asio::use_awaitable));
  lock.lock();
  w.parked_ = nullptr;
}

void park_blocking(WaitList& list, Waiter& w, std::unique_lock<std::mutex>& lock) {
  std::condition_variable cv;
  w.woken = false;
  w.cv_ = &cv;
  list.push_back(w);
  cv.wait(lock, [&] { return !w.queued(); });
  w.cv_ = nullptr;
}

CancelSignal::Registration cancel_on(const CancelSignal& cancel, std::mutex& mutex, Waiter& w) {
  return cancel.on_cancel([&mutex, &w] {
    std::lock_guard guard(mutex);
    cancel_waiter(w);
  });
}

void throw_operation_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace corvanel::base::detail
