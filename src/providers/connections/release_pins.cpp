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

}  // namespace corvanel::providers::connections
