#pragma once
// The one shared record of the learner's Claude connection, made once at start and shared by
// reference: the release pins and the data folder the install needs, the outgoing HTTP client
// of the downloads, the status the subscription list shows, the handle that cancels a waiting
// sign-in, and the published availability flag (installOk and connected, as last published).
//
// Two plain mutexes, never held together and never across a wait: one for the status, one for
// the sign-in cancellation slot. The availability flag is an atomic that others read without
// a lock; it is only ever written as (installOk and connected) under the status mutex.
#include "base/async/cancel.h"
#include "base/async/mutex.h"
#include "base/json.h"
#include "providers/connections/release_pins.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanel::net {
class HttpClient;
}

namespace corvanel::providers::connections {

struct PhaseDownloading {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  friend bool operator==(const PhaseDownloading&, const PhaseDownloading&) = default;
};
struct PhaseVerifying {
  friend bool operator==(PhaseVerifying, PhaseVerifying) = default;
};
struct PhaseWaitingForSignIn {
  friend bool operator==(PhaseWaitingForSignIn, PhaseWaitingForSignIn) = default;
};
using ConnectPhase = std::variant<PhaseDownloading, PhaseVerifying, PhaseWaitingForSignIn>;

// What the last successful sign-in probe read of the program's sign-in status.
struct ClaudeSignInSummary {
  bool logged_in = false;
  std::optional<std::string> subscription_type;
  std::optional<std::string> login_expires_at;
};

struct ClaudeStatus {
  std::optional<ConnectPhase> phase;  // none: no run is in a pending step
  std::optional<std::string> install_detail;
  std::optional<std::string> last_error;
  std::optional<ClaudeSignInSummary> sign_in;
  bool install_ok = false;
  bool connected = false;
};

class ConnectClaudeState {
 public:
  // The client sends User-Agent "corvanel/0.1.0" with a 30 s connect time-out; the download
  // adds the stall and total time-outs of its own requests. `program_environment`: the
  // complete environment ("NAME=value") of every short run of the program (version, sign-in
  // status, sign-in), the same cleaned one a turn's program gets, so that a credential in
  // the server's own environment cannot make the program look signed in.
  ConnectClaudeState(ReleasePins pins, std::filesystem::path data_dir, net::HttpClient client,
                     std::vector<std::string> program_environment = {});
  ~ConnectClaudeState();
  ConnectClaudeState(const ConnectClaudeState&) = delete;
  ConnectClaudeState& operator=(const ConnectClaudeState&) = delete;

  const ReleasePins& pins() const { return pins_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const net::HttpClient& client() const { return *client_; }
  // data folder / cli / pinned version / the program's file name.
  std::filesystem::path install_path() const;
  // data folder / claude-config: where the program keeps its sign-in.
  std::filesystem::path config_dir() const;
  const std::vector<std::string>& program_environment() const { return program_environment_; }

  // A short, consistent change of the status under its mutex; `fn` must not wait.
  template <class F>
  void update(F&& fn) {
    std::lock_guard lock(status_mutex_);
    fn(status_);
  }
  ClaudeStatus snapshot() const;
  // The flag set to (installOk and connected) under the status mutex.
  void publish_connected();
  bool available() const { return available_.load(std::memory_order_acquire); }

  // The sign-in cancellation slot: a run that is about to wait for the learner stores its
  // handle (not before: a "cancel" during the install finds the slot empty and the download
  // goes on); a new run's handle replaces the old one (which is cancelled), and a run clears
  // only its own.
  void set_sign_in_handle(base::CancelSignal handle);
  // A Connect Claude run begins and becomes the current run, whose number it gets. Only the
  // current run clears the phase and records its outcome, so an older run that a newer one
  // replaced leaves the newer one's status alone. Check `is_current_run` inside `update`: a
  // newer run begins before it writes any status, so the check and the write are one step for it.
  std::uint64_t begin_sign_in_run();
  bool is_current_run(std::uint64_t run) const { return current_run_.load(std::memory_order_acquire) == run; }
  void clear_sign_in_handle(const base::CancelSignal& handle);
  void cancel_sign_in();

  // Held by the install for its whole run: one install at a time.
  const base::AsyncMutex& install_gate() const { return install_gate_; }

 private:
  ReleasePins pins_;
  std::filesystem::path data_dir_;
  std::unique_ptr<net::HttpClient> client_;
  std::vector<std::string> program_environment_;
  mutable std::mutex status_mutex_;
  ClaudeStatus status_;
  std::mutex slot_mutex_;
  std::optional<base::CancelSignal> sign_in_handle_;
  std::atomic<std::uint64_t> current_run_{0};
  std::atomic<bool> available_{false};
  base::AsyncMutex install_gate_;
};

// Builds the client (falling back to a default one should that fail) and the record with
// every status field at its initial value.
std::shared_ptr<ConnectClaudeState> new_connect_claude_state(boost::asio::any_io_executor executor, ReleasePins pins,
                                                             std::filesystem::path data_dir,
                                                             std::vector<std::string> program_environment = {});

// The Claude entry of the subscription list, one snapshot: id, available, connected, pending,
// phase, installOk, installDetail, subscriptionType, loginExpiresAt, lastError, pinnedVersion.
Json claude_subscription_status_json(const ConnectClaudeState& state);

void cancel_claude_sign_in(ConnectClaudeState& state);
// Clears connected and the cached sign-in status, then publishes the flag (now false).
void forget_claude_status(ConnectClaudeState& state);
void publish_claude_connected(ConnectClaudeState& state);

}  // namespace corvanel::providers::connections
