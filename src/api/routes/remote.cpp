#include "api/routes/remote.h"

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
constexpr std::string_view kTarget = "corvanel_api::remote";

net::Response error_response(int status, std::string_view message, std::optional<std::string_view> code = {}) {
  return remote::to_response(remote::json_error_reply(static_cast<unsigned>(status), message, code));
}

// The body as one JSON value: a Content-Type other than JSON answers 415, a body that is not
// exactly one JSON value 400, both as plain text.
asio::awaitable<std::expected<Json, net::Response>> json_body(net::Request& request) {
  auto type = request.headers.get("Content-Type").value_or("");
  auto media = type.substr(0, type.find(';'));
  if (!net::iequals_ascii(base::trim(media), "application/json")) {
    co_return std::unexpected(
        net::Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  auto body = co_await request.body();
  if (!body) co_return std::unexpected(body.error().response());
  auto parsed = base::parse_json(*body);
  if (!parsed) {
    co_return std::unexpected(
        net::Response::text(400, "Failed to parse the request body as JSON: " + parsed.error().message));
  }
  co_return std::move(*parsed);
}

// "serving" or "autostart": absent or null gives nothing; a boolean gives it; else an error.
std::expected<std::optional<bool>, net::Response> optional_flag(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return std::nullopt;
  if (body[key].is_boolean()) return body[key].get<bool>();
  return std::unexpected(error_response(400, std::string(key) + " must be a boolean"));
}

asio::awaitable<net::Response> start_serving(std::shared_ptr<AppState> state, const Json& body) {
  auto& remote = *state->remote;
  std::pair<std::string, std::uint16_t> current;
  {
    auto guard = co_await remote.slot_lock.lock();
    if (remote.slot.last_requested) {
      current = *remote.slot.last_requested;
    } else {
      auto record = store::read_server_record(remote.record_path);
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
    if (!in_range) co_return error_response(400, "port must be an integer from 0 to 65535");
    port = static_cast<std::uint16_t>(value.get<std::int64_t>());
  }
  std::string host = current.first;
  if (body.contains("host") && !body["host"].is_null()) {
    const Json& value = body["host"];
    if (!value.is_string() || base::trim(value.get_ref<const std::string&>()).empty()) {
      co_return error_response(400, "host must be a non-empty string");
    }
    host = std::string(base::trim(value.get_ref<const std::string&>()));
  }
  remote::StartOptions options{host, std::nullopt, port, true};
  auto started = co_await remote::start_remote_listener(remote, state, std::move(options));
  if (!started) {
    log::warn(kTarget, "remote server did not start error={}", started.error().message);
    co_return remote::to_response(started.error().reply());
  }
  co_return net::Response::json(200, *started);
}

}  // namespace

asio::awaitable<net::Response> remote_server_settings(std::shared_ptr<AppState> state, Json body) {
  auto serving = optional_flag(body, "serving");
  if (!serving) co_return std::move(serving.error());
  auto autostart = optional_flag(body, "autostart");
  if (!autostart) co_return std::move(autostart.error());
  if (!*serving && !*autostart) co_return error_response(400, "give serving and/or autostart (booleans)");
  auto& remote = *state->remote;
  if (*autostart) {
    auto guard = co_await remote.slot_lock.lock();
    auto record = store::read_server_record(remote.record_path);
    record.autostart = **autostart;
    if (auto saved = store::save_server_record(remote.record_path, record); !saved) {
      co_return error_response(500, "the remote-server setting could not be saved: " + saved.error().message);
    }
  }
  if (!*serving) co_return net::Response::json(200, co_await remote::remote_server_status(remote));
  if (!**serving) co_return net::Response::json(200, co_await remote::stop_remote_server(remote));
  co_return co_await start_serving(std::move(state), body);
}

net::Handler remote_hello_route(const std::shared_ptr<AppState>& state) {
  return [version = state->remote->version](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::json(200, Json{{"app", "corvanel"}, {"version", version}, {"apiCompat", 1}});
  };
}

net::Handler list_remote_devices_route(const std::shared_ptr<AppState>& state) {
  return [devices = state->remote->devices](net::Request&) -> asio::awaitable<net::Response> {
    auto listed = devices->list_devices();
    if (!listed) co_return remote::to_response(remote::device_error_reply(listed.error()));
    Json rows = Json::array();
    for (const auto& device : *listed) rows.push_back(device.to_json());
    co_return net::Response::json(200, Json{{"devices", std::move(rows)}});
  };
}

net::Handler add_remote_device_route(const std::shared_ptr<AppState>& state) {
  return [devices = state->remote->devices](net::Request& request) -> asio::awaitable<net::Response> {
    auto body = co_await json_body(request);
    if (!body) co_return std::move(body.error());
    if (!body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
      co_return error_response(400, "name must be a string", "invalid_device_name");
    }
    auto register_it = [devices, name = (*body)["name"].get<std::string>()] { return devices->register_device(name); };
    auto added = co_await base::run_blocking(std::move(register_it));
    if (!added) co_return remote::to_response(remote::device_error_reply(added.error()));
    log::info(kTarget, "remote device added device={}", added->name);
    co_return net::Response::json(200, Json{{"name", added->name}, {"token", added->token}});
  };
}

net::Handler revoke_remote_device_route(const std::shared_ptr<AppState>& state) {
  return [devices = state->remote->devices](net::Request& request) -> asio::awaitable<net::Response> {
    auto revoke_it = [devices, name = std::string(request.param("name"))] { return devices->revoke_device_token(name); };
    auto revoked = co_await base::run_blocking(std::move(revoke_it));
    if (!revoked) co_return remote::to_response(remote::device_error_reply(revoked.error()));
    log::info(kTarget, "remote device revoked device={}", *revoked);
    co_return net::Response(204);
  };
}

net::Handler get_remote_server_route(const std::shared_ptr<AppState>& state) {
  return [remote = state->remote](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::json(200, co_await remote::remote_server_status(*remote));
  };
}

net::Handler put_remote_server_route(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  return [weak](net::Request& request) -> asio::awaitable<net::Response> {
    auto body = co_await json_body(request);
    if (!body) co_return std::move(body.error());
    auto state = weak.lock();
    if (!state) co_return error_response(503, "the core is shutting down");
    co_return co_await remote_server_settings(std::move(state), std::move(*body));
  };
}

}  // namespace corvanel::api
