/*
 * Serves the book list from a mutex-guarded cache and refreshes it through a tool call whose text
 * output is parsed line by line. A request tries the fresh list, then the back-off, then takes the
 * refresh lock and tries both again before it fetches. A good fetch goes into the cache and its
 * file; a failed one starts the back-off and falls back on the last list. The warm-up takes the
 * same path and keeps only the side effect on the cache.
 */
#include "app/catalog/book_list.h"

#include "agents/turn/run_tool_call.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "base/unicode.h"
#include "tools/openstax/books.h"

#include <utility>

namespace corvanel::app {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

constexpr std::string_view kCatalogLog = "corvanel_api::subjecting";
// Five bytes: the em dash takes three in UTF-8, with a space on either side. A plain hyphen does
// not split a line.
constexpr std::string_view kBookSeparator = " \xE2\x80\x94 ";
constexpr std::string_view kBooksTool = "openstax_books";

// The books of a tool output's text, or why the refresh failed.
std::expected<BookList, std::string> books_of_output(const tools::ToolOutput& output) {
  std::string text;
  bool first = true;
  for (const auto& part : output.content) {
    const auto* piece = std::get_if<tools::TextContent>(&part);
    if (piece == nullptr) continue;
    // The flag, not an empty text, decides on the newline, so an empty first piece still counts as
    // a line.
    if (!first) text += '\n';
    text += piece->text;
    first = false;
  }
  // Tested before parsing, so an error's text becomes the failure message and is never read as
  // books.
  if (output.is_error) return std::unexpected(text.empty() ? std::string("the book list could not be fetched") : text);
  BookList books;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Without a further newline `end` is npos and substr takes the whole rest, so an unterminated
    // last line is parsed too. Lines that are no book are dropped.
    if (auto book = parse_book_line(rest.substr(0, end))) books.push_back(std::move(*book));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (books.empty()) return std::unexpected(std::string("the catalogue named no book"));
  return books;
}

asio::awaitable<std::expected<BookList, std::string>> refresh_book_list(
    std::shared_ptr<const tools::ToolRegistry> book_tools) {
  if (!book_tools) co_return std::unexpected(std::string("the OpenStax reader is not configured"));
  // The registry pointer is a by-value parameter, so this coroutine's frame keeps the tools alive
  // during the wait.
  const tools::ToolOutput output =
      co_await agents::turn::run_tool_call(*book_tools, std::string(kBooksTool), Json::object(), base::CancelSignal{});
  co_return books_of_output(output);
}

std::shared_ptr<const tools::ToolRegistry> book_tools_of(const Services& services) {
  if (!services.openstax_reader) return nullptr;
  auto registry = std::make_shared<tools::ToolRegistry>();
  tools::register_tool(*registry, tools::openstax::new_openstax_books_tool(services.openstax_reader));
  return registry;
}

}  // namespace

void BookCache::load_saved(const std::filesystem::path& file) {
  // The file is read before the mutex is taken. A list that a refresh stored meanwhile wins over
  // the saved one.
  auto saved = store::read_saved_book_list(file);
  std::lock_guard hold(mutex_);
  if (saved && !books_) {
    books_ = std::move(saved->books);
    fetched_at_ = saved->fetched_at;
    ++generation_;
  }
  store_ = file;
}

std::optional<BookList> BookCache::cached() const {
  std::lock_guard hold(mutex_);
  return books_;
}

std::optional<BookList> BookCache::fresh(Clock::time_point now) const {
  std::lock_guard hold(mutex_);
  if (!fetched_at_ || !books_) return std::nullopt;
  // A list fetched at 12:00:00 is served until 11:59:59 the next day and is stale at 12:00:00.
  if (now >= *fetched_at_ && now - *fetched_at_ >= kBookListFreshFor) return std::nullopt;
  return books_;
}

bool BookCache::holds_list() const {
  std::lock_guard hold(mutex_);
  return books_.has_value();
}

// Applies the same test as fresh(); the two must change together, or a generation could be given
// for a list that fresh() refuses.
std::optional<std::uint64_t> BookCache::fresh_generation(Clock::time_point now) const {
  std::lock_guard hold(mutex_);
  if (!fetched_at_ || !books_) return std::nullopt;
  if (now >= *fetched_at_ && now - *fetched_at_ >= kBookListFreshFor) return std::nullopt;
  return generation_;
}

std::optional<std::pair<BookList, std::uint64_t>> BookCache::cached_with_generation() const {
  std::lock_guard hold(mutex_);
  if (!books_) return std::nullopt;
  // Both are read under one lock, so the number belongs to this very list; two separate calls
  // could have a save between them.
  return std::pair<BookList, std::uint64_t>(*books_, generation_);
}

