/*
 * Tests the readers that gather facts about a book from the CMS listing, repository listings,
 * bundle files and collection XML, and the steps that join them into a citation source. Malformed
 * entries are dropped one by one, so a bad row costs only itself. Author names from the CMS and
 * from XML end up as the same parsed name type, which lets the final tests go from raw JSON to
 * finished citations.
 */
#include "tools/openstax/catalogue_pieces.h"
#include "tools/openstax/collection.h"

#include "tools/citation/format.h"

#include <gtest/gtest.h>

namespace corvanel::tools::openstax {
namespace {

// Builds an author entry with its fields under "value". A null senior leaves the key out, so tests
// can tell a missing flag from one that is false.
Json author(std::string name, Json senior = nullptr) {
  Json value{{"name", std::move(name)}};
  if (!senior.is_null()) value["senior_author"] = std::move(senior);
  return Json{{"value", std::move(value)}};
}

TEST(CmsListing, UnreadableListingsAreEmpty) {
  // These fail at different depths: text that is not JSON, an object without items, items that are
  // not an array, and an array at the top. Each gives an empty list, not an error.
  for (const std::string body : {"not json", "{}", R"({"items": {}})", "[]"}) EXPECT_TRUE(parse_cms_book_list(body).empty()) << body;
  const auto books = parse_cms_book_list(
      R"({"items": [{"meta": {}}, {"meta": {"slug": "  "}}, {"meta": {"slug": " a "}, "publish_date": "2016-11-01"},
                    {"meta": {"slug": 5}}, {"meta": {"slug": "b"}, "publish_date": "soon"}]})");
  // Of five items, those with a missing, blank or numeric slug are dropped. A date that cannot be
  // read loses only the date, so "b" stays.
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books[0].slug, "a");
  EXPECT_EQ(books[0].publish_date, (citation::Date{2016, 11, 1}));
  EXPECT_EQ(books[1].slug, "b");
  EXPECT_FALSE(books[1].publish_date.has_value());
}

TEST(CmsListing, SeniorAuthorsWinAndFeaturingCreditsAreNoAuthors) {
  // One true flag is enough to leave out the authors without it, so one of three remains. With no
  // true flag, as after the change to "yes", everybody is kept.
  Json book{{"meta", {{"slug", "x"}}}, {"authors", {author("A One", true), author("B Two", false), author("C Three")}}};
  EXPECT_EQ(read_cms_book(book)->authors.size(), 1u);
  book["authors"] = {author("A One", "yes"), author("B Two")};
  EXPECT_EQ(read_cms_book(book)->authors.size(), 2u);  // a non-boolean is not senior
  // The credit is recognised in any letter case but only at the start of the name; "Kim Featuring
  // Dirks" is still a person.
  EXPECT_FALSE(read_cms_author(author("Featuring Kim Dirks")));
  EXPECT_FALSE(read_cms_author(author("FEATURING Kim Dirks")));
  EXPECT_FALSE(read_cms_author(author("   ")));
  EXPECT_TRUE(read_cms_author(author("Kim Featuring Dirks")));
  EXPECT_FALSE(read_cms_author(Json{{"value", {{"name", 3}}}}));
}

