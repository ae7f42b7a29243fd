#include "base/async/runtime.h"
#include "base/async/thread_seat.h"

#include "base/async/timeout.h"
#include "base/log.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#ifdef __linux__
#include <sched.h>
#endif

namespace corvanel::base {

namespace {

// The processors this process may run on (a taskset or a container's cpuset may allow fewer
// than the machine has), else every logical processor.
unsigned usable_processors() {
#ifdef __linux__
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// The runtime of each runtime context.
std::mutex runtimes_mutex;
std::map<asio::execution_context*, Runtime*> runtimes;

asio::thread_pool& fallback_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

asio::thread_pool& fallback_long_work_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

void log_crash(const std::string& name, std::exception_ptr error) {
  log::error("corvanel::task", "task crashed task={} error={}", name, describe_exception(error));
}

// Runs one runtime thread's context. Out of work, the thread polls for a short while before it
// sleeps in epoll_wait: a busy client's next request often comes within microseconds, and a
// request that finds its thread asleep costs the client's thread a wake-up of ours (and ours a
// sleep), which together cost more than the polls. An idle thread sleeps after one such while.
void run_context(asio::io_context& io) {
  using clock = std::chrono::steady_clock;
  constexpr auto kPollBeforeSleep = std::chrono::microseconds(30);
  while (!io.stopped()) {
    bool worked = false;
    for (const auto until = clock::now() + kPollBeforeSleep; !worked && clock::now() < until && !io.stopped();) {
      worked = io.poll() != 0;
    }
    if (!worked) io.run_one();
  }
}

}  // namespace

// Its pending work can be destroyed while every context of the runtime still stands: work
// pending on one context may hold a strand of another, whose service must outlive it (and a
// connection on one context may hold a seat counted on another).
class Runtime::Context : public asio::io_context {
 public:
  Context() : asio::io_context(1) {}
  void destroy_pending_work() { shutdown(); }
  std::atomic<unsigned> seats{0};
};

Runtime::Runtime(unsigned threads, unsigned blocking_threads, Start start)
    : thread_count_(threads != 0 ? threads : usable_processors()),
      blocking_count_(blocking_threads == 0 ? 1 : blocking_threads) {
  contexts_.reserve(thread_count_);
  for (unsigned i = 0; i < thread_count_; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    work_.emplace_back(contexts_.back()->get_executor());
  }
  {
    std::lock_guard lock(runtimes_mutex);
    for (auto& io : contexts_) runtimes[io.get()] = this;
  }
  workers_.reserve(thread_count_);
  blocking_workers_.reserve(blocking_count_);
  long_workers_.reserve(blocking_count_);
  if (start == Start::all_threads) start_threads(thread_count_, blocking_count_, blocking_count_);
  else start_threads(1, 1, 0);  // no start-up work is long work
}

Runtime::~Runtime() {
  shutdown();
  for (auto& io : contexts_) io->destroy_pending_work();
  std::lock_guard lock(runtimes_mutex);
  for (auto& io : contexts_) runtimes.erase(io.get());
}

void Runtime::start_threads(unsigned io_threads, unsigned blocking_threads, unsigned long_work_threads) {
  std::lock_guard lock(threads_mutex_);
  if (stopping_) return;
  while (workers_.size() < io_threads) {
    auto* io = contexts_[workers_.size()].get();
    workers_.emplace_back([io] { run_context(*io); });
    // Published once its thread runs, so that no task waits on a context nobody runs.
    running_.store(static_cast<unsigned>(workers_.size()), std::memory_order_release);
  }
  while (blocking_workers_.size() < blocking_threads) {
    blocking_workers_.emplace_back([this] { blocking_.attach(); });
  }
  while (long_workers_.size() < long_work_threads) {
    long_workers_.emplace_back([this] { long_work_.attach(); });
  }
}

void Runtime::start_remaining_threads() { start_threads(thread_count_, blocking_count_, blocking_count_); }

asio::io_context& Runtime::io() { return *contexts_.front(); }

std::optional<asio::any_io_executor> Runtime::strand_on_this_thread() {
  for (auto& io : contexts_) {
    if (io->get_executor().running_in_this_thread()) return asio::make_strand(io->get_executor());
  }
  return std::nullopt;
}

void Runtime::run_to_end(asio::awaitable<void> task) {
  asio::co_spawn(next_strand(), std::move(task), asio::use_future).get();
}

asio::any_io_executor Runtime::next_strand() {
  const unsigned running = std::max(1u, running_.load(std::memory_order_acquire));
  auto& io = *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % running];
  return asio::make_strand(io.get_executor());
}

asio::any_io_executor Runtime::next_strand_apart(const asio::io_context* avoid) {
  const unsigned running = std::max(1u, running_.load(std::memory_order_acquire));
  // The thread after the avoided one, always the same: what a connection starts there one
  // after the other (a chat's turns) finds the memory the one before freed still at hand in
  // that thread's heap, where a thread in turn would take fresh pages each time.
  for (unsigned i = 0; running > 1 && i < running; ++i) {
    if (contexts_[i].get() == avoid) return asio::make_strand(contexts_[(i + 1) % running]->get_executor());
  }
  unsigned turn = next_.fetch_add(1, std::memory_order_relaxed) % running;
  if (running > 1 && contexts_[turn].get() == avoid) turn = (turn + 1) % running;
  return asio::make_strand(contexts_[turn]->get_executor());
}

ThreadSeat Runtime::seat_connection() {
  const unsigned running = std::max(1u, running_.load(std::memory_order_acquire));
  Context* chosen = contexts_.front().get();
  unsigned fewest = chosen->seats.load(std::memory_order_relaxed);
  // Stops at the first thread with room; past that it keeps the one that holds fewest.
  for (unsigned i = 0; i < running && fewest >= kConnectionsPerThread; ++i) {
    const unsigned seats = contexts_[i]->seats.load(std::memory_order_relaxed);
    if (seats < fewest) {
      chosen = contexts_[i].get();
      fewest = seats;
    }
  }
  chosen->seats.fetch_add(1, std::memory_order_relaxed);
  return ThreadSeat(chosen->get_executor(), &chosen->seats);
}

void Runtime::shutdown() {
  std::vector<std::thread> workers;
  std::vector<std::thread> blocking;
  std::vector<std::thread> long_work;
  {
    std::lock_guard lock(threads_mutex_);
    stopping_ = true;
    work_.clear();
    for (auto& io : contexts_) io->stop();
    const auto self = std::this_thread::get_id();
    if (std::any_of(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == self; })) {
      return;
    }
    workers.swap(workers_);
    blocking.swap(blocking_workers_);
    long_work.swap(long_workers_);
  }
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  long_work_.stop();
  for (auto& t : blocking) {
    if (t.joinable()) t.join();
  }
  for (auto& t : long_work) {
    if (t.joinable()) t.join();
  }
}

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::thread_pool& blocking_pool_for(const asio::any_io_executor& ex) {
  std::lock_guard lock(runtimes_mutex);
  auto it = runtimes.find(&asio::query(ex, asio::execution::context));
  return it != runtimes.end() ? it->second->blocking_pool() : fallback_pool();
}

