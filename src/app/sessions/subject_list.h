#pragma once
// The choices the page offers for a session's subject: the 20 disciplines in table order and
// the OpenStax books of the book list (app/catalog/book_list.h). Wanting books never fails the
// list: without a book list, "books" is empty and "booksError" says why.
//
//   Json answer = co_await list_subject_choices(services);
//   // {"disciplines": [{"id","label","family"}...], "books": [{"id","title"}...], "booksError"?}
#include "app/catalog/book_list.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvanel::app {

struct Services;

Json subject_choices_json(const BookListResult& books);

boost::asio::awaitable<Json> list_subject_choices(std::shared_ptr<Services> services);

}  // namespace corvanel::app
