/*
 * Serves the sign-in redirect over a minimal HTTP exchange on loopback.
 * open_chatgpt_callback_server binds the port, builds the shared state and the responder, and
 * spawns the accept loop. The loop spawns a task per connection, which reads a request head under
 * a time limit, has the responder build the answer and writes it. The sign-in's outcome travels
 * separately, through a channel whose sender sits in the shared state and whose receiver goes to
 * the caller.
 */
#include "api/remote/callback_listener.h"

#include "app/event_bus.h"
#include "api/state.h"
#include "base/async/timeout.h"
#include "base/unicode.h"
#include "net/server.h"
#include "net/sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace corvanel::api::remote {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kInitialCapacity = 2048;

// Looked for over the whole buffer after every read, so a blank line split between reads counts.
bool head_complete(std::string_view bytes) {
  // Bare line feeds are accepted as well, so a client that leaves out carriage returns still gets
  // its answer.
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// The bytes up to and including the read that completed the head (any bytes after the blank
// line stay with it); none when the peer closed, the read failed or the head grew too large.
asio::awaitable<std::optional<std::string>> read_request_head(tcp::socket& connection) {
  std::string buffer;
  buffer.reserve(kInitialCapacity);
  std::array<char, kReadChunk> scratch;
  for (;;) {
    // The head test comes first: a blank line in the read that passes the limit still counts.
    if (head_complete(buffer)) co_return buffer;
    // A buffer of exactly 16384 bytes may read once more, so it can reach 16384 + 1024 = 17408
    // bytes before this test drops it.
    if (buffer.size() > kCallbackRequestLimit) co_return std::nullopt;
    auto [ec, n] = co_await connection.async_read_some(asio::buffer(scratch), use_tuple);
    // End of stream also arrives as an error, and a partial head is then discarded.
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(scratch.data(), n);
  }
}

}  // namespace

asio::awaitable<void> run_callback_accept_loop(tcp::acceptor listener, CallbackStateRef state,
                                               CallbackOptions options) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, connection] = co_await net::accept_tcp_connection(listener, listener.get_executor());
    if (ec) co_return;  // the listener closes with this frame
    // The socket is moved into the task, but state and options are copied because the next
    // connection needs them again.
    base::spawn(ex, handle_callback_connection(std::move(connection), state, options), "sign-in callback connection");
  }
}

asio::awaitable<void> handle_callback_connection(tcp::socket connection, CallbackStateRef state,
                                                 CallbackOptions options) {
  // The reader borrows the socket, which stays alive in this frame while it is awaited. The outer
  // optional is empty when the time ran out, the inner one when no complete head was read.
  auto head = co_await base::with_timeout(read_request_head(connection), options.head_time_limit, *options.clock);
  if (!head || !*head) co_return;  // closed unanswered
  // The response needs a named variable: async_write keeps a view of the bytes, not a copy, until
  // it completes.
  std::string response = options.respond(base::repair_utf8(**head), state);
  auto [write_error, written] = co_await asio::async_write(connection, asio::buffer(response), use_tuple);
  if (write_error) co_return;
  // The peer may already be gone, and nothing is left to do about a failed shutdown; the socket
  // closes with this frame.
  boost::system::error_code ignored;
  connection.shutdown(tcp::socket::shutdown_send, ignored);
}

CallbackListener::CallbackListener(std::string address, CallbackStateRef state, base::TaskHandle accept_task)
    : address_(std::move(address)), state_(std::move(state)), accept_task_(std::move(accept_task)) {}

CallbackListener::~CallbackListener() { accept_task_.abort(); }

CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
  if (this != &other) {
    // Assignment does not run the destructor for the old contents, so the old accept task has to
    // be aborted before its handle is overwritten. The self-check keeps an object from aborting
    // its own task.
    accept_task_.abort();
    address_ = std::move(other.address_);
    state_ = std::move(other.state_);
    accept_task_ = std::move(other.accept_task_);
  }
  return *this;
}

std::expected<CallbackServer, std::string> open_chatgpt_callback_server(asio::any_io_executor executor,
                                                                        std::string expected_state) {
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto listening = net::bind_tcp(executor, loopback);
  if (!listening) return std::unexpected("loopback listener bind failed: " + listening.error().message());
  tcp::acceptor acceptor = std::move(*listening);
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected("loopback listener address: " + ec.message());

  const std::string authority = "127.0.0.1:" + std::to_string(bound.port());
  auto [sender, receiver] = base::channel<providers::chatgpt::CallbackOutcome>(1);
  auto state = std::make_shared<providers::chatgpt::CallbackState>(std::move(expected_state), authority, std::move(sender));
  CallbackOptions options;
  options.respond = [](std::string request, const CallbackStateRef& shared) {
    return providers::chatgpt::serve_oauth_callback(request, *shared);
  };
  // The loop receives a copy of state; the original is moved into the listener further down, so
  // this call has to come first.
  auto task = base::spawn_task(executor, run_callback_accept_loop(std::move(acceptor), state, std::move(options)),
                               "sign-in callback");
  std::string redirect_uri = "http://" + authority + "/auth/callback";
  CallbackListener listener(redirect_uri, std::move(state), std::move(task));
  return CallbackServer{std::move(redirect_uri), std::move(receiver), std::move(listener)};
}

// The action is registered before the event goes out, so a page that reacts to the event at once
// can already find it. Both results are deliberately dropped.
void mark_chatgpt_changed(AppState& state, std::string address) {
  (void)register_browser_action(state, "chatgpt", std::move(address));
  (void)app::publish_event(state.services.events, app::app_event::SubscriptionsChanged{});
}

}  // namespace corvanel::api::remote
