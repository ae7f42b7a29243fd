#include "api/routes/jobs.h"

#include "api/query_params.h"
#include "api/route.h"
#include "app/activity/job_list.h"
#include "base/async/runtime.h"
#include "net/http.h"

#include <utility>

namespace corvanel::api {

net::Handler list_jobs_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto query = read_jobs_query(request);
    if (!query) co_return query.error().response();
    auto chat_id = app::job_list_chat_id(query->chat_id);
    if (!chat_id) co_return std::unexpected(to_api_error(chat_id.error()));
    auto list = [state, chat_id = std::move(*chat_id)] {
      auto recover = [&state](const std::vector<store::JobRecord>& stored) { maybe_recover_orphaned_jobs(state, stored); };
      return app::list_chat_jobs(state->services, chat_id, recover);
    };
    auto jobs = co_await base::run_blocking(std::move(list));
    if (!jobs) co_return std::unexpected(to_api_error(jobs.error()));
    co_return net::Response::json(200, *jobs);
  });
}

}  // namespace corvanel::api
