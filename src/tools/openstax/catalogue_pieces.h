#pragma once
// What the OpenStax tools read from listings: the OpenStax site's book listing (slug, authors,
// publication date of each book), a repository's collections-folder listing, the citation
// record of a book or section, and the rows of the `openstax_books` details.
#include "base/json.h"
#include "tools/citation/source.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::openstax {

struct CmsBook {
  std::string slug;  // trimmed, never empty
  std::vector<citation::Name> authors;
  std::optional<citation::Date> publish_date;
};

struct CmsAuthor {
  std::string name;  // trimmed, never empty
  bool senior = false;
};

// One book of the catalogue: the repository (or repository "/" slug of a bundle's book), its
// collection's title and licence.
struct CatalogueBook {
  std::string id;
  std::string title;
  std::optional<citation::SourceLicense> license;
};

// "value"."name" (not a "featuring ..." credit) and "value"."senior_author" (false unless a
// boolean says otherwise).
std::optional<CmsAuthor> read_cms_author(const Json& author);
// "meta"."slug"; the item's "authors" (only the senior ones when any is senior) read as names;
// its "publish_date" as a citation date.
std::optional<CmsBook> read_cms_book(const Json& book);
// The books of the listing's "items"; anything unreadable gives an empty list.
std::vector<CmsBook> parse_cms_book_list(std::string_view body);

// A textbook `Source`: the trimmed title, the CMS book's authors and date, publisher
// "OpenStax", the book's details page on `site_base` when there is a slug, the licence, and the
// trimmed section unless it is empty or "(untitled section)".
citation::Source make_book_source(std::string_view title, const std::optional<std::string>& slug,
                                  const std::optional<CmsBook>& cms, const std::optional<citation::SourceLicense>& license,
                                  const std::optional<std::string>& section, std::string_view site_base);

// The "name" members of a collections-folder listing that are "<book slug>.collection.xml",
// in listing order.
std::vector<std::string> collection_manifest_names(const Json& listing);

// {"id", "title", "license": {"name", "url"} or null} per book, in order.
Json book_list_json(const std::vector<CatalogueBook>& books);

}  // namespace corvanel::tools::openstax
