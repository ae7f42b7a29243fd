#include "api/routes/models.h"

#include "api/route.h"
#include "app/models/catalog.h"

namespace corvanel::api {

namespace {

// A plain function: g++ 12 mishandles an initializer list inside a co_return.
net::Response model_list_response(const Json& catalog) {
  return response_with_headers(net::Response::json(200, catalog), {{"Cache-Control", "no-store"}});
}

}  // namespace

net::Handler get_models_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto build = app::build_model_catalog(services_handle(state));
    const Json catalog = co_await std::move(build);
    co_return model_list_response(catalog);
  });
}

}  // namespace corvanel::api
