/*
 * Stores a subject choice in three stages: fetch the book list if the body names a book, check and
 * save the choice inside a chat write, then publish two events and answer with the stored subject.
 * The list is awaited first because the closure given to run_chat_write is a plain function and
 * cannot await.
 */
#include "api/routes/chat_subject.h"

#include "app/catalog/book_list.h"
#include "app/event_bus.h"
#include "app/sessions/subject.h"
#include "base/async/runtime.h"
#include "store/session/chat_write.h"
#include "store/subject.h"

#include <utility>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;

// Whether the choice names a book, which must then be one of the book list's.
bool names_a_book(const Json& body) {
  // A book of null counts as no book, so such a choice fetches no list.
  const Json* book = body.is_object() ? find_member(body, "book") : nullptr;
  return book != nullptr && !book->is_null();
}

}  // namespace

net::Handler put_chat_subject_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    std::string chat_id(request.param("id"));
    // Fetched (or taken from the cache) before the blocking step, which only checks against it.
    std::optional<app::BookListResult> books;
    if (names_a_book(*body)) books = co_await app::get_book_list(services_handle(state));
    auto choose = [state, chat_id, body = std::move(*body),
                   books = std::move(books)]() -> std::expected<store::SessionSubject, ApiError> {
      // A missing session is answered before the choice is examined, so a bad choice for an
      // unknown chat gives 404.
      if (auto found = load_session_or_404(*state->services.chats, chat_id); !found) return std::unexpected(std::move(found.error()));
      // books has two layers: an empty optional means no list was fetched, while a filled one may
      // still hold the fetch's own error. The empty case reaches read_subject_choice as the
      // kBookListUnavailable error.
      auto book_list = [&books]() -> app::BookListResult {
        return books ? *books : app::BookListResult(std::unexpected(std::string(app::kBookListUnavailable)));
      };
      auto choice = app::read_subject_choice(body, book_list);
      if (!choice) return std::unexpected(to_api_error(choice.error()));
      auto stored = app::set_session_subject(*state->services.chats, chat_id, choice->kind, std::move(choice->discipline),
                                             std::move(choice->book));
      if (!stored) return std::unexpected(to_api_error(stored.error()));
      return std::move(*stored);
    };
    auto stored = co_await store::session::run_chat_write(state->services.chats, chat_id, std::move(choose));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Reached only after a successful store, so a refused choice publishes nothing.
    app::publish_event(state->services.events, app::app_event::ChatsChanged{});
    app::publish_event(state->services.events, app::app_event::RecordChanged{chat_id});
    Json answer = Json::object();
    answer["subject"] = store::serialize_session_subject(*stored);
    co_return net::Response::json(200, answer);
  });
}

}  // namespace corvanel::api
