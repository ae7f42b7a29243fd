#pragma once
// The Claude Code program's sign-in: its status record ("auth status --json"), the sign-in
// probe that runs it, and the state probe that records the installed program and the
// sign-in in the Connect Claude state (the flag the engine source reads included).
//
// Every run of the program here gets the state's cleaned environment, the one a turn's
// program gets: a credential in the server's own environment cannot make Claude look signed
// in while every turn fails.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::providers::connections {
class ConnectClaudeState;
}

namespace corvanel::bridge {

struct AuthStatus {
  bool logged_in = false;
  std::optional<std::string> auth_method;
  std::optional<std::string> subscription_type;
  std::optional<std::string> login_expires_at;
};

std::expected<AuthStatus, std::string> parse_cli_auth_status(std::string_view output);

inline constexpr std::chrono::seconds kAuthProbeLimit{5};

// Runs `program auth status --json` with `environment` (complete, "NAME=value"; it carries
// CLAUDE_CONFIG_DIR when the program's configuration folder is known) and reads what it
// prints, whatever its exit code. Failures: the start's own text, "auth status probe timed
// out" (the program is killed), or the reader's "auth status output did not parse: ...".
boost::asio::awaitable<std::expected<AuthStatus, std::string>> probe_claude_cli_auth(
    std::filesystem::path program, std::vector<std::string> environment,
    std::chrono::milliseconds limit = kAuthProbeLimit);

// The version probe on the installed program, then (only when it reports the pin) the
// sign-in probe with the state's configuration folder; stores installOk, installDetail,
// connected and the cached sign-in status in one step, then publishes the availability
// flag. Never fails; phase and lastError are left alone.
boost::asio::awaitable<void> probe_claude_cli_state(std::shared_ptr<providers::connections::ConnectClaudeState> state);

}  // namespace corvanel::bridge
