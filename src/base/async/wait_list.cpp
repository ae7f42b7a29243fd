#include "base/async/wait_list.h"

#include <boost/asio/associated_executor.hpp>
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

// Resumes a parked task with the list's mutex held again, so that nothing between the wake-up
// and the task's next look at its primitive runs unlocked. Doing this in the completion rather
// than in a coroutine of its own keeps a parked task one frame smaller.
template <class Handler>
struct ParkResume {
  Handler handler;
  Waiter* w;
  std::unique_lock<std::mutex>* lock;

  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }

  void operator()(const boost::system::error_code&) {
    lock->lock();
    w->parked_ = nullptr;
    std::move(handler)();
  }
};

asio::awaitable<void> park(WaitList& list, Waiter& w, std::unique_lock<std::mutex>& lock) {
  w.woken = false;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&list, &w, &lock](auto handler) {
        w.timer_.emplace(asio::get_associated_executor(handler), asio::steady_timer::time_point::max());
        std::mutex* mutex = lock.mutex();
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
        w.timer_->async_wait(asio::bind_cancellation_slot(
            asio::cancellation_slot(), ParkResume<decltype(handler)>{std::move(handler), &w, &lock}));
        lock.unlock();
      },
      asio::use_awaitable);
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
