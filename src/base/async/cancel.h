#pragma once
// CancelSignal: a shared, level-triggered stop signal. Clones share one state; cancelling
// any clone wakes every waiter and runs every registered callback once; a wait begun after
// the cancellation completes at once; cancelling again does nothing. A child signal is
// cancelled with its parent but can also be cancelled on its own.
//
//   CancelSignal stop;                       // one per core start, turn, listener...
//   spawn(ex, serve(stop), "api server");    // the task awaits stop.wait() among its work
//   stop.cancel();                           // from any thread
//
// Operations of the async kit that wait take either the operation's own cancellation (its
// asio cancellation slot: a lost race, an aborted task) or a CancelSignal; `until_cancelled`
// (timeout.h) races any operation against a signal.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace corvanel::base {

namespace asio = boost::asio;

// What a wait reports when its CancelSignal fired first.
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

class CancelSignal {
  struct State;

 public:
  CancelSignal();

  // Safe from any thread. The first call wakes the waiters and runs the callbacks on this
  // thread before it returns.
  void cancel() const;
  bool is_cancelled() const;

  // A new signal that is cancelled when this one is (at once if it already is).
  CancelSignal child() const;

  // Completes when the signal is cancelled (without suspending if it already is). If the
  // awaiting operation is itself cancelled (the loser of a race, an aborted task) it ends
  // with operation_aborted and leaves the signal's queue, so a long-lived signal does not
  // collect dead waiters.
  asio::awaitable<void> wait() const;

  // Runs `fn` once when the signal is cancelled (at once, on this thread, if it already
  // is). The callback runs on the cancelling thread, must not block and must not throw.
  // Destroying the registration removes the callback; if the callback is running on
  // another thread at that moment, the destructor waits for it to return, so whatever the
  // callback uses may be destroyed right after the registration.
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
  std::shared_ptr<State> state_;
};

}  // namespace corvanel::base
