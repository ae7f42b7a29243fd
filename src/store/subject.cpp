/*
 * Looks up rows of the discipline table and moves a chat's subject to and from JSON.
 * find_discipline is the one search; the other lookups build on it and differ in what they return
 * for an unknown key. session_subject_from_json sends the discipline through normalize_discipline,
 * so a subject it returns holds a key of the table, while serialize_session_subject writes the
 * discipline as given.
 */
#include "store/subject.h"

#include "base/unicode.h"

#include <algorithm>

namespace corvanel::store {

const Discipline* find_discipline(std::string_view key) {
  const auto row = std::ranges::find(kDisciplines, key, &Discipline::key);
  // Points into the constant table, so the row and its label stay valid for the whole run.
  return row == kDisciplines.end() ? nullptr : &*row;
}

bool discipline_exists(std::string_view key) { return find_discipline(key) != nullptr; }

std::optional<std::string_view> discipline_label(std::string_view key) {
  const Discipline* row = find_discipline(key);
  if (row == nullptr) return std::nullopt;
  return row->label;
}

std::string_view discipline_label_or_other(std::string_view key) {
  return discipline_label(key).value_or("Other");
}

DisciplineGroup discipline_group(std::string_view key) {
  // An unknown key and "other" both give 3; discipline_group_or_none tells them apart.
  return discipline_group_or_none(key).value_or(kOtherDisciplineGroup);
}

std::optional<DisciplineGroup> discipline_group_or_none(std::string_view key) {
  const Discipline* row = find_discipline(key);
  if (row == nullptr) return std::nullopt;
  return row->group;
}

std::optional<std::string> normalize_discipline(std::string_view text) {
  // Case is not folded: " law " becomes "law", but "Law" gives none.
  const std::string_view trimmed = base::trim(text);
  if (!discipline_exists(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool discipline_filter_passes(std::string_view filter, const std::optional<std::string>& key, bool unknown_text) {
  // "unsorted" is no key of the table, so it cannot clash with a real discipline.
  if (filter == "unsorted") return !key.has_value() && !unknown_text;
  return key && *key == filter;
}

std::optional<SubjectKind> parse_subject_kind(std::string_view text) {
  if (text == "course") return SubjectKind::course;
  if (text == "general") return SubjectKind::general;
  return std::nullopt;
}

Json serialize_session_subject(const SessionSubject& subject) {
  Json out = Json::object();
  out["discipline"] = subject.discipline;
  out["book"] = subject.book ? Json(*subject.book) : Json(nullptr);
  // The struct has no level, and the reader does not look at this key.
  out["level"] = nullptr;
  out["kind"] = subject.kind == SubjectKind::course ? "course" : "general";
  out["source"] = subject.source == SubjectSource::user ? "user" : "inferred";
  return out;
}

std::optional<SessionSubject> session_subject_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto discipline = value.find("discipline");
  if (discipline == value.end() || !discipline->is_string()) return std::nullopt;
  auto key = normalize_discipline(discipline->get_ref<const std::string&>());
  if (!key) return std::nullopt;
  const auto source = value.find("source");
  if (source == value.end() || !source->is_string()) return std::nullopt;
  // Unlike the discipline, book and kind, the source is not trimmed: " user" makes the whole
  // subject none.
  if (*source != "user" && *source != "inferred") return std::nullopt;

  SessionSubject subject;
  subject.discipline = std::move(*key);
  subject.source = *source == "user" ? SubjectSource::user : SubjectSource::inferred;
  if (const auto book = value.find("book"); book != value.end() && book->is_string()) {
    const std::string_view title = base::trim(book->get_ref<const std::string&>());
    if (!title.empty()) subject.book = std::string(title);
  }
  if (const auto kind = value.find("kind"); kind != value.end() && kind->is_string()) {
    subject.kind = parse_subject_kind(base::trim(kind->get_ref<const std::string&>())).value_or(SubjectKind::course);
  }
  return subject;
}

}  // namespace corvanel::store
