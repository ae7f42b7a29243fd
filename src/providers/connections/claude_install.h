#pragma once
// Makes sure the pinned Claude Code program is in the data folder: when the installed one
// does not report the pinned version, fetches the release manifest and its detached OpenPGP
// signature, verifies them against the pinned key and cross-checks them with the pins, then
// streams the program file into a temporary file (hashing it as it comes and reporting
// progress in the Connect Claude state), compares its SHA-256 with the signed checksum, makes
// it executable (0700) and renames it into cli/<version>/.
//
// Time-outs of our own (the state's client has only a connect time-out): the manifest and
// the signature each within kReleaseFileTimeout in all, and every request stalls for at most
// kInstallStallTimeout. One install runs at a time; the next waits for it. A cancelled
// install removes its temporary file and fails with "install cancelled". Temporary files
// that an ended program left behind (".download-*" in cli/) are removed before a download.
#include "base/async/cancel.h"
#include "providers/connections/connect_claude_state.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace corvanel::providers::connections {

inline constexpr std::size_t kReleaseFileMaxBytes = 65'536;
inline constexpr std::chrono::seconds kReleaseFileTimeout{60};
inline constexpr std::chrono::seconds kInstallStallTimeout{60};

struct InstallTimeouts {
  std::chrono::milliseconds release_file = kReleaseFileTimeout;
  std::chrono::milliseconds stall = kInstallStallTimeout;
};

// The base address with every trailing "/" removed.
std::string release_base(std::string_view download_base);

// At most kReleaseFileMaxBytes of a 2xx answer, or "download failed: ..." /
// "download failed verification (release manifest too large)".
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_release_file(const ConnectClaudeState& state,
                                                                                   std::string url,
                                                                                   base::CancelSignal cancel,
                                                                                   InstallTimeouts timeouts = {});

// The install path, or the failure text (also stored in lastError).
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> install_claude_cli(
    ConnectClaudeState& state, base::CancelSignal cancel = {}, InstallTimeouts timeouts = {});

}  // namespace corvanel::providers::connections
