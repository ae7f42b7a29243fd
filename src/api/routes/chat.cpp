/*
 * Turns one posted chat message into an admission call and its result into JSON. The handler
 * checks only that the body has a string chatId and some input; the meaning of the input, the turn
 * and the attachments are left to admit_chat_message, which receives the whole body.
 */
#include "api/routes/chat.h"

#include "api/route.h"
#include "app/chat/admission.h"

#include <utility>

namespace corvanel::api {

net::Handler post_chat_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto json = co_await read_json_body(request);
    if (!json) co_return std::move(json.error());
    Json body = std::move(*json);
    const Json* chat_member = body.is_object() && body.contains("chatId") ? &body["chatId"] : nullptr;
    if (chat_member == nullptr || !chat_member->is_string()) {
      co_return std::unexpected(api_error_plain(ApiStatus::bad_request, "chatId is required"));
    }
    if (!body.contains("input")) co_return std::unexpected(api_error_plain(ApiStatus::bad_request, "input is required"));
    // Copied out before the body is moved into the call below: chat_member points into body and
    // must not be read after that move.
    std::string chat_id = chat_member->get<std::string>();

    auto admission = app::admit_chat_message(services_handle(state), std::move(chat_id), std::move(body));
    auto admitted = co_await std::move(admission);  // named: see g++ 12's co_await temporaries
    if (!admitted) co_return std::unexpected(to_api_error(admitted.error()));
    if (!admitted->turn_started) co_return net::Response::json(200, Json{{"ok", true}, {"turnStarted", false}});
    Json reply{{"ok", true}};
    if (!admitted->imports.empty()) reply["imports"] = app::attachment_import_rows_json(admitted->imports);
    co_return net::Response::json(200, std::move(reply));
  });
}

}  // namespace corvanel::api
