#include "api/routes/subjects.h"

#include "app/sessions/subject_list.h"

#include <utility>

namespace corvanel::api {

net::Handler list_subjects_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto listing = app::list_subject_choices(services_handle(state));
    std::string answer = co_await std::move(listing);
    co_return net::Response::bytes(200, std::move(answer), "application/json");
  });
}

}  // namespace corvanel::api
