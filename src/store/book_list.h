#pragma once
// The OpenStax book list as the data folder keeps it across restarts, `openstax-books.json`:
// one compact JSON object {"fetchedAt": <seconds since the Unix epoch>, "books": [{"id",
// "title"}, ...]}, written by atomic replacement. The in-memory list and its freshness are
// the application's (app/catalog/book_list.h).
#include "base/json.h"
#include "store/store_error.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::store {

// One OpenStax book: its id (the repository, and "/" and the book's slug inside a bundle) and
// its title.
struct BookEntry {
  std::string id;
  std::string title;

  bool operator==(const BookEntry&) const = default;
};

// [{"id", "title"}, ...] in the list's order.
Json book_entry_json(const std::vector<BookEntry>& books);

struct SavedBookList {
  std::vector<BookEntry> books;  // never empty
  // None when the file's fetchedAt is missing, not a non-negative integer, or too large for
  // the clock: such a list is never fresh, but it still serves as the last list.
  std::optional<std::chrono::system_clock::time_point> fetched_at;
};

// One element of the file's "books": an object whose "id" and "title" are texts (either may be
// empty); none otherwise.
std::optional<BookEntry> parse_saved_book(const Json& value);

// The saved list; none when the file is missing, unreadable, no JSON, has no "books" array or
// no usable entry. Never fails, logs nothing. At most 4 MiB is read.
std::optional<SavedBookList> read_saved_book_list(const std::filesystem::path& file);

// Writes the list with fetchedAt `now` in whole seconds (0 before the epoch).
[[nodiscard]] std::expected<void, StoreError> write_book_list(const std::filesystem::path& file,
                                                              const std::vector<BookEntry>& books,
                                                              std::chrono::system_clock::time_point now);

}  // namespace corvanel::store
