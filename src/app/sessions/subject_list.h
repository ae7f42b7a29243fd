#pragma once
// The choices the page offers for a session's subject: the 20 disciplines in table order and
// the OpenStax books of the book list (app/catalog/book_list.h). Wanting books never fails the
// list: without a book list, "books" is empty and "booksError" says why.
//
//   std::string answer = co_await list_subject_choices(services);   // JSON text:
//   // {"disciplines": [{"id","label","family"}...], "books": [{"id","title"}...], "booksError"?}
//
// The text is built again only when the book list (or why there is none) changed since the
// last answer; the page asks for it often and the list changes at most daily.
#include "app/catalog/book_list.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::app {

struct Services;

Json subject_choices_json(const BookListResult& books);

// An answer and the book list it was built from.
struct SubjectChoicesText {
  BookListResult books;
  std::string body;
  // The cache's generation of `books` when they were its fresh list: while that list stays
  // fresh the answer is this text, with nothing copied or compared.
  std::optional<std::uint64_t> generation;
};

boost::asio::awaitable<std::string> list_subject_choices(std::shared_ptr<Services> services);

}  // namespace corvanel::app
