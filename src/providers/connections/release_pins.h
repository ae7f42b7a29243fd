#pragma once
// The pinned release of the Claude Code command-line program that the core downloads and
// accepts. The program file's checksum and the release-signing key are supplied with the
// build's environment (CORVANEL_CLI_SHA256, CORVANEL_CLI_RELEASE_KEY and
// CORVANEL_CLI_RELEASE_FINGERPRINT, read by both programs at start); without them no download
// can verify.
#include "providers/connections/release_signature.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::providers::connections {

struct ReleasePins {
  std::string download_base;  // the vendor's release host followed by "/claude-code-releases"
  std::string version;        // the one version installed and accepted
  std::string sha256;         // of the program file, 64 lower-case hex digits
  std::string platform_path;  // the program file under <download_base>/<version>/
  std::optional<ReleaseKey> key;  // none: "no pinned release-signing key"
};

ReleasePins claude_release_pins();

// The key of the pinned armored public key when it parses and has the pinned fingerprint;
// none otherwise, quietly (the install then reports that no key is pinned).
std::optional<ReleaseKey> pinned_release_key(std::string_view armored_key, std::string_view fingerprint);

}  // namespace corvanel::providers::connections