TEST(MakeBookSource, TextbookRecordOfABookOrSection) {
  const CmsBook cms{"biology-2e", {citation::Name{"Clark", "Mary Ann", std::nullopt}}, citation::Date{2018, 3, 28}};
  const citation::SourceLicense license{"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"};
  // Title and section arrive with stray spaces to show that both are trimmed, and the page address
  // is built from the site's base and the slug.
  auto source = make_book_source("  Biology 2e ", std::string("biology-2e"), cms, license, std::string(" Cells "),
                                 "https://openstax.org");
  EXPECT_EQ(source.kind, citation::SourceKind::textbook);
  EXPECT_EQ(source.title, "Biology 2e");
  EXPECT_EQ(source.authors, cms.authors);
  EXPECT_EQ(source.date, cms.publish_date);
  EXPECT_EQ(source.publisher, "OpenStax");
  EXPECT_EQ(source.url, "https://openstax.org/details/books/biology-2e");
  EXPECT_EQ(source.section, "Cells");
  EXPECT_EQ(source.license, license);
  // The placeholder heading and blank text count as no section, so they cannot turn up in a
  // citation.
  for (const std::string section : {"(untitled section)", "  ", ""})
    EXPECT_FALSE(make_book_source("B", std::nullopt, std::nullopt, std::nullopt, section, "https://openstax.org").section);
  const auto bare = make_book_source("B", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "https://openstax.org");
  // Without a slug there is no page to point to, so the address stays unset instead of falling
  // back to the site's base.
  EXPECT_FALSE(bare.url);
  EXPECT_TRUE(bare.authors.empty());
  EXPECT_FALSE(bare.date);
}

TEST(CollectionManifestNames, BookSlugManifestsInListingOrder) {
  const Json listing = Json::parse(R"([{"name": "b.collection.xml"}, {"name": "a.collection.xml"},
    {"name": ".collection.xml"}, {"name": "-x.collection.xml"}, {"name": "Up.collection.xml"}, {"name": "README.md"},
    {"name": 7}, {"nope": 1}])");
  // What precedes ".collection.xml" must be a valid slug, which rules out the empty, hyphen-led
  // and capitalised names. The result is not sorted: "b" stays ahead of "a".
  EXPECT_EQ(collection_manifest_names(listing), (std::vector<std::string>{"b.collection.xml", "a.collection.xml"}));
  EXPECT_TRUE(collection_manifest_names(Json::object()).empty());
}

TEST(BookListJson, RowsWithNullLicences) {
  const std::vector<CatalogueBook> books{{"osbooks-a", "A", std::nullopt},
                                         {"osbooks-b", "B", citation::SourceLicense{"CC BY 4.0", "u"}}};
  // Comparing the dumped text also fixes the key order, with title before license, and shows that
  // an unknown licence is written as null rather than omitted.
  EXPECT_EQ(book_list_json(books).dump(),
            R"([{"id":"osbooks-a","title":"A","license":null},{"id":"osbooks-b","title":"B","license":{"name":"CC BY 4.0","url":"u"}}])");
}

TEST(ReadBundleBooks, SlugsAndCollectionFiles) {
  const auto books = read_bundle_books(R"(<container>
    <book slug=" college-physics " href="../collections/college-physics.collection.xml"/>
    <book slug="physics" href="physics.xml"/>
    <book slug="Bad"/>
    <book href="x.collection.xml"/>
    <book slug="outer"><book slug="inner" href="a/b/Other.collection.xml"/></book>
  </container>)");
  // The file name comes from the last part of href when that is a valid manifest name; otherwise
  // it is made from the slug, as with "physics.xml", "Other.collection.xml" and the missing href
  // of "outer". Books without a valid slug are dropped, and a nested book follows the one around
  // it.
  EXPECT_EQ(books, (std::vector<BundleBook>{{"college-physics", "college-physics.collection.xml"},
                                            {"physics", "physics.collection.xml"},
                                            {"outer", "outer.collection.xml"},
                                            {"inner", "inner.collection.xml"}}));
}

