/*
 * Turns loosely shaped JSON into the records the OpenStax tools use, and those records into a
 * citation or into JSON rows. Listing text is parsed once and handed down through read_cms_book to
 * read_cms_author; both give nothing when a required member is missing or has the wrong type, so
 * one unreadable entry is dropped and its neighbours stay. Lookups go through json_member, and
 * types are tested before values are taken. The functions share no state and need no order of
 * calls.
 */
#include "tools/openstax/catalogue_pieces.h"

#include "base/unicode.h"
#include "tools/openstax/book_id.h"
#include "tools/openstax/collection.h"

namespace corvanel::tools::openstax {

namespace {

// A missing key and a value that is not an object both give null, so callers test one pointer per
// level. The pointer refers into `object` and must not outlive it.
const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

constexpr std::string_view kManifestSuffix = ".collection.xml";

}  // namespace

std::optional<CmsAuthor> read_cms_author(const Json& author) {
  const Json* value = json_member(author, "value");
  const Json* name = value ? json_member(*value, "name") : nullptr;
  if (!name || !name->is_string()) return std::nullopt;
  const auto trimmed = base::trim(name->get_ref<const std::string&>());
  if (trimmed.empty() || is_featuring_credit(trimmed)) return std::nullopt;
  const Json* senior = json_member(*value, "senior_author");
  return CmsAuthor{std::string(trimmed), senior && senior->is_boolean() && senior->get<bool>()};
}

std::optional<CmsBook> read_cms_book(const Json& book) {
  const Json* meta = json_member(book, "meta");
  const Json* slug = meta ? json_member(*meta, "slug") : nullptr;
  if (!slug || !slug->is_string()) return std::nullopt;
  const auto trimmed = base::trim(slug->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  CmsBook out{std::string(trimmed), {}, std::nullopt};

  std::vector<CmsAuthor> authors;
  if (const Json* list = json_member(book, "authors"); list && list->is_array()) {
    for (const auto& element : *list)
      if (auto author = read_cms_author(element)) authors.push_back(std::move(*author));
  }
  // The senior test sees just the authors that could be read, so a senior one dropped as a
  // featuring credit does not count. With A senior and B not, A alone is kept; with neither
  // senior, both are.
  const bool any_senior = std::any_of(authors.begin(), authors.end(), [](const CmsAuthor& a) { return a.senior; });
  for (const auto& author : authors) {
    if (any_senior && !author.senior) continue;
    if (auto name = openstax_author_name(author.name)) out.authors.push_back(std::move(*name));
  }
  if (const Json* date = json_member(book, "publish_date"); date && date->is_string())
    out.publish_date = citation::parse_citation_date(date->get_ref<const std::string&>());
  return out;
}

std::vector<CmsBook> parse_cms_book_list(std::string_view body) {
  std::vector<CmsBook> books;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object, so the "items" lookup gives null and the list stays empty.
  const Json listing = Json::parse(body, nullptr, false);
  const Json* items = json_member(listing, "items");
  if (!items || !items->is_array()) return books;
  for (const auto& item : *items)
    if (auto book = read_cms_book(item)) books.push_back(std::move(*book));
  return books;
}

citation::Source make_book_source(std::string_view title, const std::optional<std::string>& slug,
                                  const std::optional<CmsBook>& cms, const std::optional<citation::SourceLicense>& license,
                                  const std::optional<std::string>& section, std::string_view site_base) {
  citation::Source source;
  source.kind = citation::SourceKind::textbook;
  source.title = std::string(base::trim(title));
  // Without a listing entry the authors stay empty and the date absent; the rest of the record
  // does not depend on it.
  if (cms) {
    source.authors = cms->authors;
    source.date = cms->publish_date;
  }
  source.publisher = "OpenStax";
  if (slug) source.url = std::string(site_base) + "/details/books/" + *slug;
  if (section) {
    const auto trimmed = base::trim(*section);
    if (!trimmed.empty() && trimmed != "(untitled section)") source.section = std::string(trimmed);
  }
  source.license = license;
  return source;
}

std::vector<std::string> collection_manifest_names(const Json& listing) {
  std::vector<std::string> names;
  if (!listing.is_array()) return names;
  for (const auto& element : listing) {
    const Json* name = json_member(element, "name");
    if (!name || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    if (text.size() < 15 || !text.ends_with(kManifestSuffix)) continue;
    // The slug test sees the name without its suffix, so "physics.collection.xml" is tested as
    // "physics", while the full file name is what is returned.
    if (!is_book_slug(std::string_view(text).substr(0, text.size() - kManifestSuffix.size()))) continue;
    names.push_back(text);
  }
  return names;
}

Json book_list_json(const std::vector<CatalogueBook>& books) {
  Json rows = Json::array();
  for (const auto& book : books) {
    // Starting from JSON null keeps the "license" member present in the row of a book without a
    // licence.
    Json license = nullptr;
    if (book.license) license = Json{{"name", book.license->name}, {"url", book.license->url}};
    rows.push_back(Json{{"id", book.id}, {"title", book.title}, {"license", std::move(license)}});
  }
  return rows;
}

}  // namespace corvanel::tools::openstax
