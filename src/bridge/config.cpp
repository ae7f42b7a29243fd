/*
 * Fills in the program path, the pinned version and the configuration folder; the other
 * BridgeConfig fields keep their defaults. The overload for the connection state delegates with
 * that state's folder and pin, so both give the same paths.
 */
#include "bridge/config.h"

#include "platform/target.h"
#include "providers/connections/connect_claude_state.h"
#include "store/paths.h"

namespace corvanel::bridge {

BridgeConfig bridge_config(const std::filesystem::path& data_dir, const std::string& pinned_version) {
  BridgeConfig config;
  config.cli_program = store::cli_path(data_dir, pinned_version) / std::string(platform::kClaudeBinaryName);
  config.pinned_version = pinned_version;
  config.config_dir = store::claude_config_dir(data_dir);
  return config;
}

BridgeConfig bridge_config(const providers::connections::ConnectClaudeState& state) {
  return bridge_config(state.data_dir(), state.pins().version);
}

}  // namespace corvanel::bridge
