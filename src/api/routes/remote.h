#pragma once
// The six routes under /api/remote/: the hello route any client may call, and the pairing,
// listing and revoking of devices and the remote listener's settings, which the
// authentication layer leaves to the local page alone.
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler remote_hello_route(const std::shared_ptr<AppState>& state);
net::Handler list_remote_devices_route(const std::shared_ptr<AppState>& state);
net::Handler add_remote_device_route(const std::shared_ptr<AppState>& state);
net::Handler revoke_remote_device_route(const std::shared_ptr<AppState>& state);
net::Handler get_remote_server_route(const std::shared_ptr<AppState>& state);
net::Handler put_remote_server_route(const std::shared_ptr<AppState>& state);

// The PUT's body: saves `autostart`, then starts, restarts or stops the listener by `serving`.
boost::asio::awaitable<RouteResult> remote_server_settings(std::shared_ptr<AppState> state, Json body);

}  // namespace corvanel::api
