#pragma once
// Starting the remote listener: the second listener of the core, serving the whole API router
// to paired devices on a chosen host and port, over HTTPS when certificate files are known and
// over plain HTTP only when every address it exposes is private.
//
// The start holds the remote state's slot lock throughout. It first shuts down a listener
// that runs, then resolves, applies the bind policy, binds, and spawns the serve task. On
// success the slot holds the new listener and the status object is answered; on failure
// nothing serves and the error's text stays in the slot for the status.
#include "api/remote/server.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::api {
struct AppState;
}

namespace corvanel::api::remote {

struct RemoteState;

struct StartOptions {
  std::string host;  // as the caller received it (blanks and brackets allowed)
  std::optional<TlsFiles> tls_files;  // absent: the pair remembered from an earlier start
  std::uint16_t port = 0;
  bool remember = false;  // write a changed host or port to remote-listener.json
};

boost::asio::awaitable<std::expected<Json, ListenerError>> start_remote_listener(RemoteState& remote,
                                                                                std::shared_ptr<AppState> state,
                                                                                StartOptions options);

// A listener bound ahead of its serving: the server binds before its banner, while the state
// it serves does not exist yet. Connections wait in the listen queue until it is served.
struct BoundListener {
  struct Parts;  // the bound socket and what its serving needs (listener.cpp)
  std::string url;  // as the status shows it
  std::shared_ptr<Parts> parts;
};

// The address checks and the bind of a start, with the certificate files of `options` only.
boost::asio::awaitable<std::expected<BoundListener, ListenerError>> bind_remote_listener(StartOptions options);

// start_remote_listener serving `bound` (bound from the same options) instead of binding.
boost::asio::awaitable<std::expected<Json, ListenerError>> start_remote_listener(RemoteState& remote,
                                                                                std::shared_ptr<AppState> state,
                                                                                StartOptions options,
                                                                                BoundListener bound);

// The desktop start-up's task: starts the listener from remote-listener.json when its
// autostart flag is set (plain HTTP, nothing remembered); logs a failure.
boost::asio::awaitable<void> autostart_remote_server(std::shared_ptr<AppState> state);

}  // namespace corvanel::api::remote
