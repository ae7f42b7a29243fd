#include "app/sessions/subject_list.h"

#include "app/row_builders.h"
#include "store/subject.h"

namespace corvanel::app {

Json subject_choices_json(const BookListResult& books) {
  Json answer = Json::object();
  answer["disciplines"] = discipline_entry_json(store::kDisciplines);
  answer["books"] = books ? store::book_entry_json(*books) : Json::array();
  if (!books) answer["booksError"] = books.error();
  return answer;
}

boost::asio::awaitable<Json> list_subject_choices(std::shared_ptr<Services> services) {
  auto fetching = get_book_list(std::move(services));
  const BookListResult books = co_await std::move(fetching);
  co_return subject_choices_json(books);
}

}  // namespace corvanel::app