void BookCache::save(BookList books) {
  std::optional<std::filesystem::path> file;
  BookList written;
  {
    std::lock_guard hold(mutex_);
    books_ = std::move(books);
    // The clock runs with the mutex held here, so one passed to the constructor must not call a
    // locking method of this cache.
    fetched_at_ = now();
    failed_at_.reset();
    ++generation_;
    file = store_;
    // Copied only when there is a file to write, so that the write below needs no lock and readers
    // do not wait on the disk.
    if (file) written = *books_;
  }
  if (!file) return;
  if (auto saved = store::write_book_list(*file, written, now()); !saved) {
    log::info(kCatalogLog, "book list not persisted; the in-memory cache still serves error={}", saved.error().reason());
  }
}

std::optional<std::string> BookCache::title_by_id(std::string_view book_id) const {
  std::lock_guard hold(mutex_);
  if (!books_) return std::nullopt;
  for (const BookEntry& book : *books_) {
    if (book.id == book_id) return book.title;
  }
  return std::nullopt;
}

void BookCache::refresh_failed() {
  const auto at = now();
  std::lock_guard hold(mutex_);
  failed_at_ = at;
}

bool BookCache::backing_off() const {
  const auto at = now();
  std::lock_guard hold(mutex_);
  // After a failure at 10:00:00 this holds through 10:00:59 and ends at 10:01:00.
  return failed_at_ && at >= *failed_at_ && at - *failed_at_ < kBookListRetryAfter;
}

std::optional<BookEntry> parse_book_line(std::string_view line) {
  const auto separator = line.find(kBookSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  std::string id(base::trim(line.substr(0, separator)));
  if (id.empty()) return std::nullopt;
  // "b1 — Waves — Part 2" gives the id "b1" and the title "Waves — Part 2".
  return BookEntry{std::move(id), std::string(base::trim(line.substr(separator + kBookSeparator.size())))};
}

asio::awaitable<BookListResult> get_book_list(SubjectingState& subjecting,
                                              std::shared_ptr<const tools::ToolRegistry> book_tools) {
  BookCache& cache = *subjecting.books;
  // Within the back-off of a failed refresh: the last list, or the learner's message.
  auto without_refresh = [&cache]() -> BookListResult {
    if (auto last = cache.cached()) return std::move(*last);
    return std::unexpected(std::string(kBookListUnavailable));
  };
  if (auto books = cache.fresh(cache.now())) co_return std::move(*books);
  if (cache.backing_off()) co_return without_refresh();
  // Held until this coroutine returns, fetch and save included, so callers that find the list
  // stale queue here instead of fetching side by side.
  const auto held = co_await subjecting.refresh_lock.lock();
  // Another caller may have refreshed the list while this one waited, or seen its refresh fail.
  if (auto books = cache.fresh(cache.now())) co_return std::move(*books);
  if (cache.backing_off()) co_return without_refresh();
  auto refreshed = co_await refresh_book_list(std::move(book_tools));
  if (refreshed) {
    // The cache gets a copy, because the list itself is moved to the caller next.
    cache.save(*refreshed);
    co_return std::move(*refreshed);
  }
  // Recorded while the refresh lock is still held, so the next waiter sees the back-off in its
  // second check and does not fetch again.
  cache.refresh_failed();
  if (auto last = cache.cached()) {
    log::info(kCatalogLog, "book-list refresh failed; serving the last saved list error={}", refreshed.error());
    co_return std::move(*last);
  }
  log::warn(kCatalogLog, "book list unavailable and none was ever saved error={}", refreshed.error());
  co_return std::unexpected(std::string(kBookListUnavailable));
}

asio::awaitable<BookListResult> get_book_list(std::shared_ptr<Services> services) {
  auto book_tools = book_tools_of(*services);
  // Awaited here rather than passed on, so that this frame's `services` keeps the subject state
  // alive until the call ends.
  co_return co_await get_book_list(services->subjecting, std::move(book_tools));
}

asio::awaitable<void> warm_book_list(std::shared_ptr<Services> services) {
  auto books = co_await get_book_list(std::move(services));
  if (!books) log::info(kCatalogLog, "book list warm-up failed; prompts use derived titles error={}", books.error());
}

void spawn_book_list_warmup(const std::shared_ptr<Services>& services, const store::session::SessionRecord& session,
                            const asio::any_io_executor& executor) {
  if (services->subjecting.books->holds_list()) return;
  const auto* subject = store::session::known_value(session.subject);
  if (subject == nullptr || !subject->book) return;
  // The task owns its own shared pointer to the services, so it does not depend on the caller's
  // reference.
  base::spawn(executor, warm_book_list(services), "book list warm-up");
}

}  // namespace corvanel::app
