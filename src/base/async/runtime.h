#pragma once
// The one asynchronous runtime of a process: one io_context per thread, a thread per
// processor, plus a pool for blocking file and CPU-heavy work. New tasks (and the server's
// connections) go to the threads in turn; a task stays on its thread. Threads that shared
// one io_context spent much of their time contending for its queue (bench/http_load.sh). Tasks are coroutines started with
// `spawn` or `spawn_task`, which catch an exception escaping a task and log it as a crash,
// so one task's failure never takes the process down.
//
//   Runtime rt;                                         // host: one per process
//   spawn(rt.executor(), pump(rx), "event pump");       // fire and forget
//   auto h = spawn_task(rt.executor(), serve(stop), "api server");
//   stop.cancel(); rt.block_on(h.join_for(5s));         // or h.join_blocking_for(5s)
//   auto read = [path] { return read_file(path); };
//   auto bytes = co_await run_blocking(std::move(read));
//
// g++ 12 destroys twice a lambda with captures, or a braced aggregate (`Event{...}`), that
// is created as a temporary inside a co_await expression: make such values locals first, as
// above.
//
// Every task runs on a strand of its own: its coroutine and the children of its races
// (with_timeout, until_cancelled) never run in parallel with each other, which asio's
// cancellation requires. Tasks still run in parallel with other tasks.
#include "base/async/cancel.h"
#include "base/async/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvanel::base {

class ThreadSeat;

namespace asio = boost::asio;

class Runtime {
 public:
  // Which threads the constructor starts. Starting a thread is costly here (its stack, its
  // malloc arena and the address-space changes they make cost about a millisecond each on a
  // virtual machine), so a program that must be ready soon after it starts (the server's
  // banner) starts one I/O thread and one blocking thread, and the rest once it is ready
  // (start_remaining_threads). Until then every task goes to the first I/O thread, and
  // long file work (long_work_pool) waits for its threads.
  enum class Start { all_threads, first_threads };

  // `threads` 0 means one per processor this process may run on.
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 4, Start start = Start::all_threads);
  // Shuts down; must run on a thread that is not one of the runtime's own.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first thread's context, for timers, signals and acceptors; tasks spawned on it
  // still go to the threads in turn.
  asio::io_context& io();
  asio::any_io_executor executor() { return io().get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // File work whose length an outsider decides (long_work_pool_for below), as many threads as
  // the blocking pool.
  asio::thread_pool& long_work_pool() { return long_work_; }
  unsigned threads() const { return thread_count_; }

  // Runs `task` on the runtime and blocks the calling thread (which must not be one of the
  // runtime's own) until it finishes; its exception is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      run_to_end(std::move(task));
    } else {
      std::optional<T> result;
      run_to_end(keep_result(std::move(task), result));
      return std::move(*result);
    }
  }

  // Stops the workers and joins them, then the blocking pool: a blocking job that is
  // running is waited for (jobs not started are dropped), so a job must not wait for a task
  // that has stopped, as receive_blocking on a channel whose sender a task holds would.
  // Tasks still suspended are destroyed with the runtime; their handles then report them
  // ended. Idempotent. Called from a task, it only stops the workers; the destructor joins
  // them.
  void shutdown();

  // Starts the threads that Start::first_threads left for later; from then on new tasks go
  // to every I/O thread in turn. Does nothing after shutdown, or when they all run.
  void start_remaining_threads();

  // A new strand on the next running thread's context in turn.
  asio::any_io_executor next_strand();
  // A new strand on the context of the runtime's thread that calls, if it is one; else nullopt.
  std::optional<asio::any_io_executor> strand_on_this_thread();
  // A strand on the context after `avoid` when it is one of this runtime's (always the same
  // one: see the definition), else next_strand passing over `avoid` while another context runs.
  asio::any_io_executor next_strand_apart(const asio::io_context* avoid);

  // A new connection's thread (thread_seat.h): the first running thread that holds fewer
  // than kConnectionsPerThread seats, else the one that holds fewest.
  static constexpr unsigned kConnectionsPerThread = 16;
  ThreadSeat seat_connection();

 private:
  // block_on's one spawn, compiled once: each result type instantiates only keep_result, not
  // Asio's spawn and the future's machinery.
  void run_to_end(asio::awaitable<void> task);
  template <class T>
  static asio::awaitable<void> keep_result(asio::awaitable<T> task, std::optional<T>& result) {
    T value = co_await std::move(task);
    result.emplace(std::move(value));
  }

  void start_threads(unsigned io_threads, unsigned blocking_threads, unsigned long_work_threads);

  class Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  // Run by threads of our own (attached), so that they can be started after the pool exists.
  asio::thread_pool blocking_{0};
  asio::thread_pool long_work_{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex threads_mutex_;  // guards the thread lists and stopping_
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_workers_;
  std::vector<std::thread> long_workers_;
  bool stopping_ = false;
  unsigned thread_count_;
  unsigned blocking_count_;
  // Contexts whose threads run: tasks go only to these, in turn.
  std::atomic<unsigned> running_{0};
  std::atomic<unsigned> next_{0};
};

