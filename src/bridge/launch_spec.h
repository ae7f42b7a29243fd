#pragma once
// Everything a fresh program is started with apart from its path: its arguments, its
// complete environment and its turn folder (mcp.json with the tool server's address and
// token, the system prompt, the working folder).
#include "base/json.h"
#include "bridge/config.h"
#include "engine/engine.h"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::bridge {

// "low" for off, minimal and low; "medium" without a level; else the level's own name.
std::string effort_word(std::optional<engine::ThinkingLevel> level);

// The session's temporary folder "corvanel-turn-XXXXXX" (mode 0700: mcp.json holds the tool
// server's bearer token; its files 0600). Removed with everything in it when dropped.
class TurnFiles {
 public:
  TurnFiles() = default;
  explicit TurnFiles(std::filesystem::path folder);
  TurnFiles(TurnFiles&& other) noexcept;
  TurnFiles& operator=(TurnFiles&& other) noexcept;
  ~TurnFiles();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path mcp_config;
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> system_prompt_file;

 private:
  void remove();
  std::filesystem::path folder_;
};

// The compact mcp.json text for the server name, port and token.
std::string mcp_config_json(const std::string& server_name, unsigned port, const std::string& token);

// Makes the folder in `temp_root` (the system's temporary folder when empty).
std::expected<TurnFiles, std::string> write_turn_files(const BridgeConfig& config, unsigned port,
                                                      const std::string& token,
                                                      const std::optional<std::string>& system_prompt,
                                                      const std::filesystem::path& temp_root = {});

std::vector<std::string> build_cli_args(const BridgeConfig& config, const TurnFiles& files,
                                        const std::vector<std::string>& tool_names, const std::string& model,
                                        std::optional<engine::ThinkingLevel> level);

using CliEnvironment = std::map<std::string, std::string>;

// The program's complete environment from the system's variables: provider credentials and
// provider switches dropped, CLAUDE_CONFIG_DIR, DISABLE_AUTOUPDATER and MCP_TOOL_TIMEOUT set,
// then the configuration's extra variables.
CliEnvironment build_cli_environment(const std::vector<std::pair<std::string, std::string>>& system,
                                     const std::optional<std::filesystem::path>& config_dir,
                                     const std::map<std::string, std::string>& extra = {});
// The environment as the "NAME=value" entries a child is started with.
std::vector<std::string> environment_entries(const CliEnvironment& environment);
// The cleaned environment of the process for the program's short runs (version, sign-in).
std::vector<std::string> program_run_environment(const BridgeConfig& config);
// The process's own environment as name and value pairs.
std::vector<std::pair<std::string, std::string>> process_environment();

// The settings a session was launched with; a held session continues only with equal ones.
struct CliLaunchSpec {
  std::string model;
  std::filesystem::path cli_program;
  std::string mcp_server_name;
  std::optional<std::string> system_prompt;
  Json tools;
  std::string effort;
  CliEnvironment environment;
  bool operator==(const CliLaunchSpec&) const = default;
};

CliLaunchSpec build_cli_launch_spec(const BridgeConfig& config, const engine::EngineRequest& request);

}  // namespace corvanel::bridge
