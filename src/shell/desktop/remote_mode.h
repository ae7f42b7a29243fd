#pragma once
// Remote mode as the shell runs it: the start-up decision from the saved settings, the server
// in use for the rest of the run (`RemoteEndpoint`), the page's hand-over script, the status
// record and the four commands that save, use and forget a server. A mode change is never
// made in place: the commands write the settings and ask for a relaunch, and the fresh
// process decides again. These are the bodies without GTK; the shell runs them off its main
// thread and carries out the relaunch they ask for.
#include "base/json.h"
#include "shell/desktop/remote_settings.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::shell::desktop {

inline constexpr std::string_view kClientVersion = "1.0.1";
inline constexpr int kApiCompat = 1;
inline constexpr std::string_view kStillStarting = "Corvanel is still starting.";
inline constexpr std::string_view kOnlyMainRemote = "only the main window may manage the remote server";
inline constexpr std::string_view kSaveAddressFirst = "Save the server's address first.";
inline constexpr std::string_view kUiMissing = "the bundled UI (ui-dist/) is missing, so remote mode can't start";

struct RemoteEndpoint {
  std::string base_url;
  std::string host;
  bool https = false;
  std::string device_name;  // empty when the saved one fails its check
  std::string token;        // as saved at start; empty when none or when blocked
  std::optional<std::string> blocked;  // the plain-http refusal
  friend bool operator==(const RemoteEndpoint&, const RemoteEndpoint&) = default;
};

// Nothing: run on local data. Logs why an active setting was not used, and the server used.
std::optional<RemoteEndpoint> decide_remote_mode(const ShellDataState& state);

// window.__CORVANEL__ = {baseUrl, token, remote: {...}} on `origin` only.
std::string remote_init_script(std::string_view origin, const RemoteEndpoint& endpoint);

// {mode, config, tokenSaved, storage, server}.
Json remote_status_record(const ShellDataState& state, const std::optional<RemoteEndpoint>& in_use);

struct RemoteCommandOutcome {
  std::expected<Json, std::string> answer;
  bool relaunch = false;
};

// `state` is null until the shell has registered it; `in_use` is the endpoint of this run.
RemoteCommandOutcome remote_status_command(std::string_view label, const ShellDataState* state,
                                           const std::optional<RemoteEndpoint>& in_use);
RemoteCommandOutcome remote_save_command(std::string_view label, const ShellDataState* state,
                                         const std::optional<RemoteEndpoint>& in_use, const Json& args);
RemoteCommandOutcome remote_connect_command(std::string_view label, const ShellDataState* state);
RemoteCommandOutcome remote_disconnect_command(std::string_view label, const ShellDataState* state,
                                               const std::optional<RemoteEndpoint>& in_use, const Json& args);

// The saved address checked again, with the plain-http rule: the address or the sentence.
std::expected<ServerAddress, std::string> usable_server_address(std::string_view saved_url);

}  // namespace corvanel::shell::desktop
