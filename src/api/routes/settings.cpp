#include "api/routes/settings.h"

#include "api/route.h"
#include "app/settings/actions.h"
#include "base/async/runtime.h"
#include "store/settings/settings_view.h"

#include <utility>

namespace corvanel::api {

net::Handler get_settings_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto read = [path = state->services.settings_path] { return store::settings::read_settings_document(path); };
    auto document = co_await base::run_blocking(std::move(read));
    co_return net::Response::json(200, Json{{"settings", document ? std::move(*document) : Json()}});
  });
}

net::Handler put_settings_section_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto write = [state, section = std::string(request.param("section")), value = std::move(*body)]() mutable {
      return app::write_settings_section(state->services, section, std::move(value));
    };
    auto written = co_await base::run_blocking(std::move(write));
    if (!written) co_return std::unexpected(to_api_error(written.error()));
    co_return net::Response::json(200, Json{{"settings", std::move(*written)}});
  });
}

}  // namespace corvanel::api
