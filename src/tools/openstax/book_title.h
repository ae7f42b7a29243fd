#pragma once
// A display title for an OpenStax book id, for when no catalogue knows the book:
//   "osbooks-college-algebra"                -> "College Algebra"
//   "osbooks-physics-bundle/college-physics" -> "College Physics"
//   "osbooks-biology-2e"                     -> "Biology 2e"
#include <string>
#include <string_view>

namespace corvanel::tools::openstax {

// The part after the last "/", without a leading "osbooks-", split at every "-" (empty words
// kept, so "a--b" gives "A  B"), each word's first character upper-cased by the full Unicode
// mapping, joined with spaces.
std::string book_title_from_id(std::string_view id);

}  // namespace corvanel::tools::openstax
