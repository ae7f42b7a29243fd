#pragma once
// The stateless MCP revision (2026-07-28 and later): no initialize and no session; every
// request carries its own `_meta` envelope (protocol version, client capabilities, client
// information) and the standard headers that mirror its body. These are the rules the
// transport checks before a request reaches a handler, and the fields it adds to results.
// Pure functions of JSON and header texts, so that the rules are tested without a server.
#include "base/json.h"
#include "net/mcp/handler.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::net::mcp {

// Revisions served statelessly, oldest first.
inline constexpr std::array<std::string_view, 1> kStatelessRevisions = {"2026-07-28"};
inline constexpr std::string_view kFirstStatelessRevision = kStatelessRevisions.front();
bool is_stateless_revision(std::string_view revision);
// Whether a revision text belongs to the stateless era at all (this one or a later date),
// known or not; a later unknown one is refused with kUnsupportedRevision, not taken for 2025.
bool names_stateless_era(std::string_view revision);

// The reserved keys of a request's `_meta` envelope and of a result's `_meta`.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// Errors of the stateless revision.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedRevision = -32022;

// The standard request headers of one POST, as sent (absent: nullopt).
struct StatelessHeaders {
  std::optional<std::string> protocol_version;  // MCP-Protocol-Version
  std::optional<std::string> method;            // Mcp-Method
  std::optional<std::string> name;              // Mcp-Name
};

// The revision a message's envelope names, when its params carry a `_meta` object with a
// protocol version text.
std::optional<std::string> envelope_revision(const Json& message);

// The refusal of a stateless request (answered with HTTP 400 and the request's id), or
// nothing when it may be dispatched. A message that is not a request (no text "method") is
// refused -32600. Then, in this order: the envelope is there with a
// protocol version text (-32602); that revision is served (-32022, data {supported,
// requested}); the client capabilities are an object and the client information, when
// given, names the client and its version (-32602); MCP-Protocol-Version, Mcp-Method and
// Mcp-Name, each when sent, agree with the body (-32020).
std::optional<McpError> check_stateless_request(const StatelessHeaders& headers, const Json& message);

// The text an Mcp-Name (or Mcp-Param-*) header stands for: the value itself, or the UTF-8
// text inside "=?base64?...?=" ; nothing for a malformed Base64 form.
std::optional<std::string> decode_mcp_header_value(std::string_view value);

// A handler's result as the stateless revision answers it: "resultType" "complete", and on
// the cacheable list results "ttlMs" 0 and "cacheScope" "private" unless the handler set
// them. Nothing is removed.
Json stateless_result(std::string_view method, Json result);
// The answer to server/discover from a handler's server information (as for initialize):
// every revision served (over initialize or statelessly), the capabilities, the
// instructions, and the server's identity under `_meta`.
Json discover_result(const Json& server_info);
// An error code as the stateless revision writes it: resource-not-found became invalid params.
int stateless_error_code(int code);

}  // namespace corvanel::net::mcp
