#pragma once
// The loopback MCP server of one command-line session: tools/list answers the turn's tools,
// tools/call hands each call to the session (call channel) and waits for its reply. Requests
// pass a bearer guard on /mcp; the transport itself is net/mcp/transport.h.
#include "base/async/cancel.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/json.h"
#include "bridge/tool_batch.h"
#include "engine/engine.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvanel::bridge {

// The MCP tool entries (every one marked read-only, so that the program calls it without a
// permission prompt; the session admits only calls that match a streamed tool use), or the
// text naming a definition whose input schema is not an object.
std::expected<std::shared_ptr<const Json>, std::string> build_bridge_tool_list(
    const std::vector<engine::ToolDefinition>& tools);

// Text and images of a tool's output as MCP content; images the model does not accept
// become their note.
Json to_mcp_tool_content(const std::vector<engine::ToolResultItem>& content);

// A session opens with its initialize request and each request's answers are written as
// they come, so the idle limit is the one session setting the transport needs here.
struct BridgeServerSettings {
  std::chrono::seconds idle_limit{300};
};

// The running server. Dropping it without shutdown_bridge_server still stops it (the signal
// fires), without anybody waiting.
struct BridgeServer {
  BridgeServer() = default;
  BridgeServer(BridgeServer&& other) noexcept;
  BridgeServer& operator=(BridgeServer&& other) noexcept;
  ~BridgeServer();
  base::CancelSignal shutdown;
  base::TaskHandle task;
  std::uint16_t port = 0;
  bool owns_signal = false;
};

boost::asio::awaitable<std::expected<BridgeServer, std::string>> start_bridge_server(
    std::shared_ptr<const Json> tools, base::Sender<ToolServerMessage> calls, std::string token,
    BridgeServerSettings settings = {});
boost::asio::awaitable<void> shutdown_bridge_server(BridgeServer server);

namespace detail {
// Test seam: called with the task that serves the tool server's connections, just after it
// starts, so that a test can end that task the way a failure would. Empty: none.
void set_bridge_serve_hook_for_testing(std::function<void(const base::TaskHandle&)> hook);
// Test seam: called with the bound listener's descriptor before its address is read, so that a
// test can make that read fail. Empty: none.
void set_bridge_listener_hook_for_testing(std::function<void(int listener_fd)> hook);
}  // namespace detail

}  // namespace corvanel::bridge