asio::thread_pool& long_work_pool_for(const asio::any_io_executor& ex) {
  std::lock_guard lock(runtimes_mutex);
  auto it = runtimes.find(&asio::query(ex, asio::execution::context));
  return it != runtimes.end() ? it->second->long_work_pool() : fallback_long_work_pool();
}

namespace detail {

asio::awaitable<void> run_call_on_pool(asio::thread_pool& pool, void (*job)(void*), void* context) {
  auto call = [job, context]() -> asio::awaitable<void> {
    job(context);
    co_return;
  };
  // A blocking job cannot be interrupted, so the caller's cancellation is not forwarded: with
  // it, a caller cancelled while the job ran made the job's own hop back off the pool throw on
  // a pool thread, outside every handler, and end the process. The caller still resumes once
  // the job is done.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto work = asio::co_spawn(pool.get_executor(), std::move(call), std::move(token));
  co_await std::move(work);
}

asio::awaitable<void> run_call_blocking(void (*job)(void*), void* context) {
  auto ex = co_await asio::this_coro::executor;
  auto work = run_call_on_pool(blocking_pool_for(ex), job, context);
  co_await std::move(work);
}

asio::awaitable<void> run_call_long_blocking(void (*job)(void*), void* context) {
  auto ex = co_await asio::this_coro::executor;
  auto work = run_call_on_pool(long_work_pool_for(ex), job, context);
  co_await std::move(work);
}

}  // namespace detail

asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return unstranded(strand->get_inner_executor());
  }
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

namespace {

// The Runtime that owns `io`, if any.
Runtime* runtime_of(asio::io_context& io) {
  std::lock_guard lock(runtimes_mutex);
  auto it = runtimes.find(&io);
  return it != runtimes.end() ? it->second : nullptr;
}

}  // namespace

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  auto inner = unstranded(ex);
  const auto* io = inner.target<asio::io_context::executor_type>();
  if (!io) return asio::make_strand(inner);
  Runtime* runtime = runtime_of(io->context());
  return runtime ? runtime->next_strand() : asio::make_strand(*io);
}

asio::any_io_executor strand_beside(const asio::any_io_executor& ex) {
  auto inner = unstranded(ex);
  const auto* io = inner.target<asio::io_context::executor_type>();
  if (!io) return asio::make_strand(inner);
  return asio::make_strand(*io);
}

