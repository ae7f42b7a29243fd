#include "providers/connections/release_pins.h"

namespace corvanel::providers::connections {

ReleasePins claude_release_pins() {
  return {
      .download_base = "https://downloads.claude.ai/claude-code-releases",
      .version = "2.1.318",
      .sha256 = {},
      .platform_path = "linux-x64/claude",
  };
}

std::optional<ReleaseKey> pinned_release_key(std::string_view armored_key, std::string_view fingerprint) {
  auto key = parse_pgp_public_key(armored_key, fingerprint);
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace corvanel::providers::connections
