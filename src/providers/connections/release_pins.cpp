#include "providers/connections/release_pins.h"

#include "platform/target.h"

namespace corvanel::providers::connections {

// The host and the version are this build's own pins; the checksum and the release key come
// with the programs' environment (shell/serve.cpp).
ReleasePins claude_release_pins() {
  return {
      .download_base = "https://downloads.claude.ai/claude-code-releases",
      .version = "2.1.318",
      .sha256 = {},
      .platform_path = std::string(platform::kClaudeManifestPlatform) + "/" + std::string(platform::kClaudeBinaryName),
  };
}

std::optional<ReleaseKey> pinned_release_key(std::string_view armored_key, std::string_view fingerprint) {
  auto key = parse_pgp_public_key(armored_key, fingerprint);
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace corvanel::providers::connections
