/*
 * Builds the subject context of the prompts from the session record. The book takes two steps,
 * first an id from book_id and then a title from book_title; without an id the context has no
 * book.
 */
#include "agents/prompts/subject_context.h"

#include "tools/openstax/book_title.h"

namespace corvanel::agents::prompts {

namespace {

std::optional<std::string> book_id(const store::SessionSubject& subject) {
  if (subject.book) return subject.book;
  // The subject's own book was taken above, even for general learning; from here on only the
  // microbiology default is at stake.
  if (subject.kind == store::SubjectKind::general) return std::nullopt;
  const auto group = store::discipline_group(subject.discipline);
  if (group == 1 || group == 2) return std::nullopt;
  if (subject.discipline == "microbiology") return std::string(kDefaultBookId);
  return std::nullopt;
}

std::string book_title(const std::string& id, const BookTitleLookup& lookup) {
  if (lookup) {
    // Without a lookup, or when it does not know the id, the title is derived from the id.
    if (auto title = lookup(id)) return std::move(*title);
  }
  return corvanel::tools::openstax::book_title_from_id(id);
}

}  // namespace

std::optional<SubjectContext> subject_context(const store::session::SessionRecord& session,
                                              const BookTitleLookup& book_title_lookup) {
  const auto* subject = store::session::known_value(session.subject);
  if (!subject) return std::nullopt;
  SubjectContext context;
  context.label = std::string(store::discipline_label_or_other(subject->discipline));
  if (auto id = book_id(*subject)) context.book = book_title(*id, book_title_lookup);
  context.general = subject->kind == store::SubjectKind::general;
  context.group = store::discipline_group(subject->discipline);
  return context;
}

}  // namespace corvanel::agents::prompts
