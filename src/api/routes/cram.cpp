/*
 * Serves the cram sheets by handing each request to a function of the app layer. Listing, reading,
 * deleting and drilling run through run_blocking in closures that carry their own copies of the id
 * and body; creating a sheet is a coroutine awaited directly. Listing has no error path, while the
 * others turn an app error into an API error.
 */
#include "api/routes/cram.h"

#include "api/route.h"
#include "app/cram/sheets.h"
#include "base/async/runtime.h"
#include "base/json_read.h"
#include "base/unicode.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace corvanel::api {

namespace {

namespace asio = boost::asio;

}  // namespace

net::Handler list_cram_sheets_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    // Only the cram handle is captured, as the list needs nothing else of the state; the delete
    // and drill closures hold the whole state because their calls take the services.
    auto list = [cram = state->services.cram] { return app::list_cram_sheets_json(*cram); };
    auto sheets = co_await base::run_blocking(std::move(list));
    co_return net::Response::json(200, sheets);
  });
}

net::Handler create_cram_sheet_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    // The body is optional on this route, so a request without one is not refused here; only a
    // body that fails to read is.
    auto body = co_await read_optional_json_body(request);
    if (!body) co_return std::move(body.error());
    std::shared_ptr<app::Services> services = services_handle(state);
    auto sheet = co_await app::create_cram_sheet(std::move(services), std::move(*body));
    if (!sheet) co_return std::unexpected(to_api_error(sheet.error()));
    co_return net::Response::json(201, *sheet);
  });
}

net::Handler get_cram_sheet_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto read = [cram = state->services.cram, id = std::string(request.param("id"))] { return app::get_cram_sheet_json(*cram, id); };
    auto sheet = co_await base::run_blocking(std::move(read));
    if (!sheet) co_return std::unexpected(to_api_error(sheet.error()));
    co_return net::Response::json(200, *sheet);
  });
}

net::Handler delete_cram_sheet_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto remove = [state, id = std::string(request.param("id"))] { return app::delete_cram_sheet(state->services, id); };
    auto removed = co_await base::run_blocking(std::move(remove));
    if (!removed) co_return std::unexpected(to_api_error(removed.error()));
    // Nothing is left to describe after a deletion, so the status goes out without JSON.
    co_return net::Response(204);
  });
}

net::Handler cram_drill_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    // Read before the closure is queued, so a drill is stamped with the time its body had arrived,
    // not the time the blocking step got its turn.
    const auto now_ms = platform::unix_millis_now_signed();
    auto record = [state, id = std::string(request.param("id")), body = std::move(*body), now_ms] {
      return app::record_cram_drill(state->services, id, body, now_ms);
    };
    auto demoted = co_await base::run_blocking(std::move(record));
    if (!demoted) co_return std::unexpected(to_api_error(demoted.error()));
    co_return net::Response::json(200, Json{{"demoted", *demoted}});
  });
}

}  // namespace corvanel::api
