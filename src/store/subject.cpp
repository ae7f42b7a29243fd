#include "store/subject.h"

namespace corvanel::store {

Json serialize_session_subject(const SessionSubject& subject) {
  Json out = Json::object();
  out["discipline"] = subject.discipline;
  out["book"] = subject.book ? Json(*subject.book) : Json(nullptr);
  out["level"] = nullptr;
  out["kind"] = subject.kind == SubjectKind::course ? "course" : "general";
  out["source"] = subject.source == SubjectSource::user ? "user" : "inferred";
  return out;
}

std::optional<SessionSubject> read_session_subject(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto discipline = value.find("discipline");
  const auto book = value.find("book");
  const auto kind = value.find("kind");
  const auto source = value.find("source");
  if (discipline == value.end() || !discipline->is_string()) return std::nullopt;
  if (book != value.end() && !book->is_string() && !book->is_null()) return std::nullopt;
  if (kind == value.end() || (*kind != "course" && *kind != "general")) return std::nullopt;
  if (source == value.end() || (*source != "inferred" && *source != "user")) return std::nullopt;
  SessionSubject subject;
  subject.discipline = discipline->get<std::string>();
  if (book != value.end() && book->is_string()) subject.book = book->get<std::string>();
  subject.kind = *kind == "course" ? SubjectKind::course : SubjectKind::general;
  subject.source = *source == "user" ? SubjectSource::user : SubjectSource::inferred;
  return subject;
}

}  // namespace corvanel::store
