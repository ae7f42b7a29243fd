#include "api/routes/remote.h"

#include "api/remote/remote_state.h"
#include "api/route.h"
#include "api/remote/layers.h"
#include "api/remote/listener.h"
#include "base/async/runtime.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/unicode.h"
#include "store/integration_files.h"

namespace corvanel::api {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kRemoteLog = "corvanel_api::remote";

// "serving" or "autostart": absent or null gives nothing; a boolean gives it; else an error.
std::expected<std::optional<bool>, ApiError> optional_flag(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return std::nullopt;
  if (body[key].is_boolean()) return body[key].get<bool>();
  return std::unexpected(bad_request(std::string(key) + " must be a boolean"));
}

asio::awaitable<RouteResult> start_serving(std::shared_ptr<AppState> state, const Json& body) {
  auto& remote = *state->remote;
  std::pair<std::string, std::uint16_t> current;
  {
    auto guard = co_await remote.slot_lock.lock();
    if (remote.slot.last_requested) {
      current = *remote.slot.last_requested;
    } else {
      auto record = co_await remote::load_server_record(remote.record_path);
      current = {record.host, record.port};
    }
  }
  std::uint16_t port = current.second;
  if (body.contains("port") && !body["port"].is_null()) {
    const Json& value = body["port"];
    // Integers only: 8700.0 and 1e3 are floats here.
    const bool in_range = value.is_number_unsigned()  ? value.get<std::uint64_t>() <= 65535
                          : value.is_number_integer() ? value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535
                                                      : false;
    if (!in_range) co_return std::unexpected(bad_request("port must be an integer from 0 to 65535"));
    port = static_cast<std::uint16_t>(value.get<std::int64_t>());
  }
  std::string host = current.first;
  if (body.contains("host") && !body["host"].is_null()) {
    const Json& value = body["host"];
    if (!value.is_string() || base::trim(value.get_ref<const std::string&>()).empty()) {
      co_return std::unexpected(bad_request("host must be a non-empty string"));
    }
    host = std::string(base::trim(value.get_ref<const std::string&>()));
  }
  remote::StartOptions options{host, std::nullopt, port, true};
  auto started = co_await remote::start_remote_listener(remote, state, std::move(options));
  if (!started) {
    log::warn(kRemoteLog, "remote server did not start error={}", started.error().message);
    co_return std::unexpected(started.error().to_api_error());
  }
  co_return net::Response::json(200, *started);
}

}  // namespace

asio::awaitable<RouteResult> remote_server_settings(std::shared_ptr<AppState> state, Json body) {
  auto serving = optional_flag(body, "serving");
  if (!serving) co_return std::unexpected(std::move(serving.error()));
  auto autostart = optional_flag(body, "autostart");
  if (!autostart) co_return std::unexpected(std::move(autostart.error()));
  if (!*serving && !*autostart) co_return std::unexpected(bad_request("give serving and/or autostart (booleans)"));
  auto& remote = *state->remote;
  if (*autostart) {
    auto guard = co_await remote.slot_lock.lock();
    auto save_it = [path = remote.record_path, autostart = **autostart] {
      auto record = store::read_server_record(path);
      record.autostart = autostart;
      return store::save_server_record(path, record);
    };
    if (auto saved = co_await base::run_blocking(std::move(save_it)); !saved) {
      co_return std::unexpected(to_api_error("the remote-server setting could not be saved", saved.error()));
    }
  }
  if (!*serving) co_return net::Response::json(200, co_await remote::remote_server_status(remote));
  if (!**serving) co_return net::Response::json(200, co_await remote::stop_remote_server(remote));
  co_return co_await start_serving(std::move(state), body);
}

net::Handler remote_hello_route(const std::shared_ptr<AppState>& state) {
  // The answer is fixed when the route is built: encoded once, copied per request.
  auto hello = std::make_shared<const net::Response>(
      net::Response::json(200, Json{{"app", "corvanel"}, {"version", state->remote->version}, {"apiCompat", 1}}));
  return api_route(state, [hello](net::Request&, std::shared_ptr<AppState>) -> asio::awaitable<RouteResult> { co_return *hello; });
}

net::Handler list_remote_devices_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto list_it = [devices = state->remote->devices] { return devices->list_devices(); };
    auto listed = co_await base::run_blocking(std::move(list_it));
    if (!listed) co_return std::unexpected(remote::device_api_error(listed.error()));
    Json rows = Json::array();
    for (const auto& device : *listed) rows.push_back(device.to_json());
    co_return net::Response::json(200, Json{{"devices", std::move(rows)}});
  });
}

net::Handler add_remote_device_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    if (!body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
      co_return std::unexpected(api_error(ApiStatus::bad_request, "invalid_device_name", "name must be a string"));
    }
    auto register_it = [devices = state->remote->devices, name = (*body)["name"].get<std::string>()] { return devices->register_device(name); };
    auto added = co_await base::run_blocking(std::move(register_it));
    if (!added) co_return std::unexpected(remote::device_api_error(added.error()));
    log::info(kRemoteLog, "remote device added device={}", added->name);
    co_return net::Response::json(200, Json{{"name", added->name}, {"token", added->token}});
  });
}

net::Handler revoke_remote_device_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto revoke_it = [devices = state->remote->devices, name = std::string(request.param("name"))] { return devices->revoke_device_token(name); };
    auto revoked = co_await base::run_blocking(std::move(revoke_it));
    if (!revoked) co_return std::unexpected(remote::device_api_error(revoked.error()));
    log::info(kRemoteLog, "remote device revoked device={} earlier={}", revoked->name, revoked->earlier);
    co_return net::Response(204);
  });
}

net::Handler get_remote_server_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    co_return net::Response::json(200, co_await remote::remote_server_status(*state->remote));
  });
}

net::Handler put_remote_server_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    co_return co_await remote_server_settings(std::move(state), std::move(*body));
  });
}

}  // namespace corvanel::api
