#pragma once
// CancelSignal: a shared, level-triggered stop signal. Clones share one state; cancelling
// any clone wakes every waiter and runs every registered callback once; a wait begun after
// the cancellation completes at once; cancelling again does nothing. A child signal is
// cancelled with its parent but can also be cancelled on its own.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace corvanel::base {

class CancelSignal {
  struct State;

 public:
  CancelSignal();

  void cancel() const;
  bool is_cancelled() const;

  // A new signal that is cancelled when this one is.
  CancelSignal child() const;

  // Completes when the signal is cancelled. If the awaiting operation is itself cancelled
  // (for example as the loser of an `||` race) it completes with operation_aborted and is
  // forgotten, so a long-lived signal does not collect dead waiters.
  boost::asio::awaitable<void> wait() const;

  // Runs `fn` once when the signal is cancelled (at once, on this thread, if it already is).
  // The callback runs on the cancelling thread and must not block. Destroying the returned
  // registration before that removes the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class CancelSignal;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // Whether two handles share one state.
  friend bool operator==(const CancelSignal& a, const CancelSignal& b) { return a.state_ == b.state_; }

 private:
  explicit CancelSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvanel::base
