#include "api/remote/listener.h"

#include "api/remote/layers.h"
#include "api/remote/policy.h"
#include "api/remote/remote_state.h"
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "net/server.h"
#include "net/tls.h"
#include "store/integration_files.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvanel::api::remote {

struct BoundListener::Parts {
  std::string host;  // as requested
  std::string url;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::endpoint bound;
  std::shared_ptr<net::TlsConfig> tls;
  bool private_only = false;
};

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kListenerLog = "corvanel_api::remote::server";

ListenerError from_tls_error(const net::TlsError& error) {
  switch (error.kind) {
    case net::TlsError::Kind::certificate: return ListenerError::tls_certificate(error.path, error.cause);
    case net::TlsError::Kind::private_key: return ListenerError::tls_private_key(error.path, error.cause);
    case net::TlsError::Kind::pair: break;
  }
  return ListenerError::tls_pair(error.cause);
}

// The addresses to bind, in resolver order; nothing when the host does not resolve.
asio::awaitable<std::optional<std::vector<tcp::endpoint>>> resolve_host(std::string host, std::uint16_t port) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{{literal, port}};
  auto lookup = [host = std::move(host), port]() -> std::optional<std::vector<tcp::endpoint>> {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code error;
    auto results = resolver.resolve(host, std::to_string(port), error);
    if (error || results.empty()) return std::nullopt;
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return endpoints;
  };
  co_return co_await base::run_blocking(std::move(lookup));
}

// The serve task's server: answers the error text when serving failed.
asio::awaitable<std::optional<std::string>> serve_listener(tcp::acceptor acceptor, net::Handler router,
                                                           base::CancelSignal stop, net::ServerOptions options) {
  try {
    co_await net::serve_until(net::start_server(std::move(acceptor), std::move(router), std::move(options)),
                              std::move(stop));
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;  // an abort, not a failure
    co_return std::string(error.what());
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  co_return std::nullopt;
}

// Records host and port in remote-listener.json (on the blocking pool); a failure is logged.
asio::awaitable<void> remember_address(const RemoteState& remote, std::string host, std::uint16_t port) {
  auto remember = [path = remote.record_path, host = std::move(host), port] {
    auto record = store::read_server_record(path);
    if (record.host == host && record.port == port) return;
    record.host = host;
    record.port = port;
    if (auto saved = store::save_server_record(path, record); !saved) {
      log::warn(kListenerLog, "could not remember the remote server's host/port error={}", saved.error().cause_text());
    }
  };
  co_await base::run_blocking(std::move(remember));
}

// The address checks and the bind: the listener exists but nothing is accepted yet.
asio::awaitable<std::expected<BoundListener::Parts, ListenerError>> bind_listener(const StartOptions& options,
                                                                                 const std::optional<TlsFiles>& tls_files) {
  std::shared_ptr<net::TlsConfig> tls;
  if (tls_files) {
    auto loaded = net::load_tls_config(tls_files->certificate_chain, tls_files->private_key);
    if (!loaded) co_return std::unexpected(from_tls_error(loaded.error()));
    tls = std::move(*loaded);
  }
  std::string host = normalize_listen_host(options.host);
  auto endpoints = co_await resolve_host(std::move(host), options.port);
  if (!endpoints || endpoints->empty()) co_return std::unexpected(ListenerError::unresolvable(options.host));

  std::optional<std::vector<IpAddress>> interfaces;
  if (std::ranges::any_of(*endpoints, [](const auto& e) { return e.address().is_unspecified(); })) {
    interfaces = list_interface_addresses();
  }
  auto policy = first_public_address(*endpoints, interfaces, tls != nullptr);
  if (!policy) co_return std::unexpected(ListenerError::plain_http_refused(policy.error().description));

  const auto executor = co_await asio::this_coro::executor;
  std::optional<tcp::acceptor> acceptor;
  std::string last_cause;
  for (const auto& endpoint : *endpoints) {
    auto bound = net::bind_tcp(executor, endpoint);
    if (bound) {
      acceptor.emplace(std::move(*bound));
      break;
    }
    last_cause = bound.error().message();
  }
  if (!acceptor) {
    co_return std::unexpected(ListenerError::listen(options.host + ":" + std::to_string(options.port), last_cause));
  }
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) co_return std::unexpected(ListenerError::listen(options.host, ec.message()));

  // Named: g++ 12 mishandles a braced aggregate in a co_return.
  BoundListener::Parts parts{.host = options.host,
                             .url = listener_url(options.host, bound, tls != nullptr, interfaces),
                             .acceptor = std::move(*acceptor),
                             .bound = bound,
                             .tls = std::move(tls),
                             .private_only = *policy};
  co_return std::move(parts);
}

