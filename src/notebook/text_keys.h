#pragma once
// The display-text sort key of the reference lists, and the ASCII characters of download
// names. None keeps state between calls and none fails.
#include <string>
#include <string_view>

namespace corvanel::notebook {

// Only letters, numbers and white space (so leading quotes and "*" fall away), lower-cased
// with the full Unicode mapping.
std::string name_sort_key(std::string_view text);
// Sorts-before predicate for a stable sort: keys compared byte by byte.
bool name_sorts_before(std::string_view a, std::string_view b);

// One ASCII character per character of `text` (ill-formed bytes read as U+FFFD), appended to
// `out`: ASCII letters (case kept) and digits, "-" for anything else.
void slugify_ascii(std::string_view text, std::string& out);

}  // namespace corvanel::notebook
