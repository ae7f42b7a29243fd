#pragma once
// The bridge engine's fixed configuration, and what the core builds it from.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::providers::connections {
class ConnectClaudeState;
}

namespace corvanel::bridge {

class ReusePool;

struct BridgeConfig {
  std::filesystem::path cli_program;
  std::string pinned_version;
  std::string mcp_server_name = "corvanel";
  std::optional<std::filesystem::path> config_dir;
  // After a step stopped for tools: how long its MCP calls may take to arrive.
  std::chrono::seconds tool_call_wait{30};
  // After a launch: how long the first user message waits for the initialize answer.
  std::chrono::seconds initialize_wait{5};
  std::size_t reuse_capacity = 4;
  std::chrono::seconds reuse_idle{600};
  // The pool of held sessions; absent: the process-wide one (bridge/reuse_pool.h).
  std::shared_ptr<ReusePool> reuse_pool;
  // Set over the program's environment after the cleaning rules: tests point the program at
  // a local provider with it. Empty in production.
  std::map<std::string, std::string> extra_environment;
  // Told when a step failed because the program is not signed in; optional (the turn runner
  // forgets the Claude connection's cached sign-in itself).
  std::function<void()> on_sign_in_failure;
};

// The program the data folder holds at the pinned version, and its configuration folder:
// <data>/cli/<version>/claude and <data>/claude-config. Builds paths only; cannot fail.
BridgeConfig bridge_config(const std::filesystem::path& data_dir, const std::string& pinned_version);
// The same from the Claude connection: the program Connect Claude installed and the sign-in it
// stored. Independent of the connection's status (built also while nothing is installed).
BridgeConfig bridge_config(const providers::connections::ConnectClaudeState& state);

}  // namespace corvanel::bridge
