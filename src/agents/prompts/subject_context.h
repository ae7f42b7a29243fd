#pragma once
// The subject context of a session: the discipline's label, the default book's title, whether
// the subject is learned for its own sake, and the discipline group.
#include "agents/prompts/sections.h"
#include "store/session/record.h"
#include "tools/openstax/default_book.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::agents::prompts {

// An OpenStax book id to its title, when the catalogue knows the book.
using BookTitleLookup = std::function<std::optional<std::string>(std::string_view book_id)>;

// The id of the book's catalogue default for a microbiology course without a book of its own.
inline constexpr std::string_view kDefaultBookId = corvanel::tools::openstax::kBuiltInBookId;

// None when the session has no subject (or one stored in a form this build does not read).
// The book is the subject's own; else, for a microbiology course, the catalogue default; else
// none. Its title comes from the lookup when it knows the id, else from the id itself.
std::optional<SubjectContext> subject_context(const store::session::SessionRecord& session,
                                              const BookTitleLookup& book_title_lookup);

}  // namespace corvanel::agents::prompts
