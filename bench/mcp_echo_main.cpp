// The MCP transport alone for the MCP load comparison (bench/mcp_load.sh): one tool "noop"
// that answers a short text, no bearer layer. Usage: mcp_echo <port> <threads>. Serves on
// 127.0.0.1 until SIGINT or SIGTERM.
#include "base/async/runtime.h"
#include "net/mcp/transport.h"
#include "net/server.h"
#include "serve_until_signal.h"

#include <cstdio>
#include <cstdlib>

using namespace corvanel;

namespace {

class NoopServer final : public net::mcp::McpHandler {
 public:
  Json server_info() const override {
    Json info = Json::object();
    info["capabilities"] = Json{{"tools", Json::object()}};
    info["serverInfo"] = Json{{"name", "noop"}, {"version", "1.0.0"}};
    return info;
  }
  boost::asio::awaitable<net::mcp::McpAnswer> call(net::mcp::McpCall call) override {
    if (call.method != "tools/call") co_return std::unexpected(net::mcp::method_not_found(call.method));
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = "ok";
    Json result = Json::object();
    result["content"] = Json::array({item});
    result["isError"] = false;
    co_return result;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mcp_echo <port> <threads>\n");
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  base::Runtime rt(static_cast<unsigned>(std::atoi(argv[2])));
  auto service = std::make_shared<net::mcp::McpService>([] { return std::make_shared<NoopServer>(); },
                                                        net::mcp::McpOptions{});
  auto serving = net::mcp::serve_mcp(rt.executor(), {net::asio::ip::make_address("127.0.0.1"), port}, service);
  if (!serving) {
    std::fprintf(stderr, "could not listen: %s\n", serving.error().message().c_str());
    return 1;
  }
  bench::serve_until_signal(rt, serving->http);
  return 0;
}
