#include "base/async/cancel.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <vector>

namespace corvanel::base {

namespace asio = boost::asio;

// A suspended wait: the awaiting task's executor and its completion.
struct Waiter {
  asio::any_io_executor executor;
  std::move_only_function<void(boost::system::error_code)> resume;
};

struct CancelSignal::State {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::map<std::uint64_t, Waiter> waiters;
  // Keeps the registration in the parent alive as long as this child lives.
  Registration parent_link;

  std::uint64_t add_callback(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (cancelled) return 0;
    auto id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void remove_callback(std::uint64_t id) {
    std::lock_guard lock(mutex);
    callbacks.erase(id);
  }

  void fire() {
    std::map<std::uint64_t, std::function<void()>> to_call;
    std::map<std::uint64_t, Waiter> to_wake;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      to_call.swap(callbacks);
      to_wake.swap(waiters);
    }
    for (auto& [id, fn] : to_call) fn();
    for (auto& [id, waiter] : to_wake) complete(std::move(waiter), {});
  }

  static void complete(Waiter waiter, boost::system::error_code ec) {
    // Resume the waiter on its own executor, never inside the canceller's call stack.
    asio::post(waiter.executor, [fn = std::move(waiter.resume), ec]() mutable { fn(ec); });
  }
};

template <class Handler>
Waiter make_waiter(Handler&& handler) {
  asio::any_io_executor ex = asio::get_associated_executor(handler);
  return Waiter{std::move(ex), [h = std::move(handler)](boost::system::error_code ec) mutable { std::move(h)(ec); }};
}

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::cancel() const { state_->fire(); }

bool CancelSignal::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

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
  // The initiation is a named local: g++ 12 destroys a lambda temporary that appears in a
  // co_await expression twice, which released `state` one time too many.
  auto initiation = [state](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state->mutex);
    if (state->cancelled) {
      lock.unlock();
      State::complete(make_waiter(std::move(handler)), {});
      return;
    }
    auto id = state->next_id++;
    if (slot.is_connected()) {
      std::weak_ptr<State> weak = state;
      slot.assign([weak, id](asio::cancellation_type) {
        auto st = weak.lock();
        if (!st) return;
        std::unique_lock lk(st->mutex);
        auto it = st->waiters.find(id);
        if (it == st->waiters.end()) return;
        auto waiter = std::move(it->second);
        st->waiters.erase(it);
        lk.unlock();
        State::complete(std::move(waiter), asio::error::operation_aborted);
      });
    }
    state->waiters.emplace(id, make_waiter(std::move(handler)));
  };
  using Signature = void(boost::system::error_code);
  co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiation), asio::use_awaitable);
}

CancelSignal::Registration CancelSignal::on_cancel(std::function<void()> fn) const {
  Registration reg;
  auto id = state_->add_callback(fn);
  if (id == 0) {
    fn();
    return reg;
  }
  reg.state_ = state_;
  reg.id_ = id;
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
