#pragma once
// The OpenStax book list that subject inference shows the subject model, the subject routes
// check a chosen book against and the prompts take a session's book title from. One list per
// process, in memory (BookCache) and in the data folder (store/book_list.h) across restarts.
// A list is fresh for a day after its fetch; then the next caller refreshes it by running the
// `openstax_books` tool inside the core, one refresh at a time, and a refresh that fails
// serves the last list, however old. After a failed refresh none is tried for a minute: the
// callers meanwhile get the last list (or the learner's message) at once, so that without a
// network every request does not wait on a fetch that fails again.
//
//   auto books = co_await get_book_list(services);   // the list, or kBookListUnavailable
//   spawn_book_list_warmup(services, session, executor);   // before a turn's agent is built
//
// Log target corvanel_api::subjecting: "book-list refresh failed; serving the last saved list"
// (INFO), "book list unavailable and none was ever saved" (WARN), "book list warm-up failed;
// prompts use derived titles" (INFO), "book list not persisted; the in-memory cache still
// serves" (INFO), each with the field `error`.
#include "store/book_list.h"
#include "store/session/record.h"
#include "tools/registry.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <utility>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::app {

struct Services;
struct SubjectingState;

using store::BookEntry;
using BookList = std::vector<BookEntry>;

// A list fetched this long ago or longer is stale.
inline constexpr std::chrono::seconds kBookListFreshFor{86'400};

// After a failed refresh, none is tried again for this long.
inline constexpr std::chrono::seconds kBookListRetryAfter{60};

// What a caller gets when no list can be had (69 bytes).
inline constexpr std::string_view kBookListUnavailable =
    "The book list couldn't be fetched just now \xE2\x80\x94 try again in a minute.";

// The in-memory list. Every read hands out a copy; the mutex is held only to copy, never
// across file work or a wait.
class BookCache {
 public:
  using Clock = std::chrono::system_clock;
  // `clock` (tests): the time of fetches and failed refreshes; the system clock by default.
  explicit BookCache(std::function<Clock::time_point()> clock = {}) : clock_(std::move(clock)) {}

  // Takes the saved list when the cache holds none yet, and remembers the file for later
  // saves (before this, saves stay in memory).
  void load_saved(const std::filesystem::path& file);
  // The list whatever its age.
  std::optional<BookList> cached() const;
  // The list while it is fresh at `now`; a fetch time later than now counts as fresh.
  std::optional<BookList> fresh(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  bool holds_list() const;
  // Which list the cache holds while it is fresh at `now`, without copying it: a number that
  // changes whenever the list is replaced (none while it is stale or absent).
  std::optional<std::uint64_t> fresh_generation(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  // The list with its generation, whatever its age.
  std::optional<std::pair<BookList, std::uint64_t>> cached_with_generation() const;
  // Replaces the list, fetched now, and writes the file (a failed write is logged; the
  // list still serves).
  void save(BookList books);
  // The title of the first book of exactly that id; none without a list.
  std::optional<std::string> title_by_id(std::string_view book_id) const;

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  // A refresh failed now: until kBookListRetryAfter has passed (or a list is saved), the
  // cache is backing off. A failure later than now (the clock set back) ends it.
  void refresh_failed();
  bool backing_off() const;

 private:
  std::function<Clock::time_point()> clock_;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> failed_at_;
  std::optional<BookList> books_;
  std::optional<std::chrono::system_clock::time_point> fetched_at_;
  std::optional<std::filesystem::path> store_;
  std::uint64_t generation_ = 0;
};

// "id — title" split at the first " — ", both sides trimmed; none without the separator or
// with an empty id (an empty title is kept).
std::optional<BookEntry> parse_book_line(std::string_view line);

using BookListResult = std::expected<BookList, std::string>;

// The list of the services' cache, refreshed through their OpenStax reader when stale.
boost::asio::awaitable<BookListResult> get_book_list(std::shared_ptr<Services> services);
// The same over its parts: the subject state's cache and refresh lock, and the tools a
// refresh asks (its `openstax_books`; null: no OpenStax reader). The state must outlive the
// call. A refresh whose output names no book fails like any other: an empty list would
// replace a good one for a day.
boost::asio::awaitable<BookListResult> get_book_list(SubjectingState& subjecting,
                                                     std::shared_ptr<const tools::ToolRegistry> book_tools);

// The warm-up task: asks for the list and drops it; logs a failure.
boost::asio::awaitable<void> warm_book_list(std::shared_ptr<Services> services);
// Starts the warm-up when the cache holds no list (of any age) and the session's subject names
// a book. Never waits.
void spawn_book_list_warmup(const std::shared_ptr<Services>& services, const store::session::SessionRecord& session,
                            const boost::asio::any_io_executor& executor);

}  // namespace corvanel::app
