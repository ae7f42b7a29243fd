/*
 * Supplies the fixed base address, version and platform path that identify one linux-x64 release.
 */
#include "api/release_pins.h"

namespace corvanel::api {

ReleasePins claude_release_pins() {
  return {
      .download_base = "https://downloads.claude.ai/claude-code-releases",
      .version = "2.1.318",
      .sha256 = {},
      .platform_path = "linux-x64/claude",
  };
}

}  // namespace corvanel::api
