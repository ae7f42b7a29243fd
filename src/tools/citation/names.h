#pragma once
// The person-name layer of the citations: one free-text author string to a `Name`, initials,
// the four written forms the styles need, and the joining of a list of written names. Pure
// functions over texts; none fails.
//
//   parse_person_names("Dr. Lena Q. Wit PhD")   → family "Wit", given "Lena Q."
//   parse_person_names("Brink, Tomas, Jr.")      → family "Brink", given "Tomas", suffix "Jr."
//   name_family_initials(name)                   → "Wit, L. Q."
//
// Names built here have a trimmed family and a trimmed, non-blank given or none. Names from
// elsewhere are taken as stored: the forms trim `given` and write `family` and `suffix` as they are.
#include "tools/citation/source.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::citation {

// One person from an author text as written ("Given Family", "Family, Given", with titles,
// degrees, particles and a generational suffix); none when no name remains.
std::optional<Name> parse_person_names(std::string_view text);
// Both texts trimmed; an empty given text gives no given names; no suffix.
Name person_name(std::string_view family, std::string_view given);

// The words of a name text split at white space, titles and degrees ("Dr.", "PhD", "MA") left out.
std::vector<std::string> split_name_words(std::string_view text);

// "T. L." for "Tomas Lee", "T.L." or "T. L."; "A.-M." for "Anne-Marie"; none without a letter.
std::optional<std::string> given_initials(const Name& name);

std::string name_initials_first(const Name& name);   // "J. Oost"; no suffix
std::string name_family_initials(const Name& name);  // "Oost, J., Jr."
// "Jan Oost Jr." or, with the flag, "Jan Oost, Jr.".
std::string name_given_first(const Name& name, bool comma_before_suffix);
std::string name_family_first(const Name& name);  // "Oost, Jan, Jr."

// "A", "A and B", "A, B, and C" (the comma before the conjunction from three names on).
std::string join_name_list(const std::vector<std::string>& names, std::string_view conjunction);

// False for a Roman numeral (III), which follows the name without a comma; true otherwise.
bool suffix_needs_comma(std::string_view suffix);

}  // namespace corvanel::tools::citation
