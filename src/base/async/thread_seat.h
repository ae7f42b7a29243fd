#pragma once
// An executor on which handlers never run in parallel, for a task that owns its I/O objects
// (a server connection). Under a Runtime's executor it is one runtime thread's own context:
// that one thread alone runs it, so the task needs no strand and pays for none on every
// completion. Elsewhere (an io_context that several threads may run) it is a new strand, as
// new_strand gives.
//
// Connections fill a thread before the next one is used (Runtime::kConnectionsPerThread):
// a thread that serves other connections is usually awake, and a request that reaches an awake
// thread costs its client no wake-up of a sleeping one. Under a load of many connections every
// thread takes its share. The seat counts its connection on its thread while it is held.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>

namespace corvanel::base {

class ThreadSeat {
 public:
  ThreadSeat() = default;
  // `count` (may be null) is the thread's count of seats, already raised for this one.
  ThreadSeat(boost::asio::any_io_executor executor, std::atomic<unsigned>* count)
      : executor_(std::move(executor)), count_(count) {}
  ThreadSeat(ThreadSeat&& other) noexcept : executor_(std::move(other.executor_)), count_(other.count_) {
    other.count_ = nullptr;
  }
  ThreadSeat& operator=(ThreadSeat&& other) noexcept {
    if (this != &other) {
      release();
      executor_ = std::move(other.executor_);
      count_ = other.count_;
      other.count_ = nullptr;
    }
    return *this;
  }
  ThreadSeat(const ThreadSeat&) = delete;
  ThreadSeat& operator=(const ThreadSeat&) = delete;
  ~ThreadSeat() { release(); }

  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  void release() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    count_ = nullptr;
  }

  boost::asio::any_io_executor executor_;
  std::atomic<unsigned>* count_ = nullptr;
};

// A seat for a new connection under `ex`'s runtime (see above).
ThreadSeat seat_connection(const boost::asio::any_io_executor& ex);

}  // namespace corvanel::base