// The blocking pool of the runtime that runs the current task. Set by Runtime; tests that
// use a bare io_context get a process-wide fallback pool.
asio::thread_pool& blocking_pool_for(const asio::any_io_executor& ex);
// The pool for file work whose length a model or an upload decides: a tool's reading of an
// attached file, PDF text and pages, an import. It may run for as long as its call allows, so
// it never holds the threads that the routes' own file work needs.
asio::thread_pool& long_work_pool_for(const asio::any_io_executor& ex);

namespace detail {

// A call of `fn` that a pool thread makes: it keeps the result (or nothing, for void) for the
// awaiting task, and destroys `fn` and what it captures on the pool before the task resumes,
// so a caller that drops its own copy of a captured handle next (a temporary file's, a lock's)
// finds it the last one.
template <class F>
class PoolCall {
 public:
  using Result = std::invoke_result_t<F>;

  explicit PoolCall(F fn) : fn_(std::move(fn)) {}

  static void run(void* self) {
    auto& call = *static_cast<PoolCall*>(self);
    struct Release {
      std::optional<F>& fn;
      ~Release() { fn.reset(); }
    } release{call.fn_};
    if constexpr (std::is_void_v<Result>) {
      (*call.fn_)();
    } else {
      call.result_.emplace((*call.fn_)());
    }
  }
  Result take() {
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }

 private:
  std::optional<F> fn_;
  [[no_unique_address]] std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>> result_;
};

// Runs `job(context)` on `pool` (the blocking or the long-work pool of the current task's
// runtime) and resumes the awaiting task on its own executor once it has returned; an exception
// it throws is rethrown in the task. Compiled once: every run_blocking shares this spawn
// instead of instantiating Asio's spawn machinery for its own lambda.
asio::awaitable<void> run_call_on_pool(asio::thread_pool& pool, void (*job)(void*), void* context);
asio::awaitable<void> run_call_blocking(void (*job)(void*), void* context);
asio::awaitable<void> run_call_long_blocking(void (*job)(void*), void* context);

}  // namespace detail

namespace detail {

// Awaits `hop` running the call of `fn` on its pool, then hands out the call's result.
template <class F, class Hop>
asio::awaitable<std::invoke_result_t<F>> await_pool_call(F fn, Hop hop) {
  PoolCall<F> call(std::move(fn));
  auto work = hop(&PoolCall<F>::run, static_cast<void*>(&call));
  co_await std::move(work);
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    co_return;
  } else {
    co_return call.take();
  }
}

}  // namespace detail

// The awaitable that runs `fn` on `pool` and resumes the awaiting task on its own executor
// with the result (an exception thrown by `fn` is rethrown in the task).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_on_pool(asio::thread_pool& pool, F fn) {
  auto hop = [&pool](void (*job)(void*), void* context) { return detail::run_call_on_pool(pool, job, context); };
  return detail::await_pool_call(std::move(fn), hop);
}

// Runs `fn` on the blocking pool.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  return detail::await_pool_call(std::move(fn), &detail::run_call_blocking);
}

// The same on the long-work pool: for work that honours its call's cancellation while it
// runs, and whose length is not the server's to decide.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_long_blocking(F fn) {
  return detail::await_pool_call(std::move(fn), &detail::run_call_long_blocking);
}

