/*
 * Builds the catalogue of readable textbooks and the citation source of a single book.
 * build_catalogue first lists the organisation's repositories, then spawns one task per
 * repository; the tasks append to one mutex-guarded result, which is read only after all of them
 * are joined. A failed listing fails the whole catalogue, while an unreadable file inside a
 * repository only costs detail, such as a title now derived from the id.
 */
#include "tools/openstax/books.h"

#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/log.h"
#include "tools/openstax/book_id.h"
#include "tools/openstax/book_title.h"
#include "tools/openstax/fetch.h"
#include "tools/tool_schema.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

namespace corvanel::tools::openstax {

namespace {

constexpr std::string_view kBooksLog = "corvanel_tools::openstax";
constexpr std::string_view kCmsListingPath =
    "/apps/cms/api/v2/pages/?type=books.Book&fields=title,authors,publish_date&limit=250";

// The page size of 100 here and the "fewer than 100" test in list_book_repositories must change
// together, or the paging stops early or asks for needless pages.
std::string organisation_page_path(int page) {
  return "/orgs/openstax/repos?per_page=100&page=" + std::to_string(page);
}

// The entry used when a repository's own files told nothing: "osbooks-college-algebra" is listed
// as "College Algebra" with no licence.
CatalogueBook unbundled_book(const std::string& repo) { return {repo, book_title_from_id(repo), std::nullopt}; }

// The repository names of one listing page, in order, and how many elements it had; an error
// text when it is not one JSON array.
std::expected<std::pair<std::vector<std::string>, std::size_t>, std::string> read_listing_page(const std::string& text) {
  Json page;
  try {
    page = Json::parse(text);
  } catch (const Json::parse_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  // Valid JSON can still be the wrong shape, such as an object; without this test the loop below
  // would walk the object's values and report a listing with no books.
  if (!page.is_array()) return std::unexpected(std::string("the listing is not a JSON array but ") + page.type_name());
  std::vector<std::string> names;
  for (const auto& element : page) {
    if (!element.is_object()) continue;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    if (is_book_repository_name(name->get_ref<const std::string&>())) names.push_back(name->get<std::string>());
  }
  // The size counts the elements before filtering. A full page of 100 with only 3 book
  // repositories must report 100, since reporting 3 would end the paging there.
  return std::pair{std::move(names), page.size()};
}

// The pages of the organisation listing, until one has fewer than 100 elements.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_book_repositories(
    const OpenStaxReader& reader) {
  std::vector<std::string> names;
  // The page cap ends the loop even if each page comes back full; reaching it is no error, and the
  // names gathered so far are used.
  for (int page = 1; page <= kCatalogueMaxPages; ++page) {
    const std::string path = organisation_page_path(page);
    auto text = co_await api_get_text(reader, path);
    // One failed page drops the names of the earlier pages too, so a partial listing is not passed
    // off as the whole catalogue.
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto read = read_listing_page(*text);
    if (!read) {
      // Cached, the same answer would fail every call until the process ends.
      forget_api_text(reader, path);
      co_return std::unexpected("unexpected book-listing payload: " + read.error());
    }
    names.insert(names.end(), read->first.begin(), read->first.end());
    if (read->second < 100) break;
  }
  // Sorting comes first because std::unique removes only neighbours. A repository can turn up on
  // two pages when the listing shifts between requests, and would otherwise get two tasks.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  co_return names;
}

// Aborts the repository tasks still running when the call is dropped.
struct CatalogueTasks {
  // The repository name is kept beside its handle so that a crashed task can still be listed by
  // name.
  std::vector<std::pair<std::string, base::TaskHandle>> tasks;
  ~CatalogueTasks() {
    for (auto& [repo, task] : tasks) task.abort();
  }
};

// Held by shared pointer, because an aborted call may end while a task still has to append; the
// task's own reference keeps the mutex and the list alive.
struct CatalogueResults {
  std::mutex mutex;
  std::vector<CatalogueBook> books;
};

class OpenStaxBooksTool final : public AgentTool {
 public:
  explicit OpenStaxBooksTool(std::shared_ptr<const OpenStaxReader> reader) : reader_(std::move(reader)) {}

