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
#include "api/event_bus.h"
#include "api/remote/remote_state.h"
#include "api/staticfiles.h"
#include "api/turns/live_turn.h"
#include "agents/extraction/registry.h"
#include "agents/jobs/job_registry.h"
#include "agents/titles/titling.h"
#include "agents/tools/graphmap/graph_map.h"
#include "base/async/clock.h"
#include "base/guarded.h"
#include "base/async/mutex.h"
#include "base/async/semaphore.h"
#include "engine/engine_source.h"
#include "store/attachments/store.h"
#include "store/credentials/api_keys.h"
#include "store/credentials/chatgpt_tokens.h"
#include "store/job_store.h"
#include "store/cram.h"
#include "store/graph/store.h"
#include "store/review.h"
#include "store/session/store.h"
#include "store/secrets/secret_backend.h"
#include "store/settings/settings_view.h"
#include "tools/pdf/pdf_engine.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvanel::providers::chatgpt {
class ChatGptManager;
}

namespace corvanel::api {

using base::Guarded;

using ChatIdSet = std::unordered_set<std::string>;

// Subject-inference bookkeeping; inference does nothing while `enabled` is off.
struct SubjectingState {
  Guarded<ChatIdSet> in_flight;
  // A one-permit lock that inference holds across waits; free at start.
  base::AsyncMutex gate;
  bool enabled = true;
};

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

inline constexpr std::size_t kImportPermits = 3;

struct AppState {
  std::filesystem::path data_dir;
  std::filesystem::path settings_path;
  agents::titles::TitlingState titling;
  std::optional<std::filesystem::path> ui_dir;
  StaticFileCache ui_files;
  std::optional<AppVersionInfo> version_info;
  SubjectingState subjecting;
  std::shared_ptr<store::session::ChatStore> chats;
  std::shared_ptr<store::attachments::AttachmentStore> attachments;
  std::shared_ptr<store::graph::GraphStore> graph;
  // The one knowledge-map reader, shared by the identity audits and the turns' listing tools.
  std::shared_ptr<const agents::graphmap::GraphMap> graph_map;
  EventBus events;
  // At most three imported notes sources are extracted at the same time.
  base::Semaphore import_permits{kImportPermits};
  // The PDF reader, opened at start; its operations block (run them on the blocking pool).
  corvanel::tools::pdf::PdfEnginePtr pdf;
  std::string launch_token;  // 64 lower-case hex digits
  std::shared_ptr<store::CramStore> cram;
  std::shared_ptr<store::ReviewStore> review;
  BrowserActions browser_actions;
  // The host's end of the sign-in hand-over; register_browser_action sends into it.
  std::optional<HostChannelSender> host_channel;
  JobRecoveryGate last_job_recovery;
  std::shared_ptr<remote::RemoteState> remote;
  // The system keychain when it passed its start-up probe; null: secrets stay in protected
  // files. The host opens it at start and hands it over in the core's configuration.
  store::secrets::SecretStore secret_store;
  // The learner's provider keys (auth.json, or the keychain).
  std::shared_ptr<const store::credentials::ApiKeyStore> api_keys;
  // The ChatGPT sign-in record's storage (chatgpt-credentials.json, tokens in the keychain).
  std::shared_ptr<const store::credentials::ChatGptTokenStore> chatgpt_tokens;
  // The learner's ChatGPT sign-in, its live model catalogue and its credential leases; null
  // when it could not be built (or the state was built without an executor): the ChatGPT
  // provider is then not available.
  std::shared_ptr<providers::chatgpt::ChatGptManager> chatgpt;
  // Where turns and background roles get their engines; null only for a state built without
  // an executor and without one in the configuration (tests of other parts).
  std::shared_ptr<const engine::EngineSource> engines;
  std::shared_ptr<store::JobStore> jobs;
  // The running chat turns, their last failures, parked dismissals and compaction marks.
  turns::LiveTurnRegistry live_turns;
  // Notes for chats' turns (job results, steering, the probe's hand-off) and the wake tasks
  // that start a turn for them. Its wake tasks run only when the state was built with an
  // executor.
  agents::jobs::JobRegistryPtr job_registry;
  // The knowledge-extraction runs, their gates, progress and last failures.
  std::shared_ptr<agents::extraction::ExtractionRegistry> extraction;

  // Takes the data folder and the titling settings from `config`; new_app_state fills the rest.
  explicit AppState(const CoreConfig& config);
};

// Builds the state from the host's configuration and the launch token. Cannot fail. Given an
// executor, it also starts the state's background tasks there: the device-list watcher, the
// relay of extraction progress to the event bus and, when the configuration asks for it, the
// remote listener's autostart.
std::shared_ptr<AppState> new_app_state(CoreConfig config, std::string launch_token,
                                        std::optional<boost::asio::any_io_executor> executor = std::nullopt);

// Publishes every extraction event on the bus as activity-changed, followed by record-changed
// for the source after a batch's end; a receiver that fell behind publishes activity-changed.
// Ends when the registry's channel closes.
boost::asio::awaitable<void> relay_extraction_progress(agents::extraction::ExtractionEventReceiver progress,
                                                       EventBus events);

// The settings as they stand now (settings.json re-read on every call; defaults when it is
// missing, unreadable or damaged).
store::settings::SettingsView load_settings(const AppState& state);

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
