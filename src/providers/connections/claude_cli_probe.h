#pragma once
// The version probe of the installed Claude Code program: is the file there, and does its
// "--version" report exactly the pinned version? The program is started without a shell, its
// standard output read (at most 4,096 bytes kept) within 5 seconds, and killed on the time-out.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace corvanel::providers::connections {

struct CliNotInstalled {};
struct CliVersionMismatch {
  std::string version;
};
struct CliVersionFailed {
  std::string text;
};
struct CliVersionPinned {
  std::string version;
};
using CliVersionCheck = std::variant<CliNotInstalled, CliVersionMismatch, CliVersionFailed, CliVersionPinned>;

// Blocking: runs on the calling thread.
CliVersionCheck check_claude_cli_version(const std::filesystem::path& program, std::string_view pinned_version);
// The same on the runtime's blocking pool.
boost::asio::awaitable<CliVersionCheck> probe_claude_cli_version(std::filesystem::path program,
                                                                 std::string pinned_version);

}  // namespace corvanel::providers::connections
