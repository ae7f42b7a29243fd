#pragma once
// The remote listener's state between requests: the saved record (remote-listener.json, in
// store/integration_files.h), the ListenerSlot with the running listener and the facts of
// the last start, the status object, and the stop.
//
// The slot is guarded by the remote state's asynchronous lock; every function here that takes
// a ListenerSlot expects its caller to hold that lock. A listener whose serve task has ended
// by itself is not serving: reading the slot drops it and keeps its error as the last error,
// so the status never reports a dead listener as serving.
#include "api/remote/policy.h"
#include "api/remote/reply.h"
#include "base/async/cancel.h"
#include "base/async/runtime.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvanel::store {
struct ServerRecord;
}

namespace corvanel::api::remote {

// Why a start of the remote listener failed; `message` is the text the status and the
// callers show.
struct ListenerError {
  enum class Kind { tls_certificate, tls_private_key, tls_pair, plain_http_refused, unresolvable, listen };
  Kind kind;
  std::string message;

  static ListenerError tls_certificate(std::string_view path, std::string_view cause);
  static ListenerError tls_private_key(std::string_view path, std::string_view cause);
  static ListenerError tls_pair(std::string_view cause);
  static ListenerError plain_http_refused(std::string_view description);
  static ListenerError unresolvable(std::string_view host);
  static ListenerError listen(std::string_view address, std::string_view cause);

  // The start-failure error: 400 public_bind_requires_tls, host_unresolvable or tls_invalid;
  // 409 remote_bind_failed.
  ApiError to_api_error() const;
};

struct TlsFiles {
  std::filesystem::path certificate_chain;
  std::filesystem::path private_key;
};

// The error with which a serve task ended, written by the task, read by the slot's holder.
class ServeFailure {
 public:
  void set(std::string error);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
};

struct RunningListener {
  std::string host;  // as requested
  std::string url;
  SocketAddress bound;
  base::CancelSignal stop_signal;  // ends the serve task and the listener's event streams
  base::TaskHandle task;
  bool tls = false;
  bool private_only = false;
  std::shared_ptr<ServeFailure> failure = std::make_shared<ServeFailure>();
};

struct ListenerSlot {
  std::optional<RunningListener> running;
  std::optional<std::pair<std::string, std::uint16_t>> last_requested;
  std::optional<TlsFiles> tls_files;
  std::optional<std::string> last_error;

  // Takes out a listener whose serve task has ended by itself, fires its stop signal and
  // records why it ended as the last error.
  void drop_ended_listener();
};

// The remembered start of remote-listener.json, read on the blocking pool.
boost::asio::awaitable<store::ServerRecord> load_server_record(std::filesystem::path record_path);

// {serving, url, tls, port, host, privateOnly, autostart, error} of the slot and the
// remembered start.
Json remote_server_status_json(const store::ServerRecord& record, ListenerSlot& slot);

// The same with the remembered start read now (on the blocking pool).
boost::asio::awaitable<Json> remote_server_status_now(std::filesystem::path record_path, ListenerSlot& slot);

inline constexpr auto kListenerStopGrace = std::chrono::seconds(3);

// Fires the stop signal, waits at most `grace` for the serve task, then aborts it.
boost::asio::awaitable<void> shutdown_running_listener(RunningListener listener,
                                                       std::chrono::steady_clock::duration grace = kListenerStopGrace);

// The stop: shuts the running listener down (logging "remote server stopped" when there was
// one), clears the last error and answers the status.
boost::asio::awaitable<Json> stop_listener_in_slot(ListenerSlot& slot, const std::filesystem::path& record_path,
                                                   std::chrono::steady_clock::duration grace = kListenerStopGrace);

// The serve task's body around the HTTP server's run: `serve` answers the server's error text
// when it ended with one, which is logged and kept in `failure`.
boost::asio::awaitable<void> run_remote_listener(boost::asio::awaitable<std::optional<std::string>> serve,
                                                 std::shared_ptr<ServeFailure> failure);

}  // namespace corvanel::api::remote
