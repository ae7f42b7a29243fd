#pragma once
// The Model Context Protocol over streamable HTTP, one endpoint (usually "/mcp"), for every
// MCP server of the system. The service keeps MCP sessions in memory and hands each session's
// requests to the handler object made for it (net/mcp/handler.h).
//
//   McpOptions options;
//   options.body_limit = 65'536;                    // larger bodies: 413
//   options.layers = {bearer_layer};               // wrap the whole router
//   options.shutdown = stop.child();               // ends every session and stream
//   auto service = std::make_shared<McpService>([knowledge] { return std::make_shared<MyServer>(knowledge); },
//                                               options);
//   auto serving = serve_mcp(ex, {loopback, 0}, service);   // or mount mcp_router(service) yourself
//
// On the endpoint:
//  - POST carries one JSON-RPC message. `initialize` (without a session) opens a session and
//    answers its id in `Mcp-Session-Id`; one that fails (its params not an object) answers its
//    error and opens none. Every later message must carry that header (none: 400; unknown or
//    ended: 404). Notifications and responses alone answer 202. Requests answer JSON, or one
//    event stream per POST when the client accepts only event streams or the options ask for
//    them.
//  - Batches (a JSON array) exist only in revision 2025-03-26: under any other (the one an
//    initialize in the batch asks for, else the session's, else the MCP-Protocol-Version
//    header's) the array is refused whole with 400 -32600. Under 2025-03-26 every member is
//    answered on its own: an invalid one with -32600, an initialize with -32600 (it must be
//    sent alone), the others in the session.
//  - GET opens the session's stream for messages from the server (one at a time: 409); it
//    stays open with keep-alive comments until the session ends.
//  - DELETE ends the session (200). Every other method answers 405 with Allow "GET, POST,
//    DELETE" (HEAD too); the endpoint's path and every path below it reach the service.
//  - `initialize` answers the client's revision when supported, else the newest. A later
//    request whose MCP-Protocol-Version names an unknown revision answers 400; no header
//    counts as 2025-03-26.
//  - The Host header (or the target's authority) must name an allowed host, any port: none
//    answers 400 "Bad Request: missing Host header", one outside tab and printable ASCII 400
//    "Bad Request: Invalid Host header encoding", one that is no authority 400 "Bad Request:
//    Invalid Host header", another host 403 "Forbidden: Host header is not allowed". An Origin,
//    when sent, must name a loopback host (any scheme and port), else 403 "Forbidden: Origin
//    header is not allowed": a page in a browser can reach a loopback server neither through a
//    name it controls (DNS rebinding) nor from its own origin.
//  - `ping` answers {}; `notifications/cancelled` cancels the named request of the session,
//    whose answer is then dropped (a POST left with no answer ends with 202, or its stream
//    ends without one).
//  - The stateless revision (2026-07-28, net/mcp/envelope.h): a POST whose MCP-Protocol-Version
//    names it, or (without a session header) whose `_meta` envelope names a revision, is one
//    request on its own: no session header, no batch; the envelope and the headers are checked
//    first (400 with the request's id); `server/discover` is answered here, `ping` and
//    `initialize` are -32601; every other request goes to a handler made for it alone. Its
//    answer is an event stream whenever the client accepts one, and closing that stream
//    cancels the request (the handler's signal fires and its answer is dropped).
//  - A session idle beyond the limit ends, but a request still running is activity: a
//    session never idles out while one of its requests waits, and its idle time starts
//    again when the last one is answered.
//  - The shutdown signal ends every session, its streams and its requests' cancellation.
#include "base/async/cancel.h"
#include "base/async/clock.h"
#include "net/http.h"
#include "net/mcp/handler.h"
#include "net/server.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace corvanel::net::mcp {

struct McpOptions {
  // Request bodies above this many bytes are refused with 413.
  std::uint64_t body_limit = 4 * 1024 * 1024;
  // Host names (without port; IPv6 with or without brackets) a request may name; empty: any.
  std::vector<std::string> allowed_hosts = {"localhost", "127.0.0.1", "::1"};
  // Layers around the whole router that `mcp_router` builds (the one added last runs first).
  std::vector<Layer> layers;
  // Check Host and Origin before the layers instead of after them: a request refused for
  // either then costs nothing the layers count (a request budget).
  bool screen_before_layers = false;
  // Ends every session and stream when it fires.
  base::CancelSignal shutdown;
  // Sessions held at once; a new one beyond this ends the least recently used, passing over
  // those with a request running unless every session has one.
  std::size_t max_sessions = 128;
  // Messages in one batch at most.
  std::size_t max_batch = 64;
  // A session that receives no message for this long, with none of its requests running,
  // ends (noticed when the next request reaches the service); 0: never.
  std::chrono::milliseconds idle_limit{0};
  // The time source of the idle limit (tests: a ManualClock); null: the real clock. It must
  // outlive the service.
  const base::Clock* clock = nullptr;
  // Answer requests as an event stream even to a client that accepts JSON.
  bool event_stream_answers = false;
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  // Target of the transport's own log events.
  std::string log_target = "corvanel_net::mcp";
};

// Makes the handler of a new session.
using McpHandlerFactory = std::function<std::shared_ptr<McpHandler>()>;

class McpService : public std::enable_shared_from_this<McpService> {
 public:
  McpService(McpHandlerFactory factory, McpOptions options);
  ~McpService();
  McpService(const McpService&) = delete;
  McpService& operator=(const McpService&) = delete;

  // The endpoint's handler for POST, GET and DELETE (it answers 405 to other methods).
  asio::awaitable<Response> handle(Request& request);
  // The Host and Origin refusal of a request, or nothing when both may pass.
  std::optional<Response> screen(const Request& request) const;
  // `handle` as a net::Handler holding the service.
  Handler handler();

  // Ends every session now (as the shutdown signal does); later requests of them get 404.
  void close();
  std::size_t session_count() const;
  const McpOptions& options() const { return options_; }

  struct Session;

 private:
  struct Table;
  asio::awaitable<Response> post(Request& request);
  Response get(Request& request);
  Response del(Request& request);
  std::shared_ptr<Session> open_session();
  std::expected<std::shared_ptr<Session>, Response> find_session(const Request& request);
  asio::awaitable<Json> answer(std::shared_ptr<Session> session, Json message);
  asio::awaitable<Response> post_stateless(Request& request, Json message, bool accepts_stream);
  asio::awaitable<Json> answer_stateless(Json message, base::CancelSignal cancelled);
  base::CancelSignal stateless_signal();
  std::chrono::steady_clock::time_point now() const;

  McpHandlerFactory factory_;
  McpOptions options_;
  std::unique_ptr<Table> table_;
  const base::Clock* clock_;
  base::CancelSignal::Registration on_shutdown_;
};

// A handler with the service at `path` and every path below it, whatever the method (its body
// limit from the options), and the options' layers around it; other paths answer 404.
Handler mcp_router(std::shared_ptr<McpService> service, std::string path = "/mcp");

// A bound server serving `mcp_router(service)`. The task that owns its life stops it with
// `serve_until(serving.http, signal)` or `serving.http.shutdown(limit)`; fire the options'
// shutdown signal as well, so that open event streams end at once.
struct McpServing {
  RunningServer http;
  std::shared_ptr<McpService> service;
};
std::expected<McpServing, std::error_code> serve_mcp(const asio::any_io_executor& ex,
                                                     const asio::ip::tcp::endpoint& endpoint,
                                                     std::shared_ptr<McpService> service, ServerOptions server = {});

}  // namespace corvanel::net::mcp
