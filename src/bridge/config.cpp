#include "bridge/config.h"

#include "platform/target.h"

namespace corvanel::bridge {

BridgeConfig bridge_config(const std::filesystem::path& data_dir, const std::string& pinned_version) {
  BridgeConfig config;
  config.cli_program = data_dir / "cli" / pinned_version / std::string(platform::kClaudeBinaryName);
  config.pinned_version = pinned_version;
  config.config_dir = data_dir / "claude-config";
  return config;
}

}  // namespace corvanel::bridge
