/*
 * Checks the two halves of a book id by allow-list and splits an id into them. Each check judges
 * its whole text and changes nothing, so parse_book_id copies the halves exactly as they were
 * given.
 */
#include "tools/openstax/book_id.h"

#include "base/unicode.h"

#include <unicode/uchar.h>

namespace corvanel::tools::openstax {

bool is_book_slug(std::string_view text) {
  if (text.empty() || text.front() == '-') return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = base::next_scalar(text, i);
    if (c == U'-') continue;
    const bool upper = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
    if (!(base::is_alphabetic(c) || base::is_numeric(c)) || upper) return false;
  }
  return true;
}

bool is_book_repository_name(std::string_view text) {
  if (text.size() <= kBookRepositoryPrefix.size() || !text.starts_with(kBookRepositoryPrefix)) return false;
  for (const char c : text.substr(kBookRepositoryPrefix.size())) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

std::optional<BookId> parse_book_id(std::string_view text) {
  // Only the first slash splits, so "osbooks-a/b/c" leaves the slug "b/c", which is_book_slug
  // refuses for its slash. "osbooks-a/" leaves an empty slug and is refused too, not read as the
  // bare repository.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    if (!is_book_repository_name(text)) return std::nullopt;
    return BookId{std::string(text), std::nullopt};
  }
  const auto repo = text.substr(0, slash);
  const auto slug = text.substr(slash + 1);
  if (!is_book_repository_name(repo) || !is_book_slug(slug)) return std::nullopt;
  return BookId{std::string(repo), std::string(slug)};
}

}  // namespace corvanel::tools::openstax
