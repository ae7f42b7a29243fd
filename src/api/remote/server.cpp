/*
 * Builds the listener's start errors, its status object and its stop. The serve task runs inside
 * run_remote_listener, which leaves an error text in the shared ServeFailure; the next status read
 * finds the task finished, turns that text into last_error and empties the slot. A stop takes the
 * listener out of the slot, ends it and answers through the same status code. ServeFailure has its
 * own mutex because the serve task writes it without holding the slot's lock.
 */
#include "api/remote/server.h"

#include "base/log.h"
#include "store/integration_files.h"

namespace corvanel::api::remote {
namespace {

constexpr std::string_view kServerLog = "corvanel_api::remote::server";

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

ListenerError ListenerError::tls_certificate(std::string_view path, std::string_view cause) {
  return {Kind::tls_certificate, joined({"could not read the TLS certificate ", path, ": ", cause})};
}

ListenerError ListenerError::tls_private_key(std::string_view path, std::string_view cause) {
  return {Kind::tls_private_key, joined({"could not read the TLS private key ", path, ": ", cause})};
}

ListenerError ListenerError::tls_pair(std::string_view cause) {
  return {Kind::tls_pair, joined({"the TLS certificate and key do not form a usable pair: ", cause})};
}

ListenerError ListenerError::plain_http_refused(std::string_view description) {
  return {Kind::plain_http_refused,
          joined({"refusing to serve plain HTTP on ", description,
                  ": it is not a private address. Plain HTTP is allowed only on private networks (LAN, Tailscale, "
                  "localhost); give --tls-cert and --tls-key to serve HTTPS on a public address"})};
}

ListenerError ListenerError::unresolvable(std::string_view host) {
  return {Kind::unresolvable, joined({"could not resolve the host ", host})};
}

ListenerError ListenerError::listen(std::string_view address, std::string_view cause) {
  return {Kind::listen, joined({"could not listen on ", address, ": ", cause})};
}

// The three TLS kinds share the code tls_invalid, so a client can tell them apart only by the
// message.
ApiError ListenerError::to_api_error() const {
  switch (kind) {
    case Kind::plain_http_refused: return api_error(ApiStatus::bad_request, "public_bind_requires_tls", message);
    case Kind::unresolvable: return api_error(ApiStatus::bad_request, "host_unresolvable", message);
    case Kind::tls_certificate:
    case Kind::tls_private_key:
    case Kind::tls_pair: return api_error(ApiStatus::bad_request, "tls_invalid", message);
    case Kind::listen: break;
  }
  return api_error(ApiStatus::conflict, "remote_bind_failed", message);
}

void ServeFailure::set(std::string error) {
  std::lock_guard guard(mutex_);
  error_ = std::move(error);
}

std::optional<std::string> ServeFailure::get() const {
  std::lock_guard guard(mutex_);
  return error_;
}

void ListenerSlot::drop_ended_listener() {
  // An empty slot or a task still running leaves last_error as it was.
  if (!running || !running->task.finished()) return;
  // Copied out under the mutex before the reset below gives up the slot's handle on the failure.
  // It is empty when the task ended without an error text, which selects the second message.
  auto error = running->failure->get();
  last_error = error ? "the remote listener stopped with an error: " + *error
                     : std::string("the remote listener stopped unexpectedly");
  running->stop_signal.cancel();
  running.reset();
}

boost::asio::awaitable<store::ServerRecord> load_server_record(std::filesystem::path record_path) {
  // The closure owns the path, so the blocking read holds no reference into this frame.
  auto read_it = [path = std::move(record_path)] { return store::read_server_record(path); };
  co_return co_await base::run_blocking(std::move(read_it));
}

boost::asio::awaitable<Json> remote_server_status_now(std::filesystem::path record_path, ListenerSlot& slot) {
  const auto record = co_await load_server_record(std::move(record_path));
  co_return remote_server_status_json(record, slot);
}

Json remote_server_status_json(const store::ServerRecord& record, ListenerSlot& slot) {
  // Comes before every read of the slot: it may empty `running` and set last_error, and both are
  // reported below.
  slot.drop_ended_listener();
  Json status = Json::object();
  if (slot.running) {
    const auto& r = *slot.running;
    status["serving"] = true;
    status["url"] = r.url;
    status["tls"] = r.tls;
    status["port"] = r.bound.port();
    status["host"] = r.host;
    status["privateOnly"] = r.private_only;
  } else {
    status["serving"] = false;
    status["url"] = nullptr;
    status["tls"] = false;
    // The last requested start wins over the saved one: with 9000 requested and 8080 in the
    // record, a stopped listener reports 9000, and 8080 only while nothing has been requested.
    status["port"] = slot.last_requested ? slot.last_requested->second : record.port;
    status["host"] = slot.last_requested ? slot.last_requested->first : record.host;
    status["privateOnly"] = false;
  }
  status["autostart"] = record.autostart;
  status["error"] = slot.last_error ? Json(*slot.last_error) : Json(nullptr);
  return status;
}

// Takes the listener by value, so its signal and task handle live in this frame until the wait is
// over.
boost::asio::awaitable<void> shutdown_running_listener(RunningListener listener,
                                                       std::chrono::steady_clock::duration grace) {
  // Asks the task to end before the wait starts; the abort is only for a task that outlasts
  // `grace`.
  listener.stop_signal.cancel();
  auto ended = co_await listener.task.join_for(grace);
  if (!ended) listener.task.abort();
}

boost::asio::awaitable<Json> stop_listener_in_slot(ListenerSlot& slot, const std::filesystem::path& record_path,
                                                   std::chrono::steady_clock::duration grace) {
  // Moving from the optional alone would leave it engaged with an emptied listener; the exchange
  // makes the slot read as not serving before the first suspension.
  auto running = std::exchange(slot.running, std::nullopt);
  if (running) {
    co_await shutdown_running_listener(std::move(*running), grace);
    log::info(kServerLog, "remote server stopped");
  }
  // The slot is empty by now, so the status read below finds no ended listener and cannot set the
  // error again.
  slot.last_error.reset();
  co_return co_await remote_server_status_now(record_path, slot);
}

boost::asio::awaitable<void> run_remote_listener(boost::asio::awaitable<std::optional<std::string>> serve,
                                                 std::shared_ptr<ServeFailure> failure) {
  auto error = co_await std::move(serve);
  if (!error) co_return;
  // Logged first, because the move in the next step gives the text away.
  log::error(kServerLog, "remote listener exited with an error error={}", *error);
  failure->set(std::move(*error));
}

}  // namespace corvanel::api::remote
