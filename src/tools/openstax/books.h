#pragma once
// The OpenStax catalogue (`openstax_books`) and the two book-level reads the table of contents
// and module reading share: a repository's bundle list and a collection's metadata. Every
// request goes through the shared reader and its cache.
#include "tools/citation/source.h"
#include "tools/openstax/catalogue_pieces.h"
#include "tools/openstax/collection.h"
#include "tools/openstax/reader.h"
#include "tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::tools::openstax {

// What the tools know of a book besides its contents; a missing title is replaced by the one
// derived from the book id.
struct BookMetadata {
  std::optional<std::string> title;
  std::optional<citation::SourceLicense> license;
  std::optional<std::string> slug;
  std::vector<citation::Name> authors;
};

// At most eight repositories are read at once by one catalogue build.
inline constexpr std::size_t kCatalogueRepoPermits = 8;
// The organisation listing is read at most this many pages of 100.
inline constexpr int kCatalogueMaxPages = 10;

std::string bundle_books_path(std::string_view repo);
std::string collection_path(std::string_view repo, std::string_view file);

// The bundle list of a repository; none when it cannot be fetched or lists no usable book.
boost::asio::awaitable<std::optional<std::vector<BundleBook>>> fetch_bundle_books(const OpenStaxReader& reader,
                                                                                  std::string repo);
// The collection's title, licence, slug and authors; all absent when it cannot be fetched.
boost::asio::awaitable<BookMetadata> fetch_book_metadata(const OpenStaxReader& reader, std::string repo,
                                                         std::string file);
// The books of one repository: itself when it has no bundle list, else one per bundle entry.
boost::asio::awaitable<std::vector<CatalogueBook>> catalogue_repo_books(const OpenStaxReader& reader, std::string repo);

// The catalogue, sorted by id (first of equal ids kept), or the failure of the organisation
// listing. Repository tasks run on the caller's executor; one that crashes is logged and its
// repository listed as one without a readable bundle list.
using RepoBooksReader = std::function<boost::asio::awaitable<std::vector<CatalogueBook>>(const OpenStaxReader&, std::string)>;
boost::asio::awaitable<std::expected<std::vector<CatalogueBook>, std::string>> build_catalogue(
    std::shared_ptr<const OpenStaxReader> reader, RepoBooksReader read_repo = catalogue_repo_books);

// The citation record of a book, with the authors and date of the site's book listing when it
// has the slug; `authors` (the collection's) stand in when the listing names none.
boost::asio::awaitable<citation::Source> openstax_book_source(const OpenStaxReader& reader, std::string title,
                                                              std::vector<citation::Name> authors,
                                                              std::optional<std::string> slug,
                                                              std::optional<citation::SourceLicense> license,
                                                              std::optional<std::string> section);

// "id — title" lines, with details {"count", "books"}.
ToolReply catalogue_reply(const std::vector<CatalogueBook>& books);

ToolHandle new_openstax_books_tool(std::shared_ptr<const OpenStaxReader> reader);

}  // namespace corvanel::tools::openstax
