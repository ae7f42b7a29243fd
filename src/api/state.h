#pragma once
// AppState: the core's one shared record. `new_app_state` builds it once per start of the
// core from the host's CoreConfig and the launch token; every handler, task and listener
// holds a shared handle, and the record goes with its last holder. The record itself never
// changes after construction: every mutable member carries its own lock.
//
// The state services (3 small operations on its members) are declared here too: the
// one-time browser actions of a provider sign-in and the throttle of the orphaned-job
// recovery.
#include "api/browser_actions.h"
#include "api/core_config.h"
#include "api/staticfiles.h"
#include "app/services.h"
#include "base/async/clock.h"
#include "store/credentials/chatgpt_tokens.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {
struct JobRecord;
}

namespace corvanel::providers::chatgpt {
class ChatGptManager;
}
// Held by pointer: the remote listener's state (api/remote/remote_state.h) and the Asio and
// device-store headers behind it reach only the files that use it.
namespace corvanel::api::remote {
struct RemoteState;
}

namespace corvanel::api {

// Lets the orphaned-job recovery run at most once every 30 seconds.
class JobRecoveryGate {
 public:
  static constexpr auto kInterval = std::chrono::seconds(30);
  // True (and the instant recorded) when no recovery ran yet or the last one is 30 whole
  // seconds or more before `now`.
  bool claim(MonotonicTime now);

 private:
  std::mutex mutex_;
  std::optional<MonotonicTime> last_;
};

// The core's state: the application's services, and beside them what only the HTTP edge
// holds. Routes hand the application `services` (or `services_handle` for a task that
// outlives the request); nothing of the application sees the rest.
struct AppState {
  app::Services services;
  std::optional<std::filesystem::path> ui_dir;
  StaticFileCache ui_files;
  std::optional<AppVersionInfo> version_info;
  std::string launch_token;  // 64 lower-case hex digits
  BrowserActions browser_actions;
  // The host's end of the sign-in hand-over; register_browser_action sends into it.
  std::optional<HostChannelSender> host_channel;
  JobRecoveryGate last_job_recovery;
  std::shared_ptr<remote::RemoteState> remote;
  // The ChatGPT sign-in record's storage (chatgpt-credentials.json, tokens in the keychain).
  std::shared_ptr<const store::credentials::ChatGptTokenStore> chatgpt_tokens;

  // Takes the data folder and the titling settings from `config`; new_app_state fills the rest.
  explicit AppState(const CoreConfig& config);
};

// Builds the state from the host's configuration and the launch token. Cannot fail. Given an
// executor, it also starts the state's background tasks there: the device-list watcher, the
// relay of extraction progress to the event bus, the Claude connection's probe. It serves
// nothing: the listeners that take outside requests start with start_outward_services.
std::shared_ptr<AppState> new_app_state(CoreConfig config, std::string launch_token,
                                        std::optional<boost::asio::any_io_executor> executor = std::nullopt);

// The state's listeners for outside callers, spawned on `executor`: the knowledge-base MCP
// server when kb-mcp.json has it on, and, when `remote_autostart`, the remote listener when
// remote-listener.json asks for it. The core's start calls it once its start tidy is done, so
// that no request (an upload above all) runs while the tidy may still sweep its files.
void start_outward_services(const std::shared_ptr<AppState>& state, bool remote_autostart,
                            const boost::asio::any_io_executor& executor);

// The state's services as a handle of their own, which keeps the whole state alive as long as
// it is held (for the tasks an action detaches: turns, titling, imports).
std::shared_ptr<app::Services> services_handle(const std::shared_ptr<AppState>& state);

// Re-queues the notes of pending deliveries and re-spawns the jobs an earlier run left
// running, at most once every 30 seconds (the first call after start always runs), from
// `stored`, the job list's reading of every job file. The job list route calls it.
void maybe_recover_orphaned_jobs(const std::shared_ptr<AppState>& state, const std::vector<store::JobRecord>& stored,
                                 MonotonicTime now = std::chrono::steady_clock::now());

// The version the core reports (to remote devices among others): the host's, else "0.1.0".
std::string core_version_text(const std::optional<AppVersionInfo>& version_info);

// Registers a one-time browser action ("act_" and 64 hex digits of 32 random bytes) for `provider`, hands the address to
// the host to open (when the host gave a channel and still listens) and gives the id.
std::string register_browser_action(AppState& state, std::string provider, std::string address,
                                    const base::Clock& clock = base::real_clock());
// The action's address, once; nothing when unknown, already taken or 120 seconds old.
std::optional<std::string> take_browser_action(AppState& state, std::string_view id,
                                               const base::Clock& clock = base::real_clock());
// The id of the newest pending action of `provider`, left in place.
std::optional<std::string> find_browser_action(AppState& state, std::string_view provider,
                                               const base::Clock& clock = base::real_clock());

}  // namespace corvanel::api
