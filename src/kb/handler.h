#pragma once
// KbServer: the request handler of the read-only MCP server "corvanel-knowledge". It names
// the server and answers the resource and tool requests; every read of knowledge runs as one
// job on the blocking pool, admitted by the server's job permits, so that outside assistants
// cannot take every blocking thread from the core's own file work.
//
//   resources/list            the notebook and one entry per session, 50 sessions a page
//   resources/templates/list  corvanel://session/{id}
//   resources/read            corvanel://notebook or corvanel://session/<id> as Markdown
//   tools/list, tools/call    the five tools of kb/tools.h
//
// Anything else (subscriptions, prompts, ...) is an unknown method.
#include "base/async/semaphore.h"
#include "kb/knowledge_source.h"
#include "net/mcp/handler.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanel::kb {

inline constexpr std::size_t kKbResourcePage = 50;
inline constexpr std::size_t kKbJobPermits = 2;

// {"capabilities": {"resources": {}, "tools": {}}, "serverInfo": {name, version, title}, "instructions"}.
Json kb_server_info();

class KbServer final : public net::mcp::McpHandler {
 public:
  KbServer(KnowledgeSourcePtr knowledge, base::Semaphore job_permits)
      : knowledge(std::move(knowledge)), job_permits_(std::move(job_permits)) {}

  Json server_info() const override { return kb_server_info(); }
  boost::asio::awaitable<net::mcp::McpAnswer> call(net::mcp::McpCall call) override;

  const KnowledgeSourcePtr knowledge;

 private:
  boost::asio::awaitable<net::mcp::McpAnswer> list_resources(const Json& params);
  boost::asio::awaitable<net::mcp::McpAnswer> read_resource(const Json& params);
  boost::asio::awaitable<net::mcp::McpAnswer> call_tool(const Json& params);

  base::Semaphore job_permits_;
};

}  // namespace corvanel::kb