  std::string name() const override { return "openstax_books"; }
  std::string description() const override {
    return "List the OpenStax textbooks available to read (openly licensed; each book states its own Creative "
           "Commons license). Each line is a book id with its title; a repo bundling several books lists each as "
           "<repo>/<book>. Pass an id to openstax_toc or openstax_read, or omit it to use the default book.";
  }
  Json input_schema() const override { return tool_schema_object({}); }
  boost::asio::awaitable<ToolReply> call(Json, base::CancelSignal) const override {
    auto books = co_await build_catalogue(reader_);
    if (!books) co_return error_reply(std::move(books.error()));
    co_return catalogue_reply(*books);
  }

 private:
  std::shared_ptr<const OpenStaxReader> reader_;
};

}  // namespace

std::string bundle_books_path(std::string_view repo) { return "/openstax/" + std::string(repo) + "/main/META-INF/books.xml"; }

std::string collection_path(std::string_view repo, std::string_view file) {
  return "/openstax/" + std::string(repo) + "/main/collections/" + std::string(file);
}

boost::asio::awaitable<std::optional<std::vector<BundleBook>>> fetch_bundle_books(const OpenStaxReader& reader,
                                                                                  std::string repo) {
  auto file = co_await fetch_repo_file(reader, bundle_books_path(repo));
  // An unreadable list and a list without books both come back as none, so a caller needs one
  // fallback only and a returned list is never empty.
  if (!file) co_return std::nullopt;
  auto books = read_bundle_books(file->text);
  if (books.empty()) co_return std::nullopt;
  co_return books;
}

boost::asio::awaitable<BookMetadata> fetch_book_metadata(const OpenStaxReader& reader, std::string repo,
                                                         std::string file) {
  auto collection = co_await fetch_repo_file(reader, collection_path(repo, file));
  // Metadata is optional detail: an unreadable collection file gives an empty record, and the book
  // is still listed.
  if (!collection) co_return BookMetadata{};
  const auto& text = collection->text;
  co_return BookMetadata{read_collection_title(text), read_collection_license(text), read_collection_slug(text),
                         read_collection_authors(text)};
}

boost::asio::awaitable<std::vector<CatalogueBook>> catalogue_repo_books(const OpenStaxReader& reader, std::string repo) {
  std::vector<CatalogueBook> books;
  auto bundle = co_await fetch_bundle_books(reader, repo);
  if (!bundle) {
    books.push_back(unbundled_book(repo));
    co_return books;
  }
  for (const auto& entry : *bundle) {
    // A list with one entry keeps the bare repository as its id; with two or more, each id gains
    // its slug, as in "osbooks-physics-bundle/college-physics".
    std::string id = bundle->size() == 1 ? repo : repo + "/" + entry.slug;
    auto metadata = co_await fetch_book_metadata(reader, repo, entry.collection_file);
    // The fallback title is derived from the id, so it has to be made before the next line moves
    // the id away.
    std::string title = metadata.title ? std::move(*metadata.title) : book_title_from_id(id);
    books.push_back({std::move(id), std::move(title), std::move(metadata.license)});
  }
  co_return books;
}

boost::asio::awaitable<std::expected<std::vector<CatalogueBook>, std::string>> build_catalogue(
    std::shared_ptr<const OpenStaxReader> reader, RepoBooksReader read_repo) {
  auto repos = co_await list_book_repositories(*reader);
  if (!repos) co_return std::unexpected(std::move(repos.error()));

  const auto executor = base::unstranded(co_await boost::asio::this_coro::executor);
  const base::Semaphore permits(kCatalogueRepoPermits);
  auto results = std::make_shared<CatalogueResults>();
  CatalogueTasks tasks;
  for (const auto& repo : *repos) {
    // The lambda captures nothing and takes all it needs by value. Parameters are copied into the
    // coroutine's frame, whereas captures would die with the lambda at the end of this loop pass,
    // while the task may still be running.
    auto task = [](std::shared_ptr<const OpenStaxReader> reader, base::Semaphore permits, std::string repo,
                   RepoBooksReader read_repo, std::shared_ptr<CatalogueResults> results) -> boost::asio::awaitable<void> {
      // The permit is held until the task ends, so waiting tasks start reading only as earlier
      // ones finish.
      auto permit = co_await permits.acquire();
      if (!permit) co_return;
      auto books = co_await read_repo(*reader, repo);
      // Locked only after the last co_await, so the mutex is never held across a suspension.
      std::lock_guard hold(results->mutex);
      std::move(books.begin(), books.end(), std::back_inserter(results->books));
    };
    tasks.tasks.emplace_back(repo, base::spawn_task(executor, task(reader, permits, repo, read_repo, results), "openstax repository"));
  }
  std::vector<std::string> crashed;
  for (const auto& [repo, handle] : tasks.tasks) {
    // A false join marks a crash. The loop goes on to join the rest, so one bad repository does
    // not cost the others their books.
    if (!co_await handle.join()) crashed.push_back(repo);
  }
  std::vector<CatalogueBook> books;
  {
    std::lock_guard hold(results->mutex);
    books = std::move(results->books);
  }
  for (const auto& repo : crashed) {
    log::warn(kBooksLog, "repository task crashed; listed without its bundle books repo={}", repo);
    books.push_back(unbundled_book(repo));
  }
  // Tasks finish in no fixed order, so sorting makes the answer repeatable. The sort is stable and
  // each task appends its books as one block, so when a bundle names the same slug twice, the
  // entry it lists first is the one kept.
  std::stable_sort(books.begin(), books.end(), [](const CatalogueBook& a, const CatalogueBook& b) { return a.id < b.id; });
  books.erase(std::unique(books.begin(), books.end(),
                          [](const CatalogueBook& a, const CatalogueBook& b) { return a.id == b.id; }),
              books.end());
  co_return books;
}

boost::asio::awaitable<citation::Source> openstax_book_source(const OpenStaxReader& reader, std::string title,
                                                              std::vector<citation::Name> authors,
                                                              std::optional<std::string> slug,
                                                              std::optional<citation::SourceLicense> license,
                                                              std::optional<std::string> section) {
  std::optional<CmsBook> cms;
  // The site listing is asked for only when there is a slug to match and a site base is
  // configured; otherwise, or when the fetch fails, the source is made without a site record.
  if (slug && reader.bases().site_base) {
    if (auto listing = co_await fetch_site_text(reader, std::string(kCmsListingPath))) {
      for (auto& book : parse_cms_book_list(*listing)) {
        if (book.slug != *slug) continue;
        cms = std::move(book);
        break;
      }
    }
  }
  // The source still needs a site address when none is configured, so the default stands in here
  // even though no listing was fetched from it.
  const std::string site = reader.bases().site_base.value_or(std::string(kOpenStaxSiteBase));
  auto source = make_book_source(title, slug, cms, license, section, site);
  // The site's listing names the authors; a book it lists without any (or does not list) is
  // credited as its collection file credits it.
  if (source.authors.empty()) source.authors = std::move(authors);
  co_return source;
}

ToolReply catalogue_reply(const std::vector<CatalogueBook>& books) {
  std::string text;
  for (const auto& book : books) {
    // The newline goes before each line but the first, so the text has no trailing one; an empty
    // catalogue gives empty text and a count of 0.
    if (!text.empty()) text += '\n';
    text += book.id + " — " + book.title;
  }
  return text_reply(std::move(text), Json{{"count", books.size()}, {"books", book_list_json(books)}});
}

ToolHandle new_openstax_books_tool(std::shared_ptr<const OpenStaxReader> reader) {
  return std::make_shared<OpenStaxBooksTool>(std::move(reader));
}

}  // namespace corvanel::tools::openstax
