// The OpenStax book list: its lines, the cache and its file across restarts, freshness, and
// the one refresh at a time through the book tool, with the last list served when it fails.
#include "app/catalog/book_list.h"

#include "api/state.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::LogCapture;
using corvanel::testing::TempDir;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// An em dash in UTF-8 with a space on each side. A plain hyphen between spaces does not separate,
// as the "a - b" row below shows.
const std::string kDash = " \xE2\x80\x94 ";

// A stand-in for the catalogue: answers a fixed output after a short wait, counting calls.
class FakeBooksTool : public tools::AgentTool {
 public:
  // With `error` set, `text` comes back as an error reply, otherwise as the tool's normal output.
  FakeBooksTool(std::string text, bool error) : text_(std::move(text)), error_(error) {}
  std::string name() const override { return "openstax_books"; }
  std::string description() const override { return "lists books"; }
  Json input_schema() const override {
    return Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
  }
  boost::asio::awaitable<tools::ToolReply> call(Json, base::CancelSignal) const override {
    ++calls;
    // The wait keeps a fetch under way long enough for other callers to arrive during it; an
    // immediate answer would hardly test that they share one.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return error_ ? tools::error_reply(text_) : tools::text_reply(text_);
  }
  // Mutable because `call` is const, and atomic because the runtime has two threads while the test
  // reads the count from its own.
  mutable std::atomic<int> calls{0};

 private:
  std::string text_;
  bool error_;
};

// Gives an empty string when the file cannot be opened, so a missing file fails the comparison
// that uses it.
std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BookListTest : public ::testing::Test {
 protected:
  // No file exists yet at this point, so each test begins with an empty cache that runs on the
  // real clock.
  void SetUp() override {
    subjecting.books = std::make_shared<BookCache>();
    subjecting.books->load_saved(file);
  }
  // A cache on the test's clock (`now`), loaded from the file.
  void use_test_clock() {
    // The clock reads the fixture's `now` at each call, so a test moves time by adding to it. The
    // file is loaded here, so save_file has to come before this call for its list to be seen.
    subjecting.books = std::make_shared<BookCache>([this] { return now; });
    subjecting.books->load_saved(file);
  }
  // Each call replaces both the registry and the fake, so `fake->calls` counts from zero again for
  // the new tool.
  std::shared_ptr<FakeBooksTool> tool(std::string text, bool error = false) {
    fake = std::make_shared<FakeBooksTool>(std::move(text), error);
    auto registry = std::make_shared<tools::ToolRegistry>();
    tools::register_tool(*registry, fake);
    tools_ = registry;
    return fake;
  }
  // Without tools the registry is null, which stands for a reader that is not configured.
  BookListResult get(bool with_tools = true) {
    return runtime.block_on(get_book_list(subjecting, with_tools ? tools_ : nullptr));
  }
  // Four callers at once on the runtime's threads; their answers, once all four have ended.
  std::vector<BookListResult> get_four_at_once() {
    std::vector<base::TaskHandle> tasks;
    // Shared with the tasks, so the answers stay valid for a task that outlasts the join below.
    // Each task writes only its own slot, so no lock is needed.
    auto results = std::make_shared<std::vector<BookListResult>>(4);
    for (std::size_t i = 0; i < results->size(); ++i) {
      // Everything is passed as a parameter, which the coroutine keeps in its own frame. Captures
      // would live in the lambda object, which is gone at the end of this loop round while the
      // task may still run.
      auto ask = [](SubjectingState& s, std::shared_ptr<const tools::ToolRegistry> t,
                    std::shared_ptr<std::vector<BookListResult>> out, std::size_t at) -> boost::asio::awaitable<void> {
        (*out)[at] = co_await get_book_list(s, std::move(t));
      };
      tasks.push_back(base::spawn_task(runtime.executor(), ask(subjecting, tools_, results, i), "book list caller"));
    }
    // An empty result from the join counts as a failure, so a caller that hangs fails the test
    // rather than blocking it for good.
    for (auto& task : tasks) EXPECT_TRUE(task.join_blocking_for(std::chrono::seconds(60)).value_or(false));
    return *results;
  }
  void save_file(std::string text) { corvanel::testing::write_file(file, text); }
  // Counts from the real clock, not from `now`. A negative argument gives a time ahead:
  // seconds_ago(-3600) is one hour from now.
  static long long seconds_ago(long long seconds) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() - seconds;
  }

  base::Runtime runtime{2};
  Clock::time_point now = Clock::now();
  TempDir dir;
  // Initialised from `dir`, so it must stay declared after it.
  fs::path file = dir.path() / "openstax-books.json";
  SubjectingState subjecting;
  std::shared_ptr<FakeBooksTool> fake;
  std::shared_ptr<const tools::ToolRegistry> tools_;
};

