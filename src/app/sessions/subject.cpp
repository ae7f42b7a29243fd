#include "app/sessions/subject.h"

#include "base/json_record.h"
#include "base/unicode.h"
#include "store/session/record.h"
#include "store/session/store.h"

#include <algorithm>
#include <utility>

namespace corvanel::app {
namespace {

const Json* body_member(const Json& body, std::string_view key) {
  return body.is_object() ? find_member(body, key) : nullptr;
}

std::string as_json_text(std::string_view text) { return base::encode_json_compact(Json(std::string(text))); }

std::string supported_disciplines() {
  std::string ids;
  for (const auto& discipline : store::kDisciplines) {
    if (!ids.empty()) ids += ", ";
    ids += discipline.key;
  }
  return ids;
}

}  // namespace

std::expected<store::SessionSubject, Refusal> set_session_subject(const store::session::ChatStore& chats,
                                                                 std::string_view chat_id,
                                                                 std::optional<store::SubjectKind> kind,
                                                                 std::string discipline,
                                                                 std::optional<std::string> book) {
  auto guard = chats.lock(chat_id);
  auto loaded = chats.load_session(chat_id);
  if (!loaded) return std::unexpected(input_not_saved(loaded.error()));
  if (!*loaded) return std::unexpected(refuse(RefusalKind::not_found, "not_found", "unknown session"));
  store::session::SessionRecord record = std::move(**loaded);
  if (!kind) {
    const auto* current = store::session::known_value(record.subject);
    kind = current ? current->kind : store::SubjectKind::course;
  }
  store::SessionSubject subject{std::move(discipline), std::move(book), *kind, store::SubjectSource::user};
  record.subject = subject;
  if (auto saved = chats.save_session(record); !saved) return std::unexpected(input_not_saved(saved.error()));
  return subject;
}

std::expected<SubjectChoice, Refusal> read_subject_choice(const Json& body, const BookListSource& books) {
  SubjectChoice choice;
  const Json* discipline = body_member(body, "discipline");
  if (discipline != nullptr && discipline->is_string()) {
    choice.discipline = std::string(base::trim(discipline->get_ref<const std::string&>()));
  }
  if (!store::discipline_exists(choice.discipline)) {
    return std::unexpected(refuse(RefusalKind::invalid_input, "unknown_discipline",
                                  "unknown discipline " + as_json_text(choice.discipline) + "; supported: " +
                                      supported_disciplines()));
  }

  const Json* kind = body_member(body, "kind");
  if (kind != nullptr && !kind->is_null()) {
    if (kind->is_string()) choice.kind = store::parse_subject_kind(base::trim(kind->get_ref<const std::string&>()));
    if (!choice.kind) {
      return std::unexpected(refuse(RefusalKind::invalid_input, "unknown_kind",
                                    "unknown kind " + base::encode_json_compact(*kind) + "; supported: course, general"));
    }
  }

  const Json* book = body_member(body, "book");
  if (book != nullptr && !book->is_null()) {
    std::string id = book->is_string() ? std::string(base::trim(book->get_ref<const std::string&>())) : std::string();
    auto list = books();
    if (!list) return std::unexpected(refuse(RefusalKind::unavailable, "books_unavailable", std::move(list.error())));
    if (std::ranges::find(*list, id, &corvanel::tools::openstax::BookEntry::id) == list->end()) {
      return std::unexpected(refuse(RefusalKind::invalid_input, "unknown_book",
                                    "unknown OpenStax book \"" + id + "\" \xE2\x80\x94 pick one from the list"));
    }
    choice.book = std::move(id);
  }
  return choice;
}

}  // namespace corvanel::app
