/*
 * Saves a list of books as one JSON document and reads it back. Reading narrows in steps, from
 * size-capped bytes to an object to its array of rows, and a failure at one of these steps gives
 * up the whole list. Past that point faults stay local: a bad row costs that row alone, and a bad
 * time leaves the books usable. Writing hands its error to the caller, while reading turns
 * failures into none.
 */
#include "store/book_list.h"

#include "base/json_read.h"
#include "base/json_write.h"
#include "store/atomic.h"
#include "store/jsonio.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace corvanel::store {
namespace {

// The list is a few hundred short lines; a file far larger is no list of ours.
constexpr std::size_t kMaxBookListFileBytes = 4u << 20;

std::optional<std::chrono::system_clock::time_point> saved_fetch_time(const Json* value) {
  // A negative number, a fraction such as 1.5 or a text gives no time instead of being converted.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  const auto seconds = value->get<std::uint64_t>();
  using Clock = std::chrono::system_clock;
  // The clock's maximum cut down to whole seconds. With 64-bit nanosecond ticks that is
  // 9223372036; a larger count would overflow when converted to the clock's own ticks below.
  const auto most = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (seconds > static_cast<std::uint64_t>(most)) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds))));
}

}  // namespace

Json book_entry_json(const std::vector<BookEntry>& books) {
  Json rows = Json::array();
  for (const BookEntry& book : books) {
    Json row = Json::object();
    row["id"] = book.id;
    row["title"] = book.title;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<BookEntry> parse_saved_book(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* id = find_member(value, "id");
  const Json* title = find_member(value, "title");
  if (id == nullptr || title == nullptr || !id->is_string() || !title->is_string()) return std::nullopt;
  return BookEntry{id->get<std::string>(), title->get<std::string>()};
}

std::optional<SavedBookList> read_saved_book_list(const std::filesystem::path& file) {
  auto bytes = detail::read_file(file, kMaxBookListFileBytes);
  if (!bytes) return std::nullopt;
  auto parsed = base::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* books = find_member(*parsed, "books");
  if (books == nullptr || !books->is_array()) return std::nullopt;
  SavedBookList saved;
  for (const Json& element : *books) {
    if (auto book = parse_saved_book(element)) saved.books.push_back(std::move(*book));
  }
  // Also reached when the array had elements but none of them parsed.
  if (saved.books.empty()) return std::nullopt;
  saved.fetched_at = saved_fetch_time(find_member(*parsed, "fetchedAt"));
  return saved;
}

std::expected<void, StoreError> write_book_list(const std::filesystem::path& file, const std::vector<BookEntry>& books,
                                                std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Json document = Json::object();
  // Clamped before the cast: -1 turned unsigned would become a huge count, which saved_fetch_time
  // refuses as beyond the clock.
  document["fetchedAt"] = seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds);
  document["books"] = book_entry_json(books);
  return write_file_atomic(file, base::encode_json_compact(document));
}

}  // namespace corvanel::store
