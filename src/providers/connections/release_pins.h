#pragma once
// The pinned release of the Claude Code command-line program that the core downloads and
// accepts. Only what the core's configuration carries so far: the download and its
// verification (with the release-signing key) come with the Connect Claude work, which also
// pins the program file's checksum; until then the checksum is empty, so that no download
// can verify.
#include <string>

namespace corvanel::providers::connections {

struct ReleasePins {
  std::string download_base;  // the vendor's release host followed by "/claude-code-releases"
  std::string version;        // the one version installed and accepted
  std::string sha256;         // of the program file, 64 lower-case hex digits
  std::string platform_path;  // the program file under <download_base>/<version>/
};

ReleasePins claude_release_pins();

}  // namespace corvanel::providers::connections
