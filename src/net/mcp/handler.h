#pragma once
// What an MCP server built on the streamable-HTTP transport (net/mcp/transport.h) supplies:
// one handler object per MCP session, which sees only decoded JSON. The transport answers
// `initialize` (from `server_info`), `ping`, the session and notification bookkeeping and
// cancellation itself; every other request goes to `call`.
//
//   class MyServer : public net::mcp::McpHandler {
//     Json server_info() const override;                                   // identity, capabilities
//     asio::awaitable<McpAnswer> call(McpCall call) override;               // tools/list, ...
//   };
//
// Kept free of the HTTP kit so that a handler's header stays light.
#include "base/async/cancel.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace corvanel::net::mcp {

// JSON-RPC error codes the transport and its handlers answer with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Transport-level refusals (no session, unknown revision, ...), as JSON-RPC errors with id null.
inline constexpr int kTransportError = -32000;
inline constexpr int kResourceNotFound = -32002;
// The answer of the stateless revision to a request its server ended while it ran (a session's
// request the client cancelled gets no answer at all).
inline constexpr int kRequestCancelled = -32800;

// Revisions negotiated over `initialize`, oldest first; the last is the newest.
inline constexpr std::array<std::string_view, 4> kProtocolRevisions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25"};
inline constexpr std::string_view kLatestRevision = kProtocolRevisions.back();
// The revision of a request that carries no MCP-Protocol-Version header.
inline constexpr std::string_view kRevisionWithoutHeader = "2025-03-26";
bool is_supported_revision(std::string_view revision);

struct McpError {
  int code = kInternalError;
  std::string message;
  Json data = nullptr;  // written as "data" when not null
};

using McpAnswer = std::expected<Json, McpError>;

// One request (or notification) of a session, as the handler sees it.
struct McpCall {
  std::string method;
  Json params;            // the "params" member: an object, or null when absent
  Json id;                // the request id; null for a notification
  std::string session_id;
  std::string protocol_version;  // negotiated at initialize
  // Fires when the client cancels the request (notifications/cancelled), when its session
  // ends or when the server stops. A handler may stop early; its answer is then dropped.
  base::CancelSignal cancelled;
};

class McpHandler {
 public:
  virtual ~McpHandler() = default;
  // For `initialize`: an object with "capabilities" and "serverInfo", and "instructions" when
  // the server has them. The transport adds "protocolVersion".
  virtual Json server_info() const = 0;
  // Any request the transport does not answer itself. The default refuses every method.
  virtual boost::asio::awaitable<McpAnswer> call(McpCall call);
  // Notifications other than initialized and cancelled; ignored by default.
  virtual void notified(const McpCall& notification) { (void)notification; }
};

// -32601 "Method not found: <method>".
McpError method_not_found(std::string_view method);

}  // namespace corvanel::net::mcp
