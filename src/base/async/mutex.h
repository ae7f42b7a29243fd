#pragma once
// An asynchronous mutex: one holder at a time, and the holder may keep it across waits.
// Waiters are served first come, first served.
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes
#include "base/async/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <utility>

namespace corvanel::base {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex; a cancelled wait throws operation_aborted without holding it.
  boost::asio::awaitable<Guard> lock();
  // Takes the mutex when it is free.
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList waiters_{mutex_};
};

}  // namespace corvanel::base
