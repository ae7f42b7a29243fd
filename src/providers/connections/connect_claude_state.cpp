/*
 * Holds the connection status behind one mutex and the sign-in cancel handle behind another, and
 * renders the status as the JSON entry of the subscription list. A writer changes the status
 * through update() and then calls publish_connected(), because available() reads a separate flag
 * that does not follow the status by itself. Handles leave their slot under the lock but are
 * cancelled after it is released.
 */
#include "providers/connections/connect_claude_state.h"

#include "net/client.h"
#include "platform/target.h"
#include "providers/transport.h"
#include "store/paths.h"

namespace corvanel::providers::connections {

ConnectClaudeState::ConnectClaudeState(ReleasePins pins, std::filesystem::path data_dir, net::HttpClient client,
                                       std::vector<std::string> program_environment)
    : pins_(std::move(pins)),
      data_dir_(std::move(data_dir)),
      client_(std::make_unique<net::HttpClient>(std::move(client))),
      program_environment_(std::move(program_environment)) {}

ConnectClaudeState::~ConnectClaudeState() = default;

std::filesystem::path ConnectClaudeState::install_path() const {
  return store::cli_path(data_dir_, pins_.version) / std::string(platform::kClaudeBinaryName);
}

std::filesystem::path ConnectClaudeState::config_dir() const { return store::claude_config_dir(data_dir_); }

ClaudeStatus ConnectClaudeState::snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void ConnectClaudeState::publish_connected() {
  std::lock_guard lock(status_mutex_);
  // The value is computed and stored under the lock, so two publishers cannot leave an older
  // result behind a newer one. The release store pairs with the acquire load in available().
  available_.store(status_.install_ok && status_.connected, std::memory_order_release);
}

void ConnectClaudeState::set_sign_in_handle(base::CancelSignal handle) {
  std::optional<base::CancelSignal> replaced;
  {
    std::lock_guard lock(slot_mutex_);
    replaced = std::exchange(sign_in_handle_, std::move(handle));
  }
  // Cancelled outside the lock, so that whatever the cancel sets off may take slot_mutex_ again,
  // for instance through clear_sign_in_handle; std::mutex is not recursive.
  if (replaced) replaced->cancel();
}

// fetch_add returns the old count, hence the + 1: the first run is number 1, and the initial 0
// belongs to no run.
std::uint64_t ConnectClaudeState::begin_sign_in_run() { return current_run_.fetch_add(1, std::memory_order_acq_rel) + 1; }

void ConnectClaudeState::clear_sign_in_handle(const base::CancelSignal& handle) {
  std::lock_guard lock(slot_mutex_);
  if (sign_in_handle_ && *sign_in_handle_ == handle) sign_in_handle_.reset();
}

void ConnectClaudeState::cancel_sign_in() {
  std::optional<base::CancelSignal> taken;
  {
    std::lock_guard lock(slot_mutex_);
    // Emptying the slot makes a second cancel a no-op.
    taken = std::exchange(sign_in_handle_, std::nullopt);
  }
  if (taken) taken->cancel();
}

std::shared_ptr<ConnectClaudeState> new_connect_claude_state(boost::asio::any_io_executor executor, ReleasePins pins,
                                                             std::filesystem::path data_dir,
                                                             std::vector<std::string> program_environment) {
  net::ClientOptions options;
  options.user_agent = std::string(kProviderUserAgent);
  options.connect_timeout = std::chrono::seconds(30);
  // The executor is not moved here because the fallback needs it again.
  auto client = net::HttpClient::create(executor, std::move(options));
  // A client that cannot be built with these settings falls back to the defaults.
  if (!client) client = net::HttpClient::create(executor);
  return std::make_shared<ConnectClaudeState>(std::move(pins), std::move(data_dir), std::move(*client),
                                              std::move(program_environment));
}

namespace {

// Gives null, a plain text, or an object such as {"downloading":{"received":1024,"total":null}}
// while the size is unknown. The last return takes whatever is left, so a new ConnectPhase
// alternative needs its own branch before it.
Json phase_json(const std::optional<ConnectPhase>& phase) {
  if (!phase) return nullptr;
  if (const auto* downloading = std::get_if<PhaseDownloading>(&*phase)) {
    Json progress = Json::object();
    progress["received"] = downloading->received;
    progress["total"] = downloading->total ? Json(*downloading->total) : Json(nullptr);
    Json out = Json::object();
    out["downloading"] = std::move(progress);
    return out;
  }
  if (std::holds_alternative<PhaseVerifying>(*phase)) return "verifying";
  return "waiting-for-sign-in";
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json claude_subscription_status_json(const ConnectClaudeState& state) {
  const ClaudeStatus status = state.snapshot();
  Json out = Json::object();
  out["id"] = "claude";
  // Taken from the snapshot and not from the atomic flag, so it agrees with the other fields of
  // this answer even before a change is published.
  out["available"] = status.install_ok && status.connected;
  out["connected"] = status.connected;
  out["pending"] = status.phase.has_value();
  out["phase"] = phase_json(status.phase);
  out["installOk"] = status.install_ok;
  out["installDetail"] = optional_text(status.install_detail);
  out["subscriptionType"] = status.sign_in ? optional_text(status.sign_in->subscription_type) : Json(nullptr);
  out["loginExpiresAt"] = status.sign_in ? optional_text(status.sign_in->login_expires_at) : Json(nullptr);
  out["lastError"] = optional_text(status.last_error);
  out["pinnedVersion"] = state.pins().version;
  return out;
}

void cancel_claude_sign_in(ConnectClaudeState& state) { state.cancel_sign_in(); }

void forget_claude_status(ConnectClaudeState& state) {
  state.update([](ClaudeStatus& status) {
    status.connected = false;
    status.sign_in.reset();
  });
  // Must stay outside the update above, which holds the same mutex that this call locks.
  state.publish_connected();
}

void publish_claude_connected(ConnectClaudeState& state) { state.publish_connected(); }

}  // namespace corvanel::providers::connections