TEST(CollectionReaders, TitleSlugAuthorsAndLicence) {
  // The root element is left unclosed, so these readers must find their pieces without needing a
  // well-formed document.
  const std::string xml = R"(<col:collection authors="Ann Lee, Bo Kim,, featuring Cy Dee ,">
    <md:title>College
       Physics &amp;#10; 2e</md:title><md:title>Second</md:title>
    <md:slug> college-physics </md:slug>
    <md:license url='http://www.creativecommons.org/licenses/by/4.0/legalcode'/>)";
  // The first title wins, its white space is folded, and entities are decoded once: "&amp;#10;"
  // becomes the characters "&#10;", not a line break.
  EXPECT_EQ(read_collection_title(xml), "College Physics &#10; 2e");
  EXPECT_EQ(read_collection_title("<md:title>A&#10;B</md:title>"), "A\nB");  // decoded after the white space
  EXPECT_FALSE(read_collection_title("<md:title>  </md:title>"));
  EXPECT_EQ(read_collection_slug(xml), "college-physics");
  EXPECT_FALSE(read_collection_slug("<md:slug>Bad Slug</md:slug>"));
  // The empty pieces between and after commas are skipped and the featuring credit is dropped,
  // which leaves Ann Lee and Bo Kim.
  EXPECT_EQ(read_collection_authors(xml).size(), 2u);
  EXPECT_EQ(read_collection_license(xml),
            (citation::SourceLicense{"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"}));
  EXPECT_EQ(read_collection_license("<md:license>  Some\n licence </md:license>"),
            (citation::SourceLicense{"Some licence", ""}));
  EXPECT_FALSE(read_collection_license("<md:title>x</md:title>"));
}

// The names of both author sources are parsed as people: family and given names, particles
// and suffixes, and a "featuring" credit is no author.
TEST(BookAuthors, BothSourcesGiveParsedNames) {
  const auto collection = read_collection_authors(
      R"(<col:collection authors="Mary Ann Clark, Pieter van der Molen Jr., featuring Kim Dirks">)");
  ASSERT_EQ(collection.size(), 2u);
  EXPECT_EQ(collection[0], (citation::Name{"Clark", "Mary Ann", std::nullopt}));
  // The particles "van der" belong to the family name and "Jr." is split off as the suffix, so
  // sorting and initials use the right parts.
  EXPECT_EQ(collection[1], (citation::Name{"van der Molen", "Pieter", "Jr."}));
  Json book{{"meta", {{"slug", "biology-2e"}}},
            {"authors", {author("Mary Ann Clark", true), author("Matthew Douglas", true), author("Featuring Kim Dirks", true)}},
            {"publish_date", "2018-03-28"}};
  const auto cms = read_cms_book(book);
  ASSERT_TRUE(cms);
  // Being marked senior does not rescue a featuring credit: three senior entries give two authors.
  ASSERT_EQ(cms->authors.size(), 2u);
  EXPECT_EQ(cms->authors[1], (citation::Name{"Douglas", "Matthew", std::nullopt}));
}

TEST(BookAuthors, GoldenCitationsOfATextbookWithTwoAuthors) {
  Json book{{"meta", {{"slug", "biology-2e"}}},
            {"authors", {author("Mary Ann Clark", true), author("featuring Kim Dirks", true), author("Matthew Douglas", true)}},
            {"publish_date", "2018-03-28"}};
  // The credit sits between the two authors here, so the citations also show that removing it
  // keeps the others in order.
  const auto source = make_book_source("Biology 2e", std::string("biology-2e"), read_cms_book(book),
                                       citation::SourceLicense{"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"},
                                       std::nullopt, "https://openstax.org");
  // The styles differ in more than punctuation: this one shortens given names to initials, while
  // the next drops the scheme from the address.
  EXPECT_EQ(citation::format_citation(source, citation::CitationStyle::apa), "Clark, M. A., & Douglas, M. (2018). *Biology 2e*. OpenStax. https://openstax.org/details/books/biology-2e");
  EXPECT_EQ(citation::format_citation(source, citation::CitationStyle::mla), "Clark, Mary Ann, and Matthew Douglas. *Biology 2e*. OpenStax, 2018, openstax.org/details/books/biology-2e.");
  EXPECT_EQ(citation::format_citation(source, citation::CitationStyle::chicago), "Clark, Mary Ann, and Matthew Douglas. *Biology 2e*. OpenStax, 2018. https://openstax.org/details/books/biology-2e.");
}

}  // namespace
}  // namespace corvanel::tools::openstax