// Serving a bound listener: its router and serve task.
RunningListener serve_bound_listener(const std::shared_ptr<AppState>& state, BoundListener::Parts parts) {
  RunningListener running;
  running.host = std::move(parts.host);
  running.url = std::move(parts.url);
  running.bound = parts.bound;
  running.tls = parts.tls != nullptr;
  running.private_only = parts.private_only;

  const auto executor = parts.acceptor.get_executor();
  net::Handler router = end_streams_on_remote_stop(running.stop_signal)(build_router(state));
  net::ServerOptions server_options;
  server_options.tls = std::move(parts.tls);
  server_options.log_target = "corvanel_api::remote::listener";
  auto serve = serve_listener(std::move(parts.acceptor), std::move(router), running.stop_signal, std::move(server_options));
  running.task = base::spawn_task(executor, run_remote_listener(std::move(serve), running.failure), "remote listener");

  log::info(kListenerLog, "remote server listening url={} bound={} tls={} private_only={}", running.url,
            url_host(parts.bound.address()) + ":" + std::to_string(parts.bound.port()), running.tls,
            running.private_only);
  return running;
}

// The start once the previous listener is gone; the caller holds the slot lock. A listener
// bound beforehand is served as it is.
asio::awaitable<std::expected<Json, ListenerError>> start_in_slot(RemoteState& remote,
                                                                 const std::shared_ptr<AppState>& state,
                                                                 const StartOptions& options,
                                                                 std::optional<BoundListener::Parts> bound) {
  ListenerSlot& slot = remote.slot;
  if (slot.running) {
    RunningListener previous = std::move(*slot.running);
    slot.running.reset();
    co_await shutdown_running_listener(std::move(previous));
  }
  if (options.tls_files) slot.tls_files = options.tls_files;
  slot.last_requested = {options.host, options.port};

  if (!bound) {
    auto opened = co_await bind_listener(options, slot.tls_files);
    if (!opened) {
      slot.last_error = opened.error().message;
      co_return std::unexpected(std::move(opened.error()));
    }
    bound = std::move(*opened);
  }
  slot.running = serve_bound_listener(state, std::move(*bound));
  slot.last_error.reset();
  if (options.remember) co_await remember_address(remote, options.host, options.port);
  co_return co_await remote_server_status_now(remote.record_path, slot);
}

}  // namespace

asio::awaitable<std::expected<Json, ListenerError>> start_remote_listener(RemoteState& remote,
                                                                         std::shared_ptr<AppState> state,
                                                                         StartOptions options) {
  auto guard = co_await remote.slot_lock.lock();
  co_return co_await start_in_slot(remote, state, options, std::nullopt);
}

asio::awaitable<std::expected<BoundListener, ListenerError>> bind_remote_listener(StartOptions options) {
  auto parts = co_await bind_listener(options, options.tls_files);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  BoundListener bound;
  bound.url = parts->url;
  bound.parts = std::make_shared<BoundListener::Parts>(std::move(*parts));
  co_return bound;
}

asio::awaitable<std::expected<Json, ListenerError>> start_remote_listener(RemoteState& remote,
                                                                         std::shared_ptr<AppState> state,
                                                                         StartOptions options, BoundListener bound) {
  auto guard = co_await remote.slot_lock.lock();
  std::optional<BoundListener::Parts> parts;
  if (bound.parts) parts = std::move(*bound.parts);
  co_return co_await start_in_slot(remote, state, options, std::move(parts));
}

asio::awaitable<void> autostart_remote_server(std::shared_ptr<AppState> state) {
  const auto record = co_await load_server_record(state->remote->record_path);
  if (!record.autostart) co_return;
  StartOptions options{record.host, std::nullopt, record.port, false};
  auto started = co_await start_remote_listener(*state->remote, state, std::move(options));
  if (!started) log::warn(kListenerLog, "remote server autostart failed error={}", started.error().message);
}

}  // namespace corvanel::api::remote
