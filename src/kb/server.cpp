/*
 * Binds the loopback listener, puts the MCP service behind the bearer layer and runs it in a task
 * of its own. The Serving record is shared by the RunningKbServer handle and the task: the handle
 * switches access off and cancels through it, the task leaves its error in it. A stop first
 * releases, then waits for the task, then aborts it.
 */
#include "kb/server.h"

#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/log.h"
#include "kb/endpoint_layer.h"
#include "kb/handler.h"
#include "kb/serving.h"
#include "net/mcp/transport.h"
#include "net/server.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <utility>

namespace corvanel::kb {

namespace asio = boost::asio;

asio::awaitable<void> run_kb_server(asio::awaitable<void> serve, std::shared_ptr<RunningKbServer::Serving> serving) {
  std::exception_ptr error;
  try {
    co_await std::move(serve);
  } catch (...) {
    error = std::current_exception();
  }
  // The error is handled outside the catch block; an abort is passed on and never recorded, so
  // `serve_error` stays empty after a forced stop.
  if (!error) co_return;
  if (base::is_abort(error)) std::rethrow_exception(error);  // a stop past its grace, not a failure
  std::string text = base::describe_exception(error);
  log::warn(kKbMcpLog, "knowledge-base server error error={}", text);
  // serve_error reads the text under the same mutex, possibly while the task is just ending.
  std::lock_guard hold(serving->failure_mutex);
  serving->failure = std::move(text);
}

std::string KbSocketAddress::text() const {
  // A colon within the ip means IPv6, whose brackets keep the port apart from the address.
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

std::string KbBindError::text() const {
  if (kind == Kind::not_loopback) {
    return "refusing to bind " + address.text() + ": the knowledge-base server binds 127.0.0.1 only";
  }
  return "could not bind the knowledge-base listener: " + cause;
}

RunningKbServer::RunningKbServer(std::shared_ptr<Serving> serving) : serving_(std::move(serving)) {}
RunningKbServer::RunningKbServer(RunningKbServer&&) noexcept = default;
RunningKbServer& RunningKbServer::operator=(RunningKbServer&& other) noexcept {
  if (this != &other) {
    // The old server has to be told to end here: its task holds its own reference to Serving, so
    // dropping ours alone would leave it serving.
    if (serving_) serving_->release();
    serving_ = std::move(other.serving_);
  }
  return *this;
}
RunningKbServer::~RunningKbServer() {
  // A moved-from handle holds null and releases nothing.
  if (serving_) serving_->release();
}

const KbSocketAddress& RunningKbServer::address() const { return serving_->address; }
const std::shared_ptr<KbAccessState>& RunningKbServer::access() const { return serving_->access; }
bool RunningKbServer::ended() const { return serving_->task.finished(); }
std::optional<std::string> RunningKbServer::serve_error() const {
  std::lock_guard hold(serving_->failure_mutex);
  return serving_->failure;
}

asio::awaitable<std::expected<RunningKbServer, KbBindError>> serve_kb_mcp(std::string token, KbSocketAddress address,
                                                                          KnowledgeSourcePtr knowledge) {
  KbServeOptions options;
  co_return co_await serve_kb_mcp(std::move(token), std::move(address), std::move(knowledge), options);
}

asio::awaitable<std::expected<RunningKbServer, KbBindError>> serve_kb_mcp(std::string token, KbSocketAddress address,
                                                                          KnowledgeSourcePtr knowledge,
                                                                          KbServeOptions options) {
  boost::system::error_code parse_error;
  const auto ip = asio::ip::make_address(address.ip, parse_error);
  if (parse_error || !ip.is_v4() || ip.to_v4() != asio::ip::address_v4::loopback()) {
    co_return std::unexpected(KbBindError{KbBindError::Kind::not_loopback, std::move(address), {}});
  }
  auto ex = base::unstranded(co_await asio::this_coro::executor);
  auto acceptor = net::bind_tcp(ex, {ip, address.port});
  if (!acceptor) co_return std::unexpected(KbBindError{KbBindError::Kind::bind, address, acceptor.error().message()});
  boost::system::error_code local_error;
  // With port 0 the system picks the port, so the real one is asked for here, before the acceptor
  // is moved into the HTTP server.
  const auto local = acceptor->local_endpoint(local_error);
  if (local_error) co_return std::unexpected(KbBindError{KbBindError::Kind::bind, address, local_error.message()});

  const base::Clock* clock = options.clock;
  auto serving = std::make_shared<RunningKbServer::Serving>();
  serving->address = KbSocketAddress{"127.0.0.1", local.port()};
  serving->access = std::make_shared<KbAccessState>(std::move(token), clock->now());

  net::mcp::McpOptions mcp;
  mcp.body_limit = kKbBodyLimit;
  mcp.shutdown = serving->shutdown.child();
  mcp.log_target = std::string(kKbMcpLog);
  mcp.layers.push_back(kb_bearer_auth(serving->access, [clock] { return clock->now(); }));
  // A request refused for its Host or Origin (a web page's) spends none of the budget.
  mcp.screen_before_layers = true;
  // Made once, outside the factory, so that each handler gets its permits from this one semaphore.
  base::Semaphore permits(options.job_permits);
  auto service = std::make_shared<net::mcp::McpService>(
      [knowledge, permits] { return std::make_shared<KbServer>(knowledge, permits); }, std::move(mcp));
  net::RunningServer http = net::start_server(std::move(*acceptor), net::mcp::mcp_router(service));
  auto serve = net::serve_until(std::move(http), serving->shutdown);
  // The coroutine keeps `serving` alive until it ends, even when the handle is gone by then.
  serving->task = base::spawn_task(ex, run_kb_server(std::move(serve), serving), "knowledge-base server");
  log::info(kKbMcpLog, "knowledge-base MCP server listening on loopback port={}", local.port());
  co_return RunningKbServer(std::move(serving));
}

asio::awaitable<void> stop_kb_server(RunningKbServer server, const base::Clock& clock) {
  // Taking the pointer out leaves `server` empty, so its destructor does not release a second
  // time.
  std::shared_ptr<RunningKbServer::Serving> serving = std::move(server.serving_);
  if (!serving) co_return;
  // Must come before the wait: without the cancel the task has no reason to end within the grace.
  serving->release();
  base::TaskHandle task = std::exchange(serving->task, base::TaskHandle());
  auto ended = co_await task.join_for(kKbStopGrace, clock);
  if (!ended) task.abort();
}

void set_kb_token(RunningKbServer& server, std::string token) { server.access()->set_token(std::move(token)); }

}  // namespace corvanel::kb