// The executor under any strands that `ex` wraps (a task's own executor is a strand). Tasks,
// acceptors and timers that must not be serialised with the current task are made on it.
asio::any_io_executor unstranded(const asio::any_io_executor& ex);

// A new strand over the executor under `ex`; under a Runtime's executor, on the Runtime's
// next thread in turn (Runtime::next_strand). Over an io_context's own executor it is small
// enough to be held in an any_io_executor without an allocation, which matters on every
// completion of every operation that carries it.
asio::any_io_executor new_strand(const asio::any_io_executor& ex);

// A new strand on the thread that runs `ex` itself (under a Runtime's context, that context
// rather than the next in turn). Tasks that hand each other every item of a stream share a
// thread this way: between tasks of one thread a hand-off is a queued call, between threads it
// is the other thread's wake-up, which costs tens of microseconds and more once it sleeps.
asio::any_io_executor strand_beside(const asio::any_io_executor& ex);
// A new strand on the calling thread when it is one of the Runtime's threads that runs `ex`
// (the caller's tasks are then `ex`'s neighbours); otherwise new_strand(ex).
asio::any_io_executor strand_here(const asio::any_io_executor& ex);

// A new strand on another thread than the one that runs `ex` (always the thread after it) when
// the Runtime that runs `ex` has more than one running; otherwise new_strand(ex). A task spawned
// onto a strand of the spawner's own thread starts at once, ahead of the rest of the spawner's
// work: a task that begins with a long stretch of work goes here, so that the work of `ex`'s
// thread (a request's answer) does not wait for that stretch.
asio::any_io_executor strand_apart(const asio::any_io_executor& ex);

// Whether the executors under any strands of `a` and `b` are one: their work runs on one thread.
bool same_thread(const asio::any_io_executor& a, const asio::any_io_executor& b);

// The text of an exception a task ended with ("unknown exception" when it is not a std::exception).
std::string describe_exception(const std::exception_ptr& error);
// Whether a task ended with operation_aborted, as an aborted one does; that is no crash.
bool is_abort(const std::exception_ptr& error);

// run_blocking for a caller that answers a job which ended by an exception itself, in words of
// its own: the job's result, or the exception's description. An abort is rethrown.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_blocking_caught(F fn) {
  static_assert(!std::is_void_v<std::invoke_result_t<F>>, "a job with a result");
  std::exception_ptr failure;
  try {
    auto work = run_blocking(std::move(fn));
    co_return co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_abort(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(describe_exception(failure));
}

// Starts a detached task. An exception escaping it is caught here and logged with the
// task's name ("task crashed"); nothing else notices.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);
// The same on `strand` itself, a strand made with new_strand for this task alone, so that
// I/O objects made on it before (a connection's socket) share the task's strand.
void spawn_on_strand(const asio::any_io_executor& strand, asio::awaitable<void> task, std::string name);

// A spawned task that can be awaited with a limit and aborted, like a join handle. Copies
// share the task; dropping every handle leaves the task running.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Whether the task has ended (normally, by a crash, by abort, or destroyed unfinished
  // with its runtime). A default-constructed handle counts as ended normally.
  bool finished() const;
  // Waits until the task ends; true when it ended normally, false when it crashed, was
  // aborted or was destroyed with its runtime.
  asio::awaitable<bool> join() const;
  // Waits at most `limit` of `clock` time; nullopt when the task was still running then (it
  // keeps running).
  asio::awaitable<std::optional<bool>> join_for(Clock::duration limit, const Clock& clock = real_clock()) const;
  // Blocking form for hosts on a plain thread (real time).
  std::optional<bool> join_blocking_for(std::chrono::steady_clock::duration limit) const;
  // Asks the task to stop: terminal cancellation of the wait it is in (or its next one),
  // which ends with operation_aborted. An abort is not logged as a crash.
  void abort() const;

  struct State;

 private:
  friend TaskHandle spawn_task_on_strand(const asio::any_io_executor&, asio::awaitable<void>, std::string);
  std::shared_ptr<State> state_;
};

// Starts a task like `spawn` and returns its handle.
TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);
// The same on `strand` itself (a strand made for this task alone: new_strand, strand_beside).
TaskHandle spawn_task_on_strand(const asio::any_io_executor& strand, asio::awaitable<void> task, std::string name);

}  // namespace corvanel::base
