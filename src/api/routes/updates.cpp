#include "api/routes/updates.h"

#include "base/async/runtime.h"
#include "base/ids.h"
#include "providers/connections/update_check.h"

#include <utility>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;
namespace connections = providers::connections;

ApiError update_check_error(const connections::UpdateCheckFailure& failure) {
  return api_error_plain(failure.status == 500 ? ApiStatus::internal_error : ApiStatus::bad_gateway, failure.message);
}

}  // namespace

net::Handler check_updates_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    if (!state->version_info || !state->version_info->release_feed_url) {
      co_return std::unexpected(
          api_error(ApiStatus::conflict, "not_configured", "this build has no update feed configured"));
    }
    const std::string current = state->version_info->version;
    std::string url = *state->version_info->release_feed_url;
    const auto executor = base::unstranded(co_await asio::this_coro::executor);
    connections::FeedFetchOptions options;
    options.extra_ca_file = state->version_info->release_feed_extra_ca;
    auto feed = co_await connections::fetch_release_feed(executor, std::move(url), std::move(options));
    if (!feed) co_return std::unexpected(update_check_error(feed.error()));
    auto answer = connections::update_check_answer(current, *feed, base::now_iso_timestamp());
    if (!answer) co_return std::unexpected(update_check_error(answer.error()));
    co_return net::Response::json(200, *answer);
  });
}

}  // namespace corvanel::api
