#pragma once
// The one asynchronous runtime of a process: an io_context run by one thread per processor,
// plus a pool for blocking file and CPU-heavy work. Tasks are coroutines started with
// `spawn`, which catches an exception escaping a task and logs it as a crash, so one task's
// failure never takes the process down.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::base {

namespace asio = boost::asio;

class Runtime {
 public:
  // `threads` 0 means one per logical processor.
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned threads() const { return thread_count_; }

  // Runs `task` on the runtime and blocks the calling thread (which must not be one of the
  // runtime's own) until it finishes; its exception is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Stops the workers (pending handlers are dropped) and joins them. Idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  asio::thread_pool blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  unsigned thread_count_;
};

// The blocking pool of the runtime that runs the current task. Set by Runtime; tests that
// use a bare io_context get a process-wide fallback pool.
asio::thread_pool& blocking_pool_for(const asio::any_io_executor& ex);

// Runs `fn` on the blocking pool and resumes the awaiting task on its own executor with the
// result (an exception thrown by `fn` is rethrown in the task).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  auto ex = co_await asio::this_coro::executor;
  using R = std::invoke_result_t<F>;
  // A named task, not a lambda temporary inside the co_await: g++ 12 destroys such a
  // temporary twice.
  auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(blocking_pool_for(ex).get_executor(), std::move(task), asio::use_awaitable);
}

// Starts a detached task. An exception escaping it is caught here and logged with the
// task's name ("task crashed"); nothing else notices.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

// A spawned task that can be awaited with a limit and aborted, like a join handle.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Whether the task has ended (normally, by a crash or by abort).
  bool finished() const;
  // Waits until the task ends; true when it ended normally, false when it crashed or was
  // aborted.
  asio::awaitable<bool> join() const;
  // Waits at most `limit`; nullopt when the task was still running then (it keeps running).
  asio::awaitable<std::optional<bool>> join_for(std::chrono::steady_clock::duration limit) const;
  // Blocking form for hosts on a plain thread.
  std::optional<bool> join_blocking_for(std::chrono::steady_clock::duration limit) const;
  // Asks the task to stop at its next suspension point (terminal cancellation).
  void abort() const;

  struct State;

 private:
  friend TaskHandle spawn_task(const asio::any_io_executor&, asio::awaitable<void>, std::string);
  std::shared_ptr<State> state_;
};

// Starts a task like `spawn` and returns its handle.
TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

}  // namespace corvanel::base
