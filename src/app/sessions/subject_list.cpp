#include "app/sessions/subject_list.h"

#include "app/row_builders.h"
#include "app/services.h"
#include "store/subject.h"

namespace corvanel::app {

Json subject_choices_json(const BookListResult& books) {
  Json answer = Json::object();
  answer["disciplines"] = discipline_entry_json(store::kDisciplines);
  answer["books"] = books ? store::book_entry_json(*books) : Json::array();
  if (!books) answer["booksError"] = books.error();
  return answer;
}

namespace {

std::optional<std::string> answer_of_fresh_list(SubjectingState& subjecting) {
  const auto generation = subjecting.books->fresh_generation();
  if (!generation) return std::nullopt;
  std::lock_guard hold(subjecting.choices_text.mutex);
  const auto& cached = subjecting.choices_text.value;
  if (!cached || cached->generation != generation) return std::nullopt;
  return cached->body;
}

std::string subject_choices_text(SubjectingState& subjecting, BookListResult books) {
  auto& cached = subjecting.choices_text;
  std::optional<std::uint64_t> generation;
  if (auto held = subjecting.books->cached_with_generation(); held && books && held->first == *books) {
    generation = held->second;
  }
  {
    std::lock_guard hold(cached.mutex);
    if (cached.value && cached.value->books == books && cached.value->generation == generation) return cached.value->body;
  }
  auto made = std::make_shared<SubjectChoicesText>();
  made->body = subject_choices_json(books).dump(-1, ' ', false, Json::error_handler_t::replace);
  made->books = std::move(books);
  made->generation = generation;
  std::lock_guard hold(cached.mutex);
  cached.value = made;
  return made->body;
}

}  // namespace

boost::asio::awaitable<std::string> list_subject_choices(std::shared_ptr<Services> services) {
  if (auto answer = answer_of_fresh_list(services->subjecting)) co_return std::move(*answer);
  auto fetching = get_book_list(services);
  BookListResult books = co_await std::move(fetching);
  co_return subject_choices_text(services->subjecting, std::move(books));
}

}  // namespace corvanel::app
