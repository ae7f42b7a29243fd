#pragma once
// The shell's own requests: where they go (`CoreTarget`: the in-process core, or the remote
// server of remote mode, with its bearer token), the client they use (8 s in all per request,
// longer for the update check; redirects handed back, one client per request), the JSON fetch with its sentences, the
// sentences of a failed connection, the check of a server's hello, and the remote server test
// (the hello without a credential, then /api/security with the device token, only when the
// hello named this system with a matching interface level).
//
//   auto target = choose_core_target(endpoint, local_core);   // none: "Corvanel is shutting down."
//   auto value = co_await core_get_json(*target, "/api/updates/check");
#include "base/json.h"
#include "net/client.h"
#include "providers/connections/update_check.h"
#include "shell/desktop/remote_mode.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::shell::desktop {

inline constexpr std::chrono::seconds kCoreRequestTimeout{8};
// The update check asks the core, which asks the release feed for up to kFeedTimeout: the
// window waits longer than that, so that the core's own answer (the feed's time-out among
// them) reaches the learner instead of a sentence of its own.
inline constexpr std::chrono::seconds kUpdateCheckWait = providers::connections::kFeedTimeout + std::chrono::seconds(5);
inline constexpr std::string_view kShuttingDown = "Corvanel is shutting down.";
inline constexpr std::string_view kNoNetworkClient = "Couldn't start a network client.";

struct CoreTarget {
  std::string base_url;
  std::string token;
  bool remote = false;
  friend bool operator==(const CoreTarget&, const CoreTarget&) = default;
};

struct LocalCoreAccess {
  unsigned short port = 0;
  std::string token;
};

// The endpoint in use wins; a blocked one gives no target. Without one, the running core.
std::optional<CoreTarget> choose_core_target(const std::optional<RemoteEndpoint>& endpoint,
                                             const std::optional<LocalCoreAccess>& local_core);

// Tests pass the certificate of their own TLS server in `extra_ca_file`; the program never does.
std::expected<net::HttpClient, std::string> build_core_client(boost::asio::any_io_executor executor,
                                                              const std::filesystem::path& extra_ca_file = {},
                                                              std::chrono::seconds limit = kCoreRequestTimeout);

// GET base + path with "Bearer <token>" within `limit`: the JSON answer (null when the body is
// not JSON), or the body's `error`, "the update check failed", or the unreachable sentence of
// the target.
boost::asio::awaitable<std::expected<Json, std::string>> core_get_json(CoreTarget target, std::string path,
                                                                       std::chrono::seconds limit = kCoreRequestTimeout,
                                                                       std::filesystem::path extra_ca_file = {});

std::string_view connection_error_text(const net::ClientError& error);

struct HelloCheck {
  std::string outcome;  // "ok", "mismatch" or "not_corvanel"
  std::optional<std::string> server_version;
  std::string client_version;
};
HelloCheck check_hello_answer(const Json& hello);

// The test of a saved server, from its address on: the `RemoteTestResult` record
// {outcome, serverVersion, clientVersion, error}, whatever happens.
boost::asio::awaitable<Json> probe_remote_server(std::string base_url, std::optional<std::string> token,
                                                 std::filesystem::path extra_ca_file = {});

// The whole command after the window check: the sentence of a failed precondition, or the record.
boost::asio::awaitable<std::expected<Json, std::string>> remote_test(const ShellDataState* state,
                                                                     std::filesystem::path extra_ca_file = {});

}  // namespace corvanel::shell::desktop
