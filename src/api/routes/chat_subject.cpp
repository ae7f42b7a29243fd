#include "api/routes/chat_subject.h"

#include "app/event_bus.h"
#include "app/sessions/subject.h"
#include "base/async/runtime.h"
#include "store/subject.h"

#include <utility>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;

// This build keeps no OpenStax book list for the subject routes yet: a chosen book cannot be
// checked, so it is refused as the list being unavailable rather than stored unchecked.
std::expected<std::vector<corvanel::tools::openstax::BookEntry>, std::string> no_book_list() {
  return std::unexpected(std::string("The book list couldn't be fetched just now \xE2\x80\x94 try again in a minute."));
}

}  // namespace

net::Handler put_chat_subject_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    std::string chat_id(request.param("id"));
    auto choose = [state, chat_id, body = std::move(*body)]() -> std::expected<store::SessionSubject, ApiError> {
      if (auto found = load_session_or_404(*state->services.chats, chat_id); !found) return std::unexpected(std::move(found.error()));
      auto choice = app::read_subject_choice(body, no_book_list);
      if (!choice) return std::unexpected(to_api_error(choice.error()));
      auto stored = app::set_session_subject(*state->services.chats, chat_id, choice->kind, std::move(choice->discipline),
                                             std::move(choice->book));
      if (!stored) return std::unexpected(to_api_error(stored.error()));
      return std::move(*stored);
    };
    auto stored = co_await base::run_blocking(std::move(choose));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    app::publish_event(state->services.events, app::app_event::ChatsChanged{});
    app::publish_event(state->services.events, app::app_event::RecordChanged{chat_id});
    Json answer = Json::object();
    answer["subject"] = store::serialize_session_subject(*stored);
    co_return net::Response::json(200, answer);
  });
}

}  // namespace corvanel::api