asio::any_io_executor strand_here(const asio::any_io_executor& ex) {
  auto inner = unstranded(ex);
  const auto* io = inner.target<asio::io_context::executor_type>();
  if (!io) return asio::make_strand(inner);
  Runtime* runtime = runtime_of(io->context());
  if (runtime == nullptr) return asio::make_strand(*io);
  if (auto here = runtime->strand_on_this_thread()) return std::move(*here);
  return runtime->next_strand();
}

ThreadSeat seat_connection(const asio::any_io_executor& ex) {
  auto inner = unstranded(ex);
  const auto* io = inner.target<asio::io_context::executor_type>();
  if (!io) return ThreadSeat(asio::make_strand(inner), nullptr);
  Runtime* runtime = runtime_of(io->context());
  // Each of a Runtime's contexts is run by one thread: its own executor is serial.
  return runtime ? runtime->seat_connection() : ThreadSeat(asio::make_strand(*io), nullptr);
}

asio::any_io_executor strand_apart(const asio::any_io_executor& ex) {
  auto inner = unstranded(ex);
  const auto* io = inner.target<asio::io_context::executor_type>();
  if (!io) return asio::make_strand(inner);
  Runtime* runtime = runtime_of(io->context());
  return runtime ? runtime->next_strand_apart(&io->context()) : asio::make_strand(*io);
}

bool same_thread(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return unstranded(a) == unstranded(b);
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  // A strand of its own over the runtime itself: over the spawning task's strand it would
  // run in series with that task and everything else spawned from it.
  spawn_on_strand(new_strand(ex), std::move(task), std::move(name));
}

void spawn_on_strand(const asio::any_io_executor& strand, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(strand, std::move(task), [name = std::move(name)](std::exception_ptr error) {
    if (error) log_crash(name, error);
  });
}

struct TaskHandle::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  CancelSignal finished;
  // The task's strand, kept only while it runs: a handle may outlive the runtime, and a
  // strand must not.
  std::optional<asio::any_io_executor> strand;
  asio::cancellation_signal abort_signal;

  explicit State(const asio::any_io_executor& task_strand) : strand(task_strand) {}

  void finish(bool normally) {
    std::optional<asio::any_io_executor> released;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      ok = normally;
      released.swap(strand);
    }
    cv.notify_all();
    finished.cancel();
  }
};

namespace {

// The completion of a spawned task. When it is destroyed without having run (the runtime
// went away with the task suspended), the task counts as ended, so nobody waits forever.
// It carries the task's abort slot itself rather than through bind_cancellation_slot: that
// wrapper would make co_spawn keep a copy of the task's executor in the slot, which lives in
// the handle and may outlive the runtime.
class TaskEnd {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  TaskEnd(std::shared_ptr<TaskHandle::State> state, std::string name)
      : state_(std::move(state)), slot_(state_->abort_signal.slot()), name_(std::move(name)) {}
  TaskEnd(TaskEnd&&) noexcept = default;
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;
  ~TaskEnd() {
    if (state_) state_->finish(false);  // does nothing after operator()
  }

  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(std::exception_ptr error) {
    if (error && !is_abort(error)) log_crash(name_, error);
    state_->finish(!error);
  }

 private:
  std::shared_ptr<TaskHandle::State> state_;
  asio::cancellation_slot slot_;
  std::string name_;
};

}  // namespace

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  return spawn_task_on_strand(new_strand(ex), std::move(task), std::move(name));
}

TaskHandle spawn_task_on_strand(const asio::any_io_executor& strand, asio::awaitable<void> task, std::string name) {
  TaskHandle handle;
  auto state = std::make_shared<TaskHandle::State>(strand);
  handle.state_ = state;
  asio::co_spawn(*state->strand, std::move(task), TaskEnd(state, std::move(name)));
  return handle;
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

asio::awaitable<bool> TaskHandle::join() const {
  if (!state_) co_return true;
  auto state = state_;
  co_await state->finished.wait();
  std::lock_guard lock(state->mutex);
  co_return state->ok;
}

asio::awaitable<std::optional<bool>> TaskHandle::join_for(Clock::duration limit, const Clock& clock) const {
  if (!state_) co_return true;
  auto state = state_;
  auto ended = co_await with_timeout(state->finished.wait(), limit, clock);
  if (!ended) co_return std::nullopt;
  std::lock_guard lock(state->mutex);
  co_return state->ok;
}

std::optional<bool> TaskHandle::join_blocking_for(std::chrono::steady_clock::duration limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait_for(lock, limit, [&] { return state_->done; })) return std::nullopt;
  return state_->ok;
}

void TaskHandle::abort() const {
  if (!state_) return;
  std::optional<asio::any_io_executor> strand;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
    strand = state_->strand;
  }
  // Emitted on the task's strand, where the task's own operations run.
  asio::post(*strand, [state = state_] { state->abort_signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace corvanel::base
