#pragma once
// The loopback listener that takes the browser's redirect back from a ChatGPT sign-in. It has
// a reader of its own, not the HTTP server: one request per connection, one answer, then the
// connection closes. What the answer says is the sign-in's business: the listener hands the
// request head to the sign-in's responder together with the sign-in's shared callback state,
// which the listener itself never looks into.
//
//   auto task = base::spawn_task(ex, run_callback_accept_loop(std::move(bound), state, options), "sign-in callback");
//   CallbackListener listener(address, state, task);   // dropping it stops accepting
//
// Every failure here is silent: a connection that fails, closes early, sends more than 16 KiB
// without a blank line or does not finish its head within the time limit is closed unanswered.
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "providers/chatgpt/sign_in_callback.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace corvanel::api {
struct AppState;
}

namespace corvanel::api::remote {

// The sign-in's shared callback state, which the listener hands on without looking into;
// every connection task keeps it alive.
using CallbackStateRef = std::shared_ptr<providers::chatgpt::CallbackState>;

// Builds the whole HTTP/1.1 answer to one callback request from the request text (the bytes
// read, decoded as UTF-8 with U+FFFD for invalid sequences) and the shared callback state.
using CallbackResponder = std::function<std::string(std::string request, const CallbackStateRef& state)>;

// A request larger than this without a blank line is dropped (exactly this much is allowed).
inline constexpr std::size_t kCallbackRequestLimit = 16 * 1024;
// A browser sends its request at once; a connection that has not completed its head by then
// holds its task for nothing.
inline constexpr auto kCallbackHeadTimeLimit = std::chrono::seconds(10);

struct CallbackOptions {
  CallbackResponder respond;
  base::Clock::duration head_time_limit = kCallbackHeadTimeLimit;
  // Must outlive every connection task.
  const base::Clock* clock = &base::real_clock();
};

// Accepts connections and spawns one connection task for each, without waiting for it. Ends,
// closing the listener, at the first accept error or when the task is aborted.
boost::asio::awaitable<void> run_callback_accept_loop(boost::asio::ip::tcp::acceptor listener, CallbackStateRef state,
                                                      CallbackOptions options);

// Reads one request head, answers it through the responder and shuts the sending side down.
boost::asio::awaitable<void> handle_callback_connection(boost::asio::ip::tcp::socket connection,
                                                        CallbackStateRef state, CallbackOptions options);

// What the sign-in flow holds while it waits for the callback. Dropping it aborts the accept
// task, which closes the listening socket; connections already being answered run to their end.
class CallbackListener {
 public:
  CallbackListener(std::string address, CallbackStateRef state, base::TaskHandle accept_task);
  ~CallbackListener();
  CallbackListener(CallbackListener&&) noexcept = default;
  CallbackListener& operator=(CallbackListener&& other) noexcept;
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  const std::string& address() const { return address_; }
  const CallbackStateRef& state() const { return state_; }

 private:
  std::string address_;
  CallbackStateRef state_;
  base::TaskHandle accept_task_;
};

// The loopback address a ChatGPT sign-in waits on: the redirect URI its authorization address
// carries ("http://127.0.0.1:<port>/auth/callback"), where the first genuine callback's outcome
// arrives, and the listener. Dropping it stops the listener.
struct CallbackServer {
  std::string redirect_uri;
  base::Receiver<providers::chatgpt::CallbackOutcome> outcome;
  CallbackListener listener;
};

// Binds 127.0.0.1 on a port the system chooses and answers every request there with the
// sign-in's callback responder, expecting `expected_state`. Fails with "loopback listener bind
// failed: " or "loopback listener address: " and the cause.
std::expected<CallbackServer, std::string> open_chatgpt_callback_server(boost::asio::any_io_executor executor,
                                                                        std::string expected_state);

// Offers `address` to the page as a one-time browser action under "chatgpt" and publishes
// "subscriptions-changed". The ChatGPT sign-in task binds it to a counted reference of the
// state and hands it to the sign-in flow as the way to send a browser to an address.
void mark_chatgpt_changed(AppState& state, std::string address);

}  // namespace corvanel::api::remote