TEST(BookLine, SplitsAtTheFirstSeparator) {
  struct Case {
    std::string line;
    std::optional<BookEntry> book;
  };
  // Spaces around both parts and a trailing carriage return are trimmed. An empty title is
  // accepted but an empty id is not, and any later separator stays in the title: "a", then "b" and
  // "c" joined by the dash.
  const Case cases[] = {
      {"a1" + kDash + "Book one", BookEntry{"a1", "Book one"}},
      {"  x" + kDash + "  ", BookEntry{"x", ""}},
      {kDash + "Title only", std::nullopt},
      {"a - b", std::nullopt},
      {"word", std::nullopt},
      {"a" + kDash + "b" + kDash + "c", BookEntry{"a", "b" + kDash + "c"}},
      {"osbooks-biology" + kDash + "Biology 2e\r", BookEntry{"osbooks-biology", "Biology 2e"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_book_line(c.line), c.book) << c.line;
}

TEST_F(BookListTest, TheSavedFileLoadsItsUsableBooksAndItsFetchTime) {
  struct Case {
    std::string file;
    std::optional<BookList> books;
    bool fresh;
  };
  const std::string recent = std::to_string(seconds_ago(3600));
  const BookList one{{"a", "A"}};
  // Entries whose id or title is missing or not a string are dropped, so the first row keeps only
  // book a. A fetch time that is negative, fractional, text or too large for an integer leaves the
  // list usable but stale, while one an hour ahead counts as fresh. No books at all means no list.
  const Case cases[] = {
      {R"({"fetchedAt":)" + recent + R"(,"books":[{"id":"a","title":"A"},{"id":2,"title":"B"},{"title":"C"}]})", one, true},
      {R"({"fetchedAt":-5,"books":[{"id":"a","title":"A"}]})", one, false},
      {R"({"fetchedAt":1.7e9,"books":[{"id":"a","title":"A"}]})", one, false},
      {R"({"fetchedAt":"1700000000","books":[{"id":"a","title":"A"}]})", one, false},
      {R"({"fetchedAt":99999999999999999999,"books":[{"id":"a","title":"A"}]})", one, false},
      {R"({"fetchedAt":)" + std::to_string(seconds_ago(-3600)) + R"(,"books":[{"id":"a","title":"A"}]})", one, true},
      {R"({"fetchedAt":)" + recent + R"(,"books":[]})", std::nullopt, false},
      {R"({"fetchedAt":)" + recent + "}", std::nullopt, false},
      {"not json", std::nullopt, false},
  };
  for (const Case& c : cases) {
    save_file(c.file);
    BookCache cache;
    cache.load_saved(file);
    // `cached` gives the list whatever its age, `fresh` only within its day; the rows with a bad
    // fetch time tell the two apart.
    EXPECT_EQ(cache.cached(), c.books) << c.file;
    EXPECT_EQ(cache.fresh().has_value(), c.fresh) << c.file;
  }
}

TEST_F(BookListTest, FreshForADayAfterItsFetch) {
  save_file(R"({"fetchedAt":)" + std::to_string(seconds_ago(0)) + R"(,"books":[{"id":"a","title":"A"}]})");
  BookCache cache;
  cache.load_saved(file);
  const auto now = Clock::now();
  // The two seconds allow for the saved time being cut to whole seconds and for the time the test
  // takes. The upper check needs no such margin: `now` is read after the fetch time, so adding
  // 86,400 gives an age of at least a full day.
  EXPECT_TRUE(cache.fresh(now + std::chrono::seconds(86'399 - 2)));
  EXPECT_FALSE(cache.fresh(now + std::chrono::seconds(86'400)));
  EXPECT_EQ(cache.title_by_id("a"), "A");
  EXPECT_EQ(cache.title_by_id("A"), std::nullopt);
}

TEST_F(BookListTest, ARefreshIsSavedAndSurvivesARestart) {
  // Four lines, of which two are books: "not a book" has no separator and the third has no id. Bad
  // lines are passed over without failing the refresh.
  tool("osbooks-biology" + kDash + "Biology 2e\nnot a book\n" + kDash + "no id\nosbooks-physics" + kDash + "Physics");
  const BookList expected{{"osbooks-biology", "Biology 2e"}, {"osbooks-physics", "Physics"}};
  EXPECT_EQ(get(), expected);
  // Only the start and the end of the file are compared, since the fetch time between them changes
  // from run to run.
  EXPECT_TRUE(file_text(file).starts_with(R"({"fetchedAt":)"));
  EXPECT_TRUE(file_text(file).ends_with(
      R"(,"books":[{"id":"osbooks-biology","title":"Biology 2e"},{"id":"osbooks-physics","title":"Physics"}]})"));
  // Fresh now: no second call.
  EXPECT_EQ(get(), expected);
  EXPECT_EQ(fake->calls, 1);

  // The next start reads it back, still fresh: no tool is needed.
  SubjectingState restarted;
  restarted.books = std::make_shared<BookCache>();
  restarted.books->load_saved(file);
  // With a null registry nothing can be fetched, so the list can only have come from the file.
  EXPECT_EQ(runtime.block_on(get_book_list(restarted, nullptr)), expected);
}

TEST_F(BookListTest, ConcurrentCallersWithAStaleListCauseOneFetch) {
  // 90,000 seconds is 25 hours, one more than a list stays fresh.
  save_file(R"({"fetchedAt":)" + std::to_string(seconds_ago(90'000)) + R"(,"books":[{"id":"old","title":"Old"}]})");
  subjecting.books = std::make_shared<BookCache>();
  subjecting.books->load_saved(file);
  tool("new" + kDash + "New");
  const auto results = get_four_at_once();
  // This holds whatever the timing: a caller that comes during the fetch waits for it, and one
  // that comes after finds a fresh list. Nobody is given the old list.
  EXPECT_EQ(fake->calls, 1);
  for (const auto& result : results) EXPECT_EQ(result, (BookList{{"new", "New"}}));
}

TEST_F(BookListTest, AFailedRefreshServesTheLastListElseTheLearnersMessage) {
  use_test_clock();
  {
    LogCapture logs;
    // The caller gets only the learner's message; the technical reason goes to the log, checked
    // next.
    EXPECT_EQ(get(false), BookListResult(std::unexpected(std::string(kBookListUnavailable))));
    EXPECT_THAT(logs.text(),
                HasSubstr("book list unavailable and none was ever saved error=\"the OpenStax reader is not configured\""));
  }
  // Moves past the back-off that the failure above began; otherwise the next call would not reach
  // the tool and its own error would not be logged.
  now += kBookListRetryAfter;
  {
    LogCapture logs;
    tool("", true);
    EXPECT_FALSE(get());
    EXPECT_THAT(logs.text(), HasSubstr("error=\"the book list could not be fetched"));
  }
  save_file(R"({"fetchedAt":)" + std::to_string(seconds_ago(90'000)) + R"(,"books":[{"id":"old","title":"Old"}]})");
  use_test_clock();
  const BookList old{{"old", "Old"}};
  // Two ways to fail: the tool reports an error, or it succeeds with text in which no line is a
  // book.
  for (auto [text, error] : {std::pair{std::string("rate limited"), true}, std::pair{std::string("no lines at all"), false}}) {
    LogCapture logs;
    tool(text, error);
    // An output that names no book is no list: the good one stays, on disk as well.
    EXPECT_EQ(get(), old) << text;
    EXPECT_THAT(logs.text(), HasSubstr("book-list refresh failed; serving the last saved list error=")) << text;
    EXPECT_THAT(file_text(file), HasSubstr(R"("old")")) << text;
    now += kBookListRetryAfter;
  }
  // A stale list is served without any reader as well.
  EXPECT_EQ(get(false), old);
}

TEST_F(BookListTest, AFailedRefreshIsNotRetriedWithinItsBackOff) {
  for (bool with_saved_list : {false, true}) {
    SCOPED_TRACE(with_saved_list ? "with a stale saved list" : "with no list");
    if (with_saved_list) {
      save_file(R"({"fetchedAt":)" + std::to_string(seconds_ago(90'000)) + R"(,"books":[{"id":"old","title":"Old"}]})");
    }
    use_test_clock();
    // What every caller should get while refreshes fail: the stale list if there is one, otherwise
    // the learner's message.
    const BookListResult served = with_saved_list ? BookListResult(BookList{{"old", "Old"}})
                                                  : BookListResult(std::unexpected(std::string(kBookListUnavailable)));
    tool("catalogue unreachable", true);
    // Sequential and concurrent callers within the back-off: one fetch among them.
    EXPECT_EQ(get(), served);
    // One second before the back-off ends, the last moment at which no call may reach the tool.
    now += kBookListRetryAfter - std::chrono::seconds(1);
    for (const auto& result : get_four_at_once()) EXPECT_EQ(result, served);
    EXPECT_EQ(get(), served);
    EXPECT_EQ(fake->calls, 1);
    // Once it has passed, the next caller refreshes again; a good list ends the back-off.
    now += std::chrono::seconds(1);
    // Exactly kBookListRetryAfter has passed since the failure, and that is already enough for a
    // new fetch. It fails too and starts another back-off, hence the clock's next step.
    EXPECT_EQ(get(), served);
    EXPECT_EQ(fake->calls, 2);
    now += kBookListRetryAfter;
    tool("new" + kDash + "New");
    EXPECT_EQ(get(), (BookList{{"new", "New"}}));
    // One call to the new fake, whose count began at zero, not a third call to the old one.
    EXPECT_EQ(fake->calls, 1);
    // The good list was saved here; without this, a later round meant to have no list would load
    // it.
    fs::remove(file);
  }
}

TEST_F(BookListTest, AnUnwritableFileLeavesTheListServing) {
  fs::create_directories(dir.path() / "ro");
  subjecting.books = std::make_shared<BookCache>();
  // The parent folder `missing` does not exist, so nothing is loaded, and a save would first have
  // to create it inside `ro`.
  subjecting.books->load_saved(dir.path() / "ro" / "missing" / "openstax-books.json");
  fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture logs;
  subjecting.books->save({{"a", "A"}});
  // Given back before the checks, so that the temporary folder can be removed however they end.
  fs::permissions(dir.path() / "ro", fs::perms::owner_all);
  // Root is not held back by the folder's mode, so the save may succeed and log nothing; the list
  // in memory is checked for either user.
  if (::geteuid() != 0) {
    EXPECT_THAT(logs.text(), HasSubstr("book list not persisted; the in-memory cache still serves error="));
  }
  EXPECT_EQ(subjecting.books->fresh(), (BookList{{"a", "A"}}));
}

TEST_F(BookListTest, AWarmUpStartsOnlyForABookWithoutAList) {
  // Built without an executor: the state has no OpenStax reader, so a warm-up fails at once.
  auto state = api::new_app_state(api::core_config(dir.path()), std::string(64, 'a'));
  auto services = api::services_handle(state);
  auto session = corvanel::testing::session_with({});
  // Tells whether a warm-up started, by its failure line in the log: here a started one has to
  // fail.
  auto warm = [&](std::optional<std::string> book) {
    if (book) {
      session.subject = store::SessionSubject{"biology", *book, store::SubjectKind::course, store::SubjectSource::user};
    } else {
      session.subject = store::SessionSubject{"biology", std::nullopt, store::SubjectKind::course, store::SubjectSource::user};
    }
    // A new capture for each call, in place before the spawn, so that neither an earlier call's
    // line nor an early failure misleads the answer.
    LogCapture logs;
    spawn_book_list_warmup(services, session, runtime.executor());
    // The warm-up runs on the runtime's threads, so its line is polled for, at most 200 times 5
    // ms, about one second. A false answer takes that whole time.
    for (int i = 0; i < 200 && logs.text().find("warm-up failed") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return logs.text().find("book list warm-up failed; prompts use derived titles error=") != std::string::npos;
  };
  EXPECT_FALSE(warm(std::nullopt));
  EXPECT_TRUE(warm("osbooks-biology"));
  // A list of any age is enough.
  services->subjecting.books->save({{"osbooks-biology", "Biology"}});
  // The same book that started a warm-up above does not start one now; the saved list is the only
  // difference.
  EXPECT_FALSE(warm("osbooks-biology"));
}

}  // namespace
}  // namespace corvanel::app
