#pragma once
// The version probe of the installed Claude Code program: is the file there, and does its
// "--version" report exactly the pinned version? The program is started without a shell, its
// standard output read (at most 4,096 bytes kept) within 5 seconds, and killed on the time-out.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Blocking: runs on the calling thread. `environment` is the program's complete environment
// ("NAME=value"): the cleaned one every run of the program gets, never the server's own.
CliVersionCheck check_claude_cli_version(const std::filesystem::path& program, std::string_view pinned_version,
                                         const std::vector<std::string>& environment);
// The same on the runtime's blocking pool.
boost::asio::awaitable<CliVersionCheck> probe_claude_cli_version(std::filesystem::path program,
                                                                 std::string pinned_version,
                                                                 std::vector<std::string> environment);

}  // namespace corvanel::providers::connections
