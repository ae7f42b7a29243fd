/*
 * Turns annotation requests into writes on one chat, and reads the bookmarks across chats. The
 * three changing handlers build a closure that checks the session and then changes it, await it
 * through run_chat_write under the chat's id, and publish the change only after it succeeded. The
 * bookmark list takes no such path: it is a plain blocking read that publishes nothing.
 */
#include "api/routes/annotations.h"

#include "app/sessions/annotations.h"
#include "app/event_bus.h"
#include "base/async/runtime.h"
#include "store/session/chat_write.h"

#include <type_traits>
#include <utility>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;

// The session's presence, then the change: one blocking call. The record read by the presence
// check is dropped; the change reads the chat again under the chat's write lock.
template <class Change>
auto checked_change(std::shared_ptr<AppState> state, std::string chat_id, Change change) {
  using Value = typename std::invoke_result_t<Change&, const store::session::ChatStore&, const std::string&>::value_type;
  // Both failures leave as ApiError, so a handler can return either one as it is. Value is the
  // change's own success type, here the annotation that the handler renders as JSON.
  return [state = std::move(state), chat_id = std::move(chat_id), change = std::move(change)]() mutable
             -> std::expected<Value, ApiError> {
    // The check comes first so that an unknown session gets its 404 and the change never runs for
    // it.
    if (auto found = load_session_or_404(*state->services.chats, chat_id); !found) return std::unexpected(std::move(found.error()));
    auto changed = change(*state->services.chats, chat_id);
    if (!changed) return std::unexpected(to_api_error(changed.error()));
    return std::move(*changed);
  };
}

// Call it only after the write has succeeded: a client told of the change may reload the chat at
// once. The id is copied into the event, which therefore does not depend on the caller's string.
void announce_change(const AppState& state, std::string_view chat_id) {
  app::publish_event(state.services.events, app::app_event::RecordChanged{std::string(chat_id)});
}

}  // namespace

net::Handler add_annotation_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    // The body is read before the chat is looked up, so a malformed body is answered as such even
    // when the session does not exist.
    if (!body) co_return std::move(body.error());
    std::string chat_id(request.param("id"));
    // chat_id is copied into the closure, not moved, because the coroutine still needs it for
    // run_chat_write and for the announcement.
    auto add = checked_change(state, chat_id, [body = std::move(*body)](const store::session::ChatStore& chats, const std::string& id) {
      return app::create_annotation(chats, id, body);
    });
    auto added = co_await store::session::run_chat_write(state->services.chats, chat_id, std::move(add));
    if (!added) co_return std::unexpected(std::move(added.error()));
    announce_change(*state, chat_id);
    co_return net::Response::json(201, store::session::annotation_to_json(*added));
  });
}

net::Handler edit_annotation_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    std::string chat_id(request.param("id"));
    // Both ids are copied out of the request: a PATCH to /api/chats/c1/annotations/a7 gives
    // chat_id "c1" and annotation_id "a7", and the closure keeps its own strings while it waits
    // for its turn.
    auto edit = checked_change(state, chat_id,
                               [body = std::move(*body), annotation_id = std::string(request.param("aid"))](
                                   const store::session::ChatStore& chats, const std::string& id) {
                                 return app::update_annotation(chats, id, annotation_id, body);
                               });
    auto edited = co_await store::session::run_chat_write(state->services.chats, chat_id, std::move(edit));
    if (!edited) co_return std::unexpected(std::move(edited.error()));
    announce_change(*state, chat_id);
    co_return net::Response::json(200, store::session::annotation_to_json(*edited));
  });
}

net::Handler delete_annotation_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    std::string chat_id(request.param("id"));
    // Written out instead of using checked_change, whose last step moves a value out of the
    // result; a deletion yields void and has none. The order is the same: session first, then the
    // change.
    auto remove = [state, chat_id, annotation_id = std::string(request.param("aid"))]() -> std::expected<void, ApiError> {
      if (auto found = load_session_or_404(*state->services.chats, chat_id); !found) {
        return std::unexpected(std::move(found.error()));
      }
      if (auto removed = app::delete_annotation(*state->services.chats, chat_id, annotation_id); !removed) {
        return std::unexpected(to_api_error(removed.error()));
      }
      return {};
    };
    auto removed = co_await store::session::run_chat_write(state->services.chats, chat_id, std::move(remove));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    announce_change(*state, chat_id);
    co_return net::Response(204);
  });
}

net::Handler list_bookmarks_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    // Holds the chat store alone, by shared_ptr, which keeps it alive during the read. No session
    // is checked, as the list belongs to no single chat.
    auto list = [chats = state->services.chats] { return app::list_bookmarks(*chats); };
    auto listed = co_await base::run_blocking(std::move(list));
    if (!listed) co_return std::unexpected(to_api_error(listed.error()));
    co_return net::Response::json(200, *listed);
  });
}

}  // namespace corvanel::api
