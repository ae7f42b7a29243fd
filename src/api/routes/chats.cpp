/*
 * Maps the session requests onto the app's session functions and their results onto JSON. Listing,
 * creating and opening run through run_blocking; renaming and settings changes go through
 * run_chat_write with the chat's id; deletion is a coroutine awaited directly. Where a handler
 * takes a body or a query, it reads that first, so a request that cannot be read ends before the
 * app step starts.
 */
#include "api/routes/chats.h"

#include "api/query_params.h"
#include "api/route.h"
#include "app/sessions/deletion.h"
#include "app/sessions/edits.h"
#include "app/sessions/actions.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "store/session/chat_write.h"

#include <utility>

namespace corvanel::api {

net::Handler list_chats_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto list = [state] { return app::list_sessions(state->services); };
    auto rows = co_await base::run_blocking(std::move(list));
    if (!rows) co_return std::unexpected(to_api_error(rows.error()));
    Json answer = Json::object();
    answer["chats"] = Json(std::move(*rows));
    co_return net::Response::json(200, answer);
  });
}

net::Handler create_chat_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    // read_new_chat_request returns no error to check here: what it makes of the body goes
    // straight to create_session, whose failure is the one reported.
    auto create = [state, wanted = app::read_new_chat_request(*body)] { return app::create_session(state->services, wanted); };
    auto created = co_await base::run_blocking(std::move(create));
    if (!created) co_return std::unexpected(to_api_error(created.error()));
    Json answer = Json::object();
    answer["id"] = created->id;
    answer["title"] = created->title;
    co_return net::Response::json(200, answer);
  });
}

net::Handler get_chat_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    // Taken here because this_coro::executor can be awaited only inside a coroutine, while open is
    // a plain function; open_session receives it in its unstranded form.
    auto executor = co_await boost::asio::this_coro::executor;
    auto open = [state, executor = base::unstranded(executor), chat_id = std::string(request.param("id"))] {
      return app::open_session(services_handle(state), chat_id, executor);
    };
    auto view = co_await base::run_blocking(std::move(open));
    if (!view) co_return std::unexpected(to_api_error(view.error()));
    co_return net::Response::json(200, *view);
  });
}

net::Handler rename_chat_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    // Checked before the write is queued, so a refused title never waits on the chat.
    auto title = app::read_session_title(*body);
    if (!title) co_return std::unexpected(to_api_error(title.error()));
    std::string chat_id(request.param("id"));
    // The title is copied into the closure, not moved, because the answer below returns it once
    // the rename has succeeded.
    auto rename = [state, chat_id, title = *title] { return app::rename_session(state->services, chat_id, title); };
    auto renamed = co_await store::session::run_chat_write(state->services.chats, std::move(chat_id), std::move(rename));
    if (!renamed) co_return std::unexpected(to_api_error(renamed.error()));
    Json answer = Json::object();
    answer["title"] = std::move(*title);
    co_return net::Response::json(200, answer);
  });
}

net::Handler put_chat_settings_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    std::string chat_id(request.param("id"));
    // The whole body moves into the closure: this route picks no fields out of it, and the answer
    // is whatever change_session_settings returns.
    auto change = [state, chat_id, json = std::move(*body)] {
      return app::change_session_settings(state->services, chat_id, json);
    };
    auto changed = co_await store::session::run_chat_write(state->services.chats, std::move(chat_id), std::move(change));
    if (!changed) co_return std::unexpected(to_api_error(changed.error()));
    co_return net::Response::json(200, *changed);
  });
}

net::Handler delete_chat_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    // Both the query and the mode are settled before the deletion starts. A query failure already
    // holds an API error and answers with its own response, whereas a refused mode is an app error
    // and has to be converted.
    auto query = read_session_delete_query(request);
    if (!query) co_return query.error().response();
    auto mode = app::read_deletion_mode(query->mode);
    if (!mode) co_return std::unexpected(to_api_error(mode.error()));
    // delete_session takes its clock as an argument, so this route is where real time is chosen.
    auto deletion = app::delete_session(services_handle(state), std::string(request.param("id")), *mode, base::real_clock());
    auto deleted = co_await std::move(deletion);
    if (!deleted) co_return std::unexpected(to_api_error(deleted.error()));
    co_return net::Response::json(200, *deleted);
  });
}

}  // namespace corvanel::api
