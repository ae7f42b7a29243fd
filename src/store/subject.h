#pragma once
// A chat's subject as kept under the session key "subject":
//   {"discipline", "book" (text or null), "level" (always null), "kind", "source"}.
// The reader yields none for any value that is not such an object; it never fails.
#include "base/json.h"

#include <optional>
#include <string>

namespace corvanel::store {

enum class SubjectKind { course, general };
enum class SubjectSource { inferred, user };

struct SessionSubject {
  std::string discipline;
  std::optional<std::string> book;
  SubjectKind kind = SubjectKind::general;
  SubjectSource source = SubjectSource::inferred;
};

Json serialize_session_subject(const SessionSubject& subject);
std::optional<SessionSubject> read_session_subject(const Json& value);

}  // namespace corvanel::store
