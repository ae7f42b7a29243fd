/*
 * Reads book lists and collection metadata out of XML text in two ways. The bundle list is parsed
 * into a tree and walked recursively, while slug, title, authors and licence are each found by a
 * regular expression run over the raw text. A captured group is a view into the caller's text, so
 * the readers trim, check or decode it and return owned values. Missing or unusable input gives
 * nullopt or a shorter list.
 */
#include "tools/openstax/collection.h"

#include "base/unicode.h"
#include "tools/citation/names.h"
#include "tools/openstax/book_id.h"
#include "tools/openstax/entity.h"
#include "tools/openstax/license.h"
#include "tools/openstax/xml.h"

#include <re2/re2.h>

namespace corvanel::tools::openstax {

namespace {

constexpr std::string_view kCollectionSuffix = ".collection.xml";

void collect_bundle_books(std::span<const XmlNode> nodes, std::vector<BundleBook>& books) {
  for (const auto& node : nodes) {
    if (!node.is_element()) continue;
    if (node.name == "book") {
      const auto slug_attribute = find_by_local_name(node, "slug");
      const std::string slug(slug_attribute ? base::trim(*slug_attribute) : std::string_view());
      if (is_book_slug(slug)) {
        std::string file = slug + std::string(kCollectionSuffix);
        if (const auto href = find_by_local_name(node, "href")) {
          // A path such as "../collections/chem.collection.xml" is cut to "chem.collection.xml";
          // without a slash the whole value is tested.
          const auto slash = href->rfind('/');
          const std::string_view last = slash == std::string::npos ? std::string_view(*href)
                                                                   : std::string_view(*href).substr(slash + 1);
          // The suffix test must come first: for a name shorter than the suffix the subtraction
          // would wrap around. The slug in the file name may differ from the slug attribute, and
          // the file name then wins.
          if (last.ends_with(kCollectionSuffix) && is_book_slug(last.substr(0, last.size() - kCollectionSuffix.size())))
            file = std::string(last);
        }
        books.push_back({slug, std::move(file)});
      }
    }
    // Runs for every element, a book with a rejected slug included, so nested books are still
    // found after their parent.
    collect_bundle_books(node.children, books);
  }
}

std::string single_spaced(std::string_view text) {
  std::string joined;
  for (const auto word : base::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

const RE2& collection_slug_pattern() {
  // Compiled once, on the first call. (?s) lets the text span lines, and the lazy group stops at
  // the first closing tag.
  static const RE2 pattern("(?s)<md:slug>(.*?)</md:slug>");
  return pattern;
}
const RE2& collection_title_pattern() {
  static const RE2 pattern("(?s)<md:title>(.*?)</md:title>");
  return pattern;
}
const RE2& collection_authors_pattern() {
  // [^>] keeps the search inside the opening tag, and the \s before the attribute name keeps a
  // longer name that merely ends in "authors" from matching.
  static const RE2 pattern(R"re(<(?:col:)?collection\b[^>]*?\sauthors\s*=\s*"([^"]*)")re");
  return pattern;
}
const RE2& collection_license_pattern() {
  // Groups 1 and 2 are the attributes and text of the paired form; group 3 is the attributes of
  // the self-closing form.
  static const RE2 pattern(R"re((?s)<md:license\b([^>]*)>(.*?)</md:license>|<md:license\b([^>]*?)/>)re");
  return pattern;
}
const RE2& license_url_pattern() {
  static const RE2 pattern(R"re(url\s*=\s*["']([^"']*)["'])re");
  return pattern;
}

}  // namespace

std::optional<citation::Name> openstax_author_name(std::string_view text) {
  return citation::parse_person_names(base::trim(text));
}

bool is_featuring_credit(std::string_view name) { return base::to_lower(name).starts_with("featuring "); }

std::vector<BundleBook> read_bundle_books(std::string_view xml) {
  std::vector<BundleBook> books;
  const auto tree = parse_xml_tree(xml);
  collect_bundle_books(tree, books);
  return books;
}

std::optional<std::string> read_collection_slug(std::string_view xml) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(xml, collection_slug_pattern(), &group)) return std::nullopt;
  const auto slug = base::trim(std::string_view(group.data(), group.size()));
  if (!is_book_slug(slug)) return std::nullopt;
  return std::string(slug);
}

std::optional<std::string> read_collection_title(std::string_view xml) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(xml, collection_title_pattern(), &group)) return std::nullopt;
  // Spaces are joined before decoding, so white space written as a reference, such as "&nbsp;",
  // survives and also makes the title non-empty.
  auto title = decode_entities(single_spaced(std::string_view(group.data(), group.size())));
  if (title.empty()) return std::nullopt;
  return title;
}

std::vector<citation::Name> read_collection_authors(std::string_view xml) {
  std::vector<citation::Name> names;
  re2::StringPiece group;
  if (!RE2::PartialMatch(xml, collection_authors_pattern(), &group)) return names;
  // Decoding comes before the split, so a comma written as "&#44;" separates names too. The pieces
  // below are views into this string.
  const std::string decoded = decode_entities(std::string_view(group.data(), group.size()));
  std::string_view rest = decoded;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = base::trim(rest.substr(0, comma));
    if (!piece.empty() && !is_featuring_credit(piece)) {
      if (auto name = openstax_author_name(piece)) names.push_back(std::move(*name));
    }
    // On the last piece find gave npos, for which substr above took the whole remainder; stopping
    // here keeps npos + 1 out of remove_prefix.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

std::optional<citation::SourceLicense> read_collection_license(std::string_view xml) {
  re2::StringPiece long_attributes, text, short_attributes;
  if (!RE2::PartialMatch(xml, collection_license_pattern(), &long_attributes, &text, &short_attributes))
    return std::nullopt;
  // A group that took no part in the match is a null view.
  const re2::StringPiece attributes = long_attributes.data() != nullptr ? long_attributes : short_attributes;
  re2::StringPiece address;
  // Without a url attribute the address is empty, and identify_license falls back on the element's
  // text.
  if (!RE2::PartialMatch(attributes, license_url_pattern(), &address)) address = {};
  return identify_license(decode_entities(std::string_view(address.data(), address.size())),
                          decode_entities(std::string_view(text.data(), text.size())));
}

}  // namespace corvanel::tools::openstax
