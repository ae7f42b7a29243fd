#pragma once
// The discipline table, and a chat's subject as kept under the session key "subject":
//   {"discipline", "book" (text or null), "level" (always null), "kind", "source"}.
// The reader yields none for any value that is not such a subject; it never fails.
#include "base/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store {

// 0 natural sciences, mathematics and engineering; 1 humanities; 2 social sciences, business
// and law; 3 other. The group picks the teaching prompt and how the map groups its nodes.
using DisciplineGroup = std::uint8_t;
inline constexpr DisciplineGroup kOtherDisciplineGroup = 3;

struct Discipline {
  std::string_view key;
  std::string_view label;
  DisciplineGroup group;
};

inline constexpr std::array<Discipline, 20> kDisciplines = {{
    {"biology", "Biology", 0},
    {"microbiology", "Microbiology", 0},
    {"chemistry", "Chemistry", 0},
    {"physics", "Physics", 0},
    {"mathematics", "Mathematics", 0},
    {"computer-science", "Computer science", 0},
    {"engineering", "Engineering", 0},
    {"history", "History", 1},
    {"literature", "Literature", 1},
    {"philosophy", "Philosophy", 1},
    {"languages-linguistics", "Languages & linguistics", 1},
    {"arts-music", "Arts & music", 1},
    {"psychology", "Psychology", 2},
    {"sociology", "Sociology", 2},
    {"economics", "Economics", 2},
    {"political-science", "Political science", 2},
    {"anthropology", "Anthropology", 2},
    {"business", "Business", 2},
    {"law", "Law", 2},
    {"other", "Other", 3},
}};

// Lookups match the whole key exactly (case-sensitive, untrimmed).
const Discipline* find_discipline(std::string_view key);
bool discipline_exists(std::string_view key);
std::optional<std::string_view> discipline_label(std::string_view key);
std::string_view discipline_label_or_other(std::string_view key);          // "Other" when unknown
DisciplineGroup discipline_group(std::string_view key);                    // 3 when unknown
std::optional<DisciplineGroup> discipline_group_or_none(std::string_view key);
// A discipline as stored: white space trimmed, and only when the rest is a key of the table.
std::optional<std::string> normalize_discipline(std::string_view text);

// Whether a stored discipline passes a discipline filter: "unsorted" passes only what has no
// discipline at all (neither a key nor a text the table does not know); any other filter the
// equal key, byte for byte.
bool discipline_filter_passes(std::string_view filter, const std::optional<std::string>& key, bool unknown_text);

enum class SubjectKind : std::uint8_t { course = 0, general = 1 };
enum class SubjectSource : std::uint8_t { inferred, user };

// "course" or "general" exactly; none otherwise.
std::optional<SubjectKind> parse_subject_kind(std::string_view text);

struct SessionSubject {
  std::string discipline;             // always a key of the table
  std::optional<std::string> book;    // never empty
  SubjectKind kind = SubjectKind::course;
  SubjectSource source = SubjectSource::inferred;
};

Json serialize_session_subject(const SessionSubject& subject);
// Lenient: a missing or unknown kind reads as course, a blank or non-text book as none;
// an unknown discipline or a source other than "user"/"inferred" gives none.
std::optional<SessionSubject> session_subject_from_json(const Json& value);

}  // namespace corvanel::store
