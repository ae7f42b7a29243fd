/*
 * Reports how the connected Claude program's version compares with the pinned one.
 * claude_code_status asks the shared connection state, then looks for the file, and only then runs
 * the version probe, whose outcome claude_code_state_json turns into the page's JSON. A missing
 * connection and a missing file get the same refusal.
 */
#include "app/settings/claude_code.h"

#include "base/async/runtime.h"
#include "providers/connections/claude_cli_probe.h"
#include "providers/connections/connect_claude_state.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace corvanel::app {
namespace {

namespace connections = providers::connections;

// `pinned` is reported in every state, also when no version could be read.
Json claude_code_state_json(const connections::CliVersionCheck& check, const std::string& pinned) {
  Json answer = Json::object();
  std::visit(
      [&answer](const auto& outcome) {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, connections::CliNotInstalled>) {
          answer["state"] = "not-found";
          answer["version"] = nullptr;
        } else if constexpr (std::is_same_v<T, connections::CliVersionMismatch>) {
          answer["state"] = "update-required";
          answer["version"] = outcome.version;
        } else if constexpr (std::is_same_v<T, connections::CliVersionFailed>) {
          answer["state"] = "version-unchecked";  // why is not passed on
          answer["version"] = nullptr;
        } else {
          // Takes whichever alternative is not named above, so a new outcome added to the variant
          // would be reported as meeting the minimum unless it gets its own branch.
          answer["state"] = "meets-minimum";
          answer["version"] = outcome.version;
        }
      },
      check);
  answer["minimumVersion"] = pinned;
  return answer;
}

Refusal claude_not_connected() { return refuse_plain(RefusalKind::forbidden, std::string(kClaudeNotConnected)); }

}  // namespace

boost::asio::awaitable<std::expected<Json, Refusal>> claude_code_status(
    std::shared_ptr<const connections::ConnectClaudeState> claude) {
  // A null state counts as not connected.
  if (!claude || !claude->snapshot().connected) co_return std::unexpected(claude_not_connected());
  std::filesystem::path program = claude->install_path();
  // The lookup can block on the disk, so it runs on the blocking pool with its own copy of the
  // path.
  auto look = [program] {
    std::error_code error;
    // With the error_code overload a path that cannot be examined yields false, and so the
    // refusal, instead of an exception.
    return std::filesystem::is_regular_file(program, error);
  };
  const bool present = co_await base::run_blocking(std::move(look));
  if (!present) co_return std::unexpected(claude_not_connected());
  std::string pinned = claude->pins().version;
  std::vector<std::string> environment = claude->program_environment();  // the cleaned one every run gets
  auto probing = connections::probe_claude_cli_version(std::move(program), pinned, std::move(environment));
  const connections::CliVersionCheck check = co_await std::move(probing);
  co_return claude_code_state_json(check, pinned);
}

}  // namespace corvanel::app
