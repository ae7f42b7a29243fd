#pragma once
// Internal to the async kit: the wait queue behind every primitive (cancel signal, channels,
// broadcast, semaphore, manual clock). A task that must wait links a Waiter into its
// primitive's WaitList and parks; whoever changes the primitive, under the primitive's mutex,
// unlinks the waiter and resumes it.
//
// A parked task is resumed through an asio timer that never expires and is cancelled to wake
// it. The suspended coroutine is therefore owned by its io_context like any asio operation:
// a wait that is never woken is destroyed with the io_context (its frame unwinds and the
// waiter unlinks itself) instead of leaking or outliving the context.
#include "base/async/cancel.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace corvanel::base::detail {

class WaitList;
template <class Handler>
struct ParkResume;

// One waiting task. Every field is guarded by the mutex of the list it waits in.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // A task destroyed while it waits (its io_context went away) leaves the queue here.
  ~Waiter();

  // A waker chose this waiter (handed it a permit, an item, or its time came).
  bool woken = false;
  // Its wait was cancelled, possibly after it had been woken and before it resumed.
  bool cancelled = false;

  bool queued() const { return list_ != nullptr; }

 private:
  friend class WaitList;
  friend asio::awaitable<void> park(WaitList&, Waiter&, std::unique_lock<std::mutex>&);
  template <class Handler>
  friend struct ParkResume;
  friend void park_blocking(WaitList&, Waiter&, std::unique_lock<std::mutex>&);
  friend void cancel_waiter(Waiter&);
  void notify();

  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  WaitList* list_ = nullptr;   // the list it is queued in
  std::mutex* parked_ = nullptr;  // set while a coroutine is parked on it
  std::optional<asio::steady_timer> timer_;
  std::condition_variable* cv_ = nullptr;
};

// First-in, first-out queue of waiters; the caller holds `mutex()` for every call.
class WaitList {
 public:
  explicit WaitList(std::mutex& mutex) : mutex_(mutex) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  std::mutex& mutex() const { return mutex_; }
  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }
  static Waiter* next(const Waiter& w) { return w.next_; }

  // Unlinks `w`, marks it woken and resumes it.
  void wake(Waiter& w);
  // Wakes the first waiter; false when none waits.
  bool wake_one();
  void wake_all();
  // Resumes every waiter without marking it woken (the primitive closed).
  void release_all();

 private:
  friend asio::awaitable<void> park(WaitList&, Waiter&, std::unique_lock<std::mutex>&);
  friend void park_blocking(WaitList&, Waiter&, std::unique_lock<std::mutex>&);
  friend class Waiter;
  friend void cancel_waiter(Waiter&);
  void push_back(Waiter& w);
  void remove(Waiter& w);

  std::mutex& mutex_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Marks `w` cancelled and, while it still waits, unlinks and resumes it. Caller holds the
// list's mutex.
void cancel_waiter(Waiter& w);

// Queues `w` at the back of `list` and suspends the task until the waiter is woken,
// released or cancelled. `lock` holds the list's mutex on entry and again on return; it is
// handed over to the queue (released) only once the task can be woken, so no wake-up is
// lost. Terminal cancellation of the awaiting operation cancels the wait; the caller reads
// the outcome from `w.woken` and `w.cancelled`. Should the co_await itself throw (the task
// was cancelled before), `w` was never queued and `lock` is still held.
asio::awaitable<void> park(WaitList& list, Waiter& w, std::unique_lock<std::mutex>& lock);

// The same for a plain thread, such as a job on the blocking pool.
void park_blocking(WaitList& list, Waiter& w, std::unique_lock<std::mutex>& lock);

// Makes `cancel` cancel the wait of `w`, which waits (or will wait) in a list guarded by
// `mutex`. Register before taking `mutex`: when the signal has already fired, the callback
// runs at once and sets `w.cancelled`, which the caller must check before parking. Destroy
// the registration before `w`, without holding `mutex`.
[[nodiscard]] CancelSignal::Registration cancel_on(const CancelSignal& cancel, std::mutex& mutex, Waiter& w);

// The error a cancelled asio operation reports.
[[noreturn]] void throw_operation_aborted();

}  // namespace corvanel::base::detail
