#pragma once
// The subject the learner chooses for a session: the discipline, course or general study, and
// optionally an OpenStax book. The learner's choice is stored with source "user", which keeps
// a later inferred subject from replacing it. Blocking file work: run on the blocking pool.
//
//   auto choice = read_subject_choice(body, book_list);   // checks discipline, kind, book
//   auto stored = set_session_subject(chats, chat_id, choice->kind, choice->discipline, choice->book);
#include "app/refusal.h"
#include "base/json.h"
#include "store/subject.h"
#include "tools/openstax/book_list.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::app {

// Under the chat's write lock, replaces the chat's subject whole with {discipline, book,
// kind, source user}. Without a kind the current subject's kind is kept (course when there is
// none); without a book the new subject has none. Answers the stored subject. `updatedAt`
// stays. Refusals: not_found "not_found" "unknown session"; "your input could not be saved".
[[nodiscard]] std::expected<store::SessionSubject, Refusal> set_session_subject(const store::session::ChatStore& chats,
                                                                              std::string_view chat_id,
                                                                              std::optional<store::SubjectKind> kind,
                                                                              std::string discipline,
                                                                              std::optional<std::string> book);

// The OpenStax book list, or why it cannot be had.
using BookListSource = std::function<std::expected<std::vector<corvanel::tools::openstax::BookEntry>, std::string>()>;

struct SubjectChoice {
  std::string discipline;  // a key of the discipline table
  std::optional<store::SubjectKind> kind;
  std::optional<std::string> book;  // an id of the book list
};

// The body of a subject choice {"discipline", "kind", "book"}, checked in that order:
//   invalid_input unknown_discipline, unknown_kind, unknown_book (their texts name the value and
//   the choices); unavailable books_unavailable with the book list's failure text.
// The book list is asked for only when a book is named (whatever the kind).
[[nodiscard]] std::expected<SubjectChoice, Refusal> read_subject_choice(const Json& body, const BookListSource& books);

}  // namespace corvanel::app
