#pragma once
// Sorting a new study session: the prompts that ask a model for its subject (kind, discipline
// and, when one plainly fits, an OpenStax book), the reading of the model's reply, and the two
// tests on the session that decide whether and what to sort. All pure.
//
//   if (has_single_user_message(session)) {
//     if (auto first = first_user_message_text(session)) {
//       // system: subject_system_prompt; user: subject_user_prompt(*first, books)
//       InferredSubject subject = parse_subject_answer(reply_text, books, *first);
//     }
//   }
#include "store/session/record.h"
#include "store/subject.h"
#include "tools/openstax/book_list.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::subjects {

struct InferredSubject {
  std::string discipline;           // a key of the discipline table; "other" when nothing fits
  std::optional<std::string> book;  // exactly the id of a listed book
  store::SubjectKind kind = store::SubjectKind::course;

  bool operator==(const InferredSubject&) const = default;
};

extern const std::string_view subject_system_prompt;

// The first message (cut to 2,000 characters) and the book list, one "id — title" line each.
std::string subject_user_prompt(std::string_view first_message, const std::vector<corvanel::tools::openstax::BookEntry>& books);

// Reads the reply's JSON object (first "{" to last "}"), or failing that its first non-blank
// line as a discipline name. Never fails. A book is kept only when it names a listed id and,
// for general learning, the first message shows the book is being studied.
InferredSubject parse_subject_answer(std::string_view reply, const std::vector<corvanel::tools::openstax::BookEntry>& books,
                                     std::string_view first_message);

// A key of the discipline table from a key ("Computer Science", "computer_science") or a
// label ("Arts & music", ASCII case ignored); "other" otherwise.
std::string normalize_discipline(std::string_view text);

// The trimmed text of the first user message that is not blank.
std::optional<std::string> first_user_message_text(const store::session::SessionRecord& session);
// Whether the transcript holds exactly one user message.
bool has_single_user_message(const store::session::SessionRecord& session);

}  // namespace corvanel::agents::subjects
