/*
 * Runs three small chat inputs through one shape: read the JSON body, take its input member, build
 * a closure around the matching app call and hand it to run_chat_write with the chat's id. An app
 * error becomes an API error, and success answers ok. A missing input is not refused here; it
 * reaches the app call as null.
 */
#include "api/routes/chat_inputs.h"

#include "app/chat/actions.h"
#include "base/async/runtime.h"
#include "store/session/chat_write.h"

#include <utility>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;

// The body's `input` member, null when the body is no object or lacks it.
Json input_of(const Json& body) {
  if (!body.is_object()) return nullptr;
  auto found = body.find("input");
  return found == body.end() ? Json(nullptr) : *found;
}

// Adds parked only when it is true, so a plain answer is {"ok": true} and a parked dismissal is
// {"ok": true, "parked": true} with status 202.
net::Response ok_response(int status = 200, bool parked = false) {
  Json body{{"ok", true}};
  if (parked) body["parked"] = true;
  return net::Response::json(status, body);
}

}  // namespace

net::Handler steer_chat_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    std::string chat_id(request.param("id"));
    // The closure holds its own copies of the state handle, the id and the input, so it depends on
    // none of this coroutine's locals; chat_id can then be moved into the call below.
    auto steer = [state, chat_id, input = input_of(*body)] { return app::steer_turn(state->services, chat_id, input); };
    // The note is written into the chat's record before it is answered: under the chat's lock,
    // queued behind the turn's own saves.
    auto steered = co_await store::session::run_chat_write(state->services.chats, std::move(chat_id), std::move(steer));
    if (!steered) co_return std::unexpected(to_api_error(steered.error()));
    co_return ok_response();
  });
}

net::Handler dismiss_chat_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    std::string chat_id(request.param("id"));
    auto dismiss = [state, chat_id, input = input_of(*body)] {
      return app::dismiss_in_chat(state->services, chat_id, input);
    };
    auto dismissed = co_await store::session::run_chat_write(state->services.chats, std::move(chat_id), std::move(dismiss));
    if (!dismissed) co_return std::unexpected(to_api_error(dismissed.error()));
    // A parked dismissal is a success too, but 202 tells the page that it was accepted and not yet
    // carried out; the other outcome gets the plain 200.
    if (*dismissed == app::Dismissal::parked) co_return ok_response(202, true);
    co_return ok_response();
  });
}

net::Handler artifact_ui_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    std::string chat_id(request.param("id"));
    auto set_flag = [state, chat_id, input = input_of(*body)] {
      return app::set_artifact_inversion(state->services, chat_id, input);
    };
    auto set = co_await store::session::run_chat_write(state->services.chats, std::move(chat_id), std::move(set_flag));
    if (!set) co_return std::unexpected(to_api_error(set.error()));
    co_return ok_response();
  });
}

}  // namespace corvanel::api
