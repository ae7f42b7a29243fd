#pragma once
// Serving and stopping one knowledge-base MCP server: bound to 127.0.0.1 only, "/mcp" behind
// the bearer layer (kb/endpoint_layer.h) and nothing else, request bodies up to 64 KiB.
//
//   auto running = co_await serve_kb_mcp(token, {"127.0.0.1", 0}, knowledge);   // or a KbBindError
//   set_kb_token(*running, minted);           // the old token is refused from now on
//   co_await stop_kb_server(std::move(*running), clock);
//
// A server released without a stop (a failed start after the bind) stops serving at once and
// lets its task end by itself. Its serve task records the error it ends with, if any: the
// holder then treats the server as stopped (`ended`, `serve_error`).
#include "base/async/clock.h"
#include "kb/endpoint_guard.h"
#include "kb/knowledge_source.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::kb {

// The server's own log events (listening, port fallback, serve errors, one per request).
inline constexpr std::string_view kKbMcpLog = "corvanel::kb_mcp";
inline constexpr std::uint64_t kKbBodyLimit = 65'536;
inline constexpr auto kKbStopGrace = std::chrono::seconds(3);

struct KbSocketAddress {
  std::string ip;  // as text: "127.0.0.1"
  std::uint16_t port = 0;
  // "127.0.0.1:8123" ("[::1]:80" for IPv6).
  std::string text() const;
};

struct KbBindError {
  enum class Kind { not_loopback, bind };
  Kind kind = Kind::bind;
  KbSocketAddress address;
  std::string cause;  // the system's text, for `bind`
  // "refusing to bind <address>: the knowledge-base server binds 127.0.0.1 only", or
  // "could not bind the knowledge-base listener: <cause>".
  std::string text() const;
};

struct KbServeOptions {
  // Where the request budget and the stop's grace read the time.
  const base::Clock* clock = &base::real_clock();
  std::size_t job_permits = 2;
};

class RunningKbServer {
 public:
  struct Serving;

  explicit RunningKbServer(std::shared_ptr<Serving> serving);
  RunningKbServer(RunningKbServer&&) noexcept;
  RunningKbServer& operator=(RunningKbServer&&) noexcept;
  ~RunningKbServer();

  // 127.0.0.1 and the port actually bound.
  const KbSocketAddress& address() const;
  const std::shared_ptr<KbAccessState>& access() const;
  // Whether the serve task has ended (by itself, unless the server was stopped).
  bool ended() const;
  // The error the serve task ended with, once it has.
  std::optional<std::string> serve_error() const;

 private:
  friend boost::asio::awaitable<void> stop_kb_server(RunningKbServer server, const base::Clock& clock);
  std::shared_ptr<Serving> serving_;
};

// Binds `address` (127.0.0.1 only) and serves on it in a task of its own; logs
// "knowledge-base MCP server listening on loopback" with the bound port.
boost::asio::awaitable<std::expected<RunningKbServer, KbBindError>> serve_kb_mcp(std::string token,
                                                                                 KbSocketAddress address,
                                                                                 KnowledgeSourcePtr knowledge,
                                                                                 KbServeOptions options);
boost::asio::awaitable<std::expected<RunningKbServer, KbBindError>> serve_kb_mcp(std::string token,
                                                                                 KbSocketAddress address,
                                                                                 KnowledgeSourcePtr knowledge);

// Stops serving (404 from now on, open connections included), ends the sessions and streams,
// waits up to three seconds of `clock` time for the task and aborts it then. Never fails.
boost::asio::awaitable<void> stop_kb_server(RunningKbServer server, const base::Clock& clock);

// Every request checked from now on needs `token`.
void set_kb_token(RunningKbServer& server, std::string token);

}  // namespace corvanel::kb
