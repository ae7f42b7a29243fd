#pragma once
// Readers of a book repository's files: the bundle list (META-INF/books.xml) and four metadata
// items of a collection file. Pure functions of the text; the callers fetch.
#include "tools/citation/source.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::openstax {

struct BundleBook {
  std::string slug;
  std::string collection_file;  // ends ".collection.xml"

  bool operator==(const BundleBook&) const = default;
};

// Every `book` element at any depth, in document order, whose trimmed `slug` is a book slug;
// its file is the last part of `href` when that is "<slug>.collection.xml"-shaped, else the
// slug + ".collection.xml".
std::vector<BundleBook> read_bundle_books(std::string_view xml);

// The first <md:slug>, trimmed, when it is a book slug (no entity decoding).
std::optional<std::string> read_collection_slug(std::string_view xml);
// The first <md:title>, on one line with single spaces, trimmed, then entities decoded; none
// when empty.
std::optional<std::string> read_collection_title(std::string_view xml);
// The collection element's "authors" attribute, decoded, split at ",", each piece trimmed and
// read as a person's name; empty pieces, "featuring ..." pieces and unreadable names skipped.
std::vector<citation::Name> read_collection_authors(std::string_view xml);
// The first <md:license>, its url attribute and text through identify_license.
std::optional<citation::SourceLicense> read_collection_license(std::string_view xml);

// One author as the collection and the site's listing write it ("Mary Ann Clark"), as a name.
std::optional<citation::Name> openstax_author_name(std::string_view text);

// A lower-cased name beginning "featuring " names no author.
bool is_featuring_credit(std::string_view name);

}  // namespace corvanel::tools::openstax
