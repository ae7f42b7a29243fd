#include "bridge/tool_server.h"

#include "base/ids.h"
#include "base/log.h"
#include "bridge/transcript.h"
#include "net/mcp/transport.h"
#include "net/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvanel::bridge {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kServerLog = "corvanel_bridge::server";
constexpr std::size_t kBridgeConnections = 32;

Json text_tool_result(std::string text) {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
  return Json{{"content", std::move(content)}, {"isError", true}};
}

// The tool-use id the program gives each call in the call's metadata.
std::optional<std::string> call_tool_use_id(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  const Json* meta = find_member(params, "_meta");
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  const Json* id = find_member(*meta, "claudecode/toolUseId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// One per MCP session: the shared tool list and a sending end of the session's call channel.
class BridgeToolHandler : public net::mcp::McpHandler {
 public:
  BridgeToolHandler(std::shared_ptr<const Json> tools, base::Sender<ToolServerMessage> calls)
      : tools_(std::move(tools)), calls_(std::move(calls)) {}

  Json server_info() const override {
    return Json{{"capabilities", Json{{"tools", Json::object()}}},
                {"serverInfo", Json{{"name", "corvanel"}, {"version", "1"}}}};
  }

  asio::awaitable<net::mcp::McpAnswer> call(net::mcp::McpCall call) override {
    if (call.method == "tools/list") co_return Json{{"tools", *tools_}};
    if (call.method == "tools/call") co_return co_await call_tool(std::move(call));
    if (call.method == "prompts/list") co_return Json{{"prompts", Json::array()}};
    if (call.method == "resources/list") co_return Json{{"resources", Json::array()}};
    if (call.method == "resources/templates/list") co_return Json{{"resourceTemplates", Json::array()}};
    if (call.method == "completion/complete") {
      co_return Json{{"completion", Json{{"values", Json::array()}}}};
    }
    co_return std::unexpected(net::mcp::McpError{net::mcp::kMethodNotFound, call.method, nullptr});
  }

 private:
  asio::awaitable<net::mcp::McpAnswer> call_tool(net::mcp::McpCall call) {
    using namespace asio::experimental::awaitable_operators;
    const Json& params = call.params;
    std::optional<std::string> id = call_tool_use_id(params);
    std::string name;
    Json arguments = Json::object();
    if (params.is_object()) {
      if (const Json* found = find_member(params, "name"); found != nullptr && found->is_string()) {
        name = found->get<std::string>();
      }
      if (const Json* found = find_member(params, "arguments"); found != nullptr && found->is_object()) {
        arguments = *found;
      }
    }
    auto [reply_sender, reply_receiver] = base::channel<ToolCallReply>(1);
    ToolServerMessage message{PendingToolCall{std::move(name), id, std::move(arguments), std::move(reply_sender)}};
    if (!co_await calls_.send(std::move(message))) co_return text_tool_result("bridge closed");
    auto reply = reply_receiver.receive();
    auto cancelled = call.cancelled.wait();
    auto first = co_await (std::move(reply) || std::move(cancelled));
    if (first.index() == 1) {
      if (id) {
        ToolServerMessage cancel{ToolCallCancel{*id}};
        (void)co_await calls_.send(std::move(cancel));
      }
      co_return text_tool_result("cancelled");
    }
    std::optional<ToolCallReply> answer = std::get<0>(std::move(first));
    if (!answer || std::holds_alternative<ToolCallClosed>(*answer)) co_return text_tool_result("bridge closed");
    if (auto* refused = std::get_if<ToolCallRefused>(&*answer)) {
      co_return std::unexpected(net::mcp::McpError{net::mcp::kInvalidParams, refused->text, nullptr});
    }
    auto& output = std::get<ToolCallOutput>(*answer);
    co_return Json{{"content", to_mcp_tool_content(output.content)}, {"isError", output.is_error}};
  }

  std::shared_ptr<const Json> tools_;
  base::Sender<ToolServerMessage> calls_;
};

// Only requests that carry the session's token reach the MCP layer.
net::Layer bearer_guard(std::shared_ptr<const std::string> token) {
  return [token](net::Handler next) -> net::Handler {
    return [token, next = std::move(next)](net::Request& request) -> asio::awaitable<net::Response> {
      if (request.path == "/mcp" || request.path.starts_with("/mcp/")) {
        const auto values = request.headers.get_all("Authorization");
        const std::string_view value = values.empty() ? std::string_view() : values.front();
        if (!value.starts_with("Bearer ") || !base::constant_time_eq(*token, value.substr(7))) {
          net::Response refused = net::Response::text(401, "unauthorized");
          refused.headers.set("Content-Type", "text/plain; charset=utf-8");
          co_return refused;
        }
      }
      co_return co_await next(request);
    };
  };
}

std::function<void(const base::TaskHandle&)>& bridge_serve_hook() {
  static std::function<void(const base::TaskHandle&)> hook;
  return hook;
}

std::function<void(int)>& bridge_listener_hook() {
  static std::function<void(int)> hook;
  return hook;
}

// Serves until `stop`, then stops taking connections and waits, without a limit, for the open
// ones to end: a request in progress runs to its end (the session's close has answered every
// waiting call by then), idle connections and event streams end at once. The MCP sessions are
// not ended here; they go with the service once the last connection has let go of it. A
// serving task that fails or ends before `stop` ends the bridge server with a warning.
asio::awaitable<void> run_bridge_server(net::RunningServer http, base::CancelSignal stop) {
  try {
    co_await net::serve_until(std::move(http), std::move(stop));
  } catch (const std::exception& error) {
    log::warn(kServerLog, "bridge server error: {}", error.what());
  }
}

}  // namespace

std::expected<std::shared_ptr<const Json>, std::string> build_bridge_tool_list(
    const std::vector<engine::ToolDefinition>& tools) {
  Json list = Json::array();
  for (const engine::ToolDefinition& tool : tools) {
    if (!tool.input_schema.is_object()) {
      return std::unexpected("tool " + tool.name + " input_schema must be a JSON object, got " +
                             tool.input_schema.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    Json entry = Json::object();
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["inputSchema"] = tool.input_schema;
    entry["annotations"] = Json{{"readOnlyHint", true}};
    list.push_back(std::move(entry));
  }
  return std::make_shared<const Json>(std::move(list));
}

Json to_mcp_tool_content(const std::vector<engine::ToolResultItem>& content) {
  Json items = Json::array();
  for (const engine::ToolResultItem& item : content) {
    if (const auto* text = std::get_if<engine::ToolResultText>(&item)) {
      items.push_back(Json{{"type", "text"}, {"text", text->text}});
      continue;
    }
    const auto& image = std::get<engine::ToolResultImage>(item);
    if (auto note = check_image_part(image.media_type, image.data.size())) {
      items.push_back(Json{{"type", "text"}, {"text", std::move(*note)}});
    } else {
      items.push_back(Json{{"type", "image"}, {"data", image.data}, {"mimeType", image.media_type}});
    }
  }
  return items;
}

BridgeServer::BridgeServer(BridgeServer&& other) noexcept
    : shutdown(other.shutdown),
      task(std::move(other.task)),
      port(other.port),
      owns_signal(std::exchange(other.owns_signal, false)) {}

BridgeServer& BridgeServer::operator=(BridgeServer&& other) noexcept {
  if (this != &other) {
    if (owns_signal) shutdown.cancel();
    shutdown = other.shutdown;
    task = std::move(other.task);
    port = other.port;
    owns_signal = std::exchange(other.owns_signal, false);
  }
  return *this;
}

BridgeServer::~BridgeServer() {
  if (owns_signal) shutdown.cancel();
}

asio::awaitable<std::expected<BridgeServer, std::string>> start_bridge_server(
    std::shared_ptr<const Json> tools, base::Sender<ToolServerMessage> calls, std::string token,
    BridgeServerSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  BridgeServer server;
  server.owns_signal = true;
  net::mcp::McpOptions options;
  options.allowed_hosts = {"localhost", "127.0.0.1", "::1"};
  options.layers = {bearer_guard(std::make_shared<const std::string>(std::move(token)))};
  options.idle_limit = settings.idle_limit;
  options.log_target = std::string(kServerLog);
  auto factory = [tools = std::move(tools), calls = std::move(calls)] {
    return std::make_shared<BridgeToolHandler>(tools, calls);
  };
  auto service = std::make_shared<net::mcp::McpService>(std::move(factory), options);
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto listener = net::bind_tcp(base::unstranded(ex), loopback);
  if (!listener) co_return std::unexpected("bridge bind failed: " + listener.error().message());
  if (const auto& hook = bridge_listener_hook()) hook(listener->native_handle());
  boost::system::error_code addr_error;
  const asio::ip::tcp::endpoint local = listener->local_endpoint(addr_error);
  if (addr_error) {
    std::string failure = "bridge addr failed: " + std::error_code(addr_error).message();
    listener->close(addr_error);
    co_return std::unexpected(std::move(failure));
  }
  // One program talks to this server: a small cap of its own, so that many bridged turns at
  // once do not each take a listener's share of the process's descriptors.
  net::ServerOptions server_options;
  server_options.max_connections = kBridgeConnections;
  net::RunningServer http =
      net::start_server(std::move(*listener), net::mcp::mcp_router(service), std::move(server_options));
  server.port = local.port();
  if (const auto& hook = bridge_serve_hook()) hook(http.task);
  server.task = base::spawn_task(ex, run_bridge_server(std::move(http), server.shutdown), "bridge tool server");
  co_return std::move(server);
}

asio::awaitable<void> shutdown_bridge_server(BridgeServer server) {
  server.shutdown.cancel();
  const base::TaskHandle task = server.task;
  co_await task.join();
}

namespace detail {
void set_bridge_serve_hook_for_testing(std::function<void(const base::TaskHandle&)> hook) {
  bridge_serve_hook() = std::move(hook);
}
void set_bridge_listener_hook_for_testing(std::function<void(int listener_fd)> hook) {
  bridge_listener_hook() = std::move(hook);
}
}  // namespace detail

}  // namespace corvanel::bridge
