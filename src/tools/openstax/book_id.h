#pragma once
// OpenStax book ids: a book repository of the OpenStax organisation ("osbooks-" and lower-case
// ASCII letters, digits, "-" and "."), optionally followed by "/" and the slug of one book of a
// repository that bundles several. Every path the OpenStax tools fetch is built from a parsed
// `BookId`, so an id cannot reshape a request ("..", "?", "#" never reach a path).
//
//   parse_book_id("osbooks-physics-bundle/college-physics")  -> {repo, slug "college-physics"}
//   parse_book_id("osbooks-")                                -> none (nothing after the prefix)
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::openstax {

inline constexpr std::string_view kBookRepositoryPrefix = "osbooks-";

struct BookId {
  std::string repo;                 // always begins "osbooks-"
  std::optional<std::string> slug;  // a book of a bundle repository

  bool operator==(const BookId&) const = default;
};

// Not empty, no leading "-", and every character "-" or a letter or digit of any script that
// is not upper case. Spaces, "_", "." and "/" fail.
bool is_book_slug(std::string_view text);
// Longer than the prefix, begins "osbooks-", and the rest is lower-case ASCII letters, ASCII
// digits, "-" and ".".
bool is_book_repository_name(std::string_view text);
// Split at the first "/" (repository, then a slug that must pass is_book_slug); without one,
// the whole text must be a repository name. No trimming, no case folding.
std::optional<BookId> parse_book_id(std::string_view text);

}  // namespace corvanel::tools::openstax
