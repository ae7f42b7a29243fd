// The three OpenStax tools on the fake hosts: the catalogue, the table of contents and module
// reading, with their error texts, the mirror, retries and the cache.
#include "tools/openstax/books.h"
#include "tools/openstax/module.h"
#include "tools/openstax/toc.h"

#include "support/log_capture.h"
#include "tools/openstax/reader_harness.h"

#include <gtest/gtest.h>

namespace corvanel::tools::openstax {
namespace {

using testing::fake_fixture;
using testing::OpenStaxAnswer;
using testing::OpenStaxHost;

constexpr std::string_view kCatalogueFirstPage = "/orgs/openstax/repos?per_page=100&page=1";
constexpr std::string_view kCmsPath = "/apps/cms/api/v2/pages/?type=books.Book&fields=title,authors,publish_date&limit=250";

std::string reply_text(const ToolReply& reply) {
  if (const auto* text = std::get_if<TextBody>(&reply.body)) return text->text;
  return {};
}

// The recorded organisation with a bundle repository, a single-book repository found through
// its collections folder, and one without any bundle file.
void script_recorded_books(testing::OpenStaxFake& fake) {
  fake.answer(OpenStaxHost::api, std::string(kCatalogueFirstPage), fake_fixture("orgs-openstax-repos.json", "application/json"));
  fake.answer(OpenStaxHost::raw, "/openstax/osbooks-physics-bundle/main/META-INF/books.xml",
              fake_fixture("physics-bundle/books.xml"));
  fake.answer(OpenStaxHost::raw, "/openstax/osbooks-physics-bundle/main/collections/college-physics.collection.xml",
              fake_fixture("physics-bundle/college-physics.collection.xml"));
  fake.answer(OpenStaxHost::raw, "/openstax/osbooks-physics-bundle/main/collections/physics.collection.xml",
              fake_fixture("physics-bundle/physics.collection.xml"));
  fake.answer(OpenStaxHost::api, "/repos/openstax/osbooks-biology/contents/collections",
              fake_fixture("biology/collections.json", "application/json"));
  fake.answer(OpenStaxHost::raw, "/openstax/osbooks-biology/main/collections/biology-2e.collection.xml",
              fake_fixture("biology/biology-2e.collection.xml"));
  fake.answer(OpenStaxHost::raw, "/openstax/osbooks-biology/main/modules/m58802/index.cnxml",
              fake_fixture("module-m58802.cnxml"));
  fake.answer(OpenStaxHost::site, std::string(kCmsPath), fake_fixture("cms-books.json", "application/json"));
}

std::string repos_page(int first, int count) {
  Json page = Json::array();
  for (int i = 0; i < count; ++i) page.push_back(Json{{"name", "osbooks-r" + std::to_string(first + i)}});
  return page.dump();
}

ToolReply call_tool(ReaderHarness& h, const ToolHandle& tool, Json arguments = Json::object()) {
  return h.run(tool->call(std::move(arguments), base::CancelSignal{}));
}

TEST(OpenStaxBooks, ListsBundleBooksAndRepositoriesSortedById) {
  ReaderHarness h;
  script_recorded_books(h.fake);
  auto tool = new_openstax_books_tool(h.reader);
  const auto reply = call_tool(h, tool);
  ASSERT_FALSE(reply.is_error) << reply_text(reply);
  EXPECT_EQ(reply_text(reply),
            "osbooks-biology — Biology\n"
            "osbooks-college-algebra — College Algebra\n"
            "osbooks-physics-bundle/college-physics — College Physics 2e\n"
            "osbooks-physics-bundle/physics — Physics");
  EXPECT_EQ(reply.details["count"], 4);
  EXPECT_EQ(reply.details["books"][2],
            (Json{{"id", "osbooks-physics-bundle/college-physics"},
                  {"title", "College Physics 2e"},
                  {"license", {{"name", "CC BY 4.0"}, {"url", "https://creativecommons.org/licenses/by/4.0/"}}}}));
  EXPECT_EQ(reply.details["books"][0]["license"], nullptr);
  EXPECT_EQ(tool->input_schema(), (Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()},
                                        {"additionalProperties", false}}));

  // Warm: the same catalogue from the cache, asking again only what failed (bundle files that
  // do not exist).
  const auto raw_before = h.fake.requests(OpenStaxHost::raw).size();
  EXPECT_EQ(reply_text(call_tool(h, tool)), reply_text(reply));
  EXPECT_EQ(h.fake.count(OpenStaxHost::api, kCatalogueFirstPage), 1u);
  EXPECT_EQ(h.fake.requests(OpenStaxHost::raw).size() - raw_before, 2u);
}

TEST(OpenStaxBooks, PagesOfTheOrganisationListing) {
  struct Case {
    std::vector<int> page_sizes;
    std::size_t pages_asked;
  };
  for (const Case& c : {Case{{99}, 1}, Case{{100, 0}, 2}, Case{{100, 100, 3}, 3},
                        Case{std::vector<int>(11, 100), 10}}) {
    ReaderHarness h(false);
    int first = 0;
    for (std::size_t p = 0; p < c.page_sizes.size(); ++p) {
      h.fake.answer(OpenStaxHost::api, "/orgs/openstax/repos?per_page=100&page=" + std::to_string(p + 1),
                    {.body = repos_page(first, c.page_sizes[p])});
      first += c.page_sizes[p];
    }
    const auto reply = call_tool(h, new_openstax_books_tool(h.reader));
    ASSERT_FALSE(reply.is_error) << reply_text(reply);
    EXPECT_EQ(h.fake.requests(OpenStaxHost::api).size(), c.pages_asked) << c.page_sizes.size();
    EXPECT_EQ(h.fake.count(OpenStaxHost::api, "/orgs/openstax/repos?per_page=100&page=11"), 0u);
  }
}

TEST(OpenStaxBooks, TheSameRepositoryOnTwoPagesIsListedOnce) {
  ReaderHarness h(false);
  Json page1 = Json::parse(repos_page(0, 100));
  page1[99]["name"] = "osbooks-twice";
  h.fake.answer(OpenStaxHost::api, std::string(kCatalogueFirstPage), {.body = page1.dump()});
  h.fake.answer(OpenStaxHost::api, "/orgs/openstax/repos?per_page=100&page=2", {.body = R"([{"name":"osbooks-twice"}])"});
  const auto reply = call_tool(h, new_openstax_books_tool(h.reader));
  EXPECT_EQ(reply.details["count"], 100);
}

TEST(OpenStaxBooks, ListingFailuresFailTheCall) {
  ReaderHarness h(false);
  h.fake.answer(OpenStaxHost::api, std::string(kCatalogueFirstPage), {.body = repos_page(0, 100)});
  h.fake.answer(OpenStaxHost::api, "/orgs/openstax/repos?per_page=100&page=2", {.status = 403});
  const auto reply = call_tool(h, new_openstax_books_tool(h.reader));
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply_text(reply), "API request to " + h.reader->bases().api_base +
                                "/orgs/openstax/repos?per_page=100&page=2 failed: HTTP 403 — the rate limit was likely "
                                "hit; set GITHUB_TOKEN to raise it");
  EXPECT_TRUE(reply.details.is_null());

  ReaderHarness e(false);
  e.fake.answer(OpenStaxHost::api, std::string(kCatalogueFirstPage), {.body = "[]"});
  const auto empty = call_tool(e, new_openstax_books_tool(e.reader));
  EXPECT_EQ(reply_text(empty), "");
  EXPECT_EQ(empty.details, (Json{{"count", 0}, {"books", Json::array()}}));
}

TEST(OpenStaxBooks, ARejectedListingIsNotKeptInTheCache) {
  ReaderHarness h;
  // The mirror's copy and then the API's answer are objects, not arrays; later the API mends.
  h.fake.queue(OpenStaxHost::mirror, "/openstax/api/orgs/openstax/repos.json", {.body = R"({"message":"moved"})"});
  h.fake.queue(OpenStaxHost::api, std::string(kCatalogueFirstPage), {.body = "{}"});
  h.fake.answer(OpenStaxHost::api, std::string(kCatalogueFirstPage), {.body = R"([{"name":"osbooks-later"}])"});
  auto tool = new_openstax_books_tool(h.reader);
  const auto first = call_tool(h, tool);
  ASSERT_TRUE(first.is_error);
  EXPECT_TRUE(reply_text(first).starts_with("unexpected book-listing payload: ")) << reply_text(first);
  const auto second = call_tool(h, tool);
  ASSERT_TRUE(second.is_error);  // the API's own object, no longer hidden by the mirror's
  const auto third = call_tool(h, tool);
  ASSERT_FALSE(third.is_error) << reply_text(third);
  EXPECT_EQ(reply_text(third), "osbooks-later — Later");
}

TEST(OpenStaxBooks, TheMirrorsListingMayHoldMoreThanOnePage) {
  ReaderHarness h;
  h.fake.answer(OpenStaxHost::mirror, "/openstax/api/orgs/openstax/repos.json", {.body = repos_page(0, 150)});
  h.fake.answer(OpenStaxHost::api, "/orgs/openstax/repos?per_page=100&page=2", {.body = repos_page(150, 2)});
  const auto reply = call_tool(h, new_openstax_books_tool(h.reader));
  EXPECT_EQ(reply.details["count"], 152);
  EXPECT_EQ(h.fake.count(OpenStaxHost::api, kCatalogueFirstPage), 0u);
}

TEST(OpenStaxBooks, ShuffledCompletionGivesTheSameSortedCatalogue) {
  ReaderHarness h(false);
  h.fake.answer(OpenStaxHost::api, std::string(kCatalogueFirstPage), {.body = repos_page(0, 30)});
  for (int i = 0; i < 30; ++i) {
    const std::string repo = "osbooks-r" + std::to_string(i);
    h.fake.answer(OpenStaxHost::raw, "/openstax/" + repo + "/main/META-INF/books.xml",
                  {.body = "<container><book slug=\"b\"/></container>"});
    h.fake.answer(OpenStaxHost::raw, "/openstax/" + repo + "/main/collections/b.collection.xml",
                  {.body = "<md:title>Book " + std::to_string(i) + "</md:title>"});
  }
  h.fake.random_delays(std::chrono::milliseconds(40), 7);
  const auto reply = call_tool(h, new_openstax_books_tool(h.reader));
  ASSERT_EQ(reply.details["count"], 30);
  std::vector<std::string> ids;
  for (const auto& book : reply.details["books"]) ids.push_back(book["id"]);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(reply.details["books"][0], (Json{{"id", "osbooks-r0"}, {"title", "Book 0"}, {"license", nullptr}}));
}

TEST(OpenStaxBooks, ACrashedRepositoryTaskIsLoggedAndListedWithoutItsBundle) {
  ReaderHarness h(false);
  h.fake.answer(OpenStaxHost::api, std::string(kCatalogueFirstPage),
                {.body = R"([{"name":"osbooks-fine"},{"name":"osbooks-crash"}])"});
  testing::LogCapture logs;
  auto crashing = [](const OpenStaxReader& reader, std::string repo) -> boost::asio::awaitable<std::vector<CatalogueBook>> {
    if (repo == "osbooks-crash") throw std::runtime_error("boom");
    co_return std::vector<CatalogueBook>{{repo + "/x", "Fine X", std::nullopt}};
  };
  auto books = h.run(build_catalogue(h.reader, crashing));
  ASSERT_TRUE(books) << books.error();
  ASSERT_EQ(books->size(), 2u);
  EXPECT_EQ((*books)[0].id, "osbooks-crash");
  EXPECT_EQ((*books)[0].title, "Crash");
  EXPECT_EQ((*books)[1].id, "osbooks-fine/x");
  EXPECT_NE(logs.text().find("repo=osbooks-crash"), std::string::npos) << logs.text();
}

TEST(OpenStaxToc, ChaptersSourceLineAndCitation) {
  ReaderHarness h;
  script_recorded_books(h.fake);
  auto tool = new_openstax_toc_tool(DefaultBook::built_in(), h.reader, citation::CitationStyle::apa);
  const auto reply = call_tool(h, tool, Json{{"book", "osbooks-physics-bundle/college-physics"}});
  ASSERT_FALSE(reply.is_error) << reply_text(reply);
  const std::string text = reply_text(reply);
  EXPECT_TRUE(text.starts_with("Introduction: The Nature of Science and Physics — m42119, m42092\n"
                               "Kinematics & Motion — m42122, m42033, m42124\n"
                               "Source: College Physics 2e — OpenStax, licensed CC BY 4.0 "
                               "(https://creativecommons.org/licenses/by/4.0/).\n"
                               "Cite as (APA 7): "))
      << text;
  EXPECT_EQ(reply.details["book"], "osbooks-physics-bundle/college-physics");
  EXPECT_EQ(reply.details["chapters"], 2);
  EXPECT_EQ(reply.details["citationStyle"], "apa");
  EXPECT_TRUE(text.ends_with(reply.details["citation"].get<std::string>()));
  EXPECT_NE(text.find("Urone"), std::string::npos) << text;  // the collection's authors
  EXPECT_EQ(text.find("Dirks"), std::string::npos) << text;  // "Featuring ..." is no author
  EXPECT_NE(text.find("/details/books/college-physics-2e"), std::string::npos) << text;

  // A bundle id without a slug reads the first book; a single-book repository is found through
  // its collections folder, the manifests sorted.
  EXPECT_TRUE(reply_text(call_tool(h, tool, Json{{"book", "osbooks-physics-bundle"}})).starts_with("Introduction"));
  // biology-ap is listed first; biology-2e sorts first.
  const auto biology = call_tool(h, tool, Json{{"book", "osbooks-biology"}});
  EXPECT_TRUE(reply_text(biology).starts_with("The Study of Life — m58802, m66426\nSource: Biology 2e — OpenStax, licensed "))
      << reply_text(biology);
}

TEST(OpenStaxToc, ErrorTexts) {
  ReaderHarness h;
  script_recorded_books(h.fake);
  auto toc = [&](DefaultBook book, Json arguments) {
    return call_tool(h, new_openstax_toc_tool(std::move(book), h.reader, citation::CitationStyle::mla),
                     std::move(arguments));
  };
  EXPECT_EQ(reply_text(toc(DefaultBook::chosen("../secrets"), Json::object())), "../secrets is not a valid book id");
  EXPECT_EQ(reply_text(toc(DefaultBook::built_in(), Json{{"book", "osbooks-physics-bundle/nope"}})),
            "osbooks-physics-bundle has no book nope — openstax_books lists the bundle's book ids");
  EXPECT_EQ(reply_text(toc(DefaultBook::built_in(), Json{{"book", "osbooks-biology/nope"}})),
            "osbooks-biology has no collection manifest");
  EXPECT_EQ(reply_text(toc(DefaultBook::none_required(), Json::object())),
            "no default book for this session — call openstax_books and pass `book`");
  h.fake.answer(OpenStaxHost::api, "/repos/openstax/osbooks-odd/contents/collections", {.body = "{\"a\":1}"});
  const auto odd = toc(DefaultBook::built_in(), Json{{"book", "osbooks-odd"}});
  EXPECT_TRUE(reply_text(odd).starts_with("unexpected collections listing for osbooks-odd: ")) << reply_text(odd);
  const auto missing = toc(DefaultBook::built_in(), Json{{"book", "osbooks-gone"}});
  EXPECT_EQ(reply_text(missing), "API request to " + h.reader->bases().api_base +
                                  "/repos/openstax/osbooks-gone/contents/collections failed: HTTP 404");
  EXPECT_TRUE(missing.is_error);
}

TEST(OpenStaxRead, ModuleTextFiguresAndTheSectionsCitation) {
  ReaderHarness h(false);
  script_recorded_books(h.fake);
  h.fake.answer(OpenStaxHost::raw, "/openstax/osbooks-physics-bundle/main/modules/m58802/index.cnxml",
                fake_fixture("module-m58802.cnxml"));
  auto tool = new_openstax_read_tool(DefaultBook::chosen("osbooks-physics-bundle/college-physics"), h.reader,
                                     citation::CitationStyle::apa);
  const auto reply = call_tool(h, tool, Json{{"moduleId", "m58802"}});
  ASSERT_FALSE(reply.is_error) << reply_text(reply);
  const std::string text = reply_text(reply);
  const std::string media =
      h.reader->bases().raw_base + "/openstax/osbooks-physics-bundle/main/media/Figure_01_01_01.jpg";
  EXPECT_TRUE(text.starts_with("# The Science of Biology\n\n")) << text;
  EXPECT_NE(text.find("\n\nFigures in this section — embed the relevant ones in your reply exactly as written:\n"
                      "![Figure_01_01_01.jpg](" + media + ")\n![Figure_01_01_01.jpg](" + media +
                      ")\n\nSource: College Physics 2e — OpenStax, licensed CC BY 4.0"),
            std::string::npos)
      << text;
  EXPECT_EQ(reply.details["figures"], 2);
  EXPECT_EQ(reply.details["moduleId"], "m58802");
  EXPECT_EQ(reply.details["book"], "osbooks-physics-bundle/college-physics");
  const auto& source = reply.details["source"];
  EXPECT_EQ(source["kind"], "textbook");
  EXPECT_EQ(source["title"], "College Physics 2e");
  EXPECT_EQ(source["section"], "The Science of Biology");
  EXPECT_EQ(source["publisher"], "OpenStax");
  EXPECT_EQ(source["url"], h.reader->bases().site_base.value() + "/details/books/college-physics-2e");
  EXPECT_EQ(source["date"], (Json{{"year", 2022}, {"month", 7}, {"day", 13}}));  // the site's listing
  EXPECT_EQ(source["authors"].size(), 2u);  // the collection's authors, "Featuring ..." left out
  EXPECT_TRUE(text.ends_with("\nCite as (APA 7): " + reply.details["citation"].get<std::string>()));

  // A single-book repository has no bundle list: the citation carries the derived title only.
  auto biology = call_tool(h, new_openstax_read_tool(DefaultBook::built_in(), h.reader, citation::CitationStyle::apa),
                           Json{{"book", "osbooks-biology"}, {"moduleId", "m58802"}});
  ASSERT_FALSE(biology.is_error) << reply_text(biology);
  EXPECT_EQ(biology.details["source"]["title"], "Biology");
  EXPECT_NE(reply_text(biology).find("Source: Biology — OpenStax (its license could not be read"), std::string::npos);
}

TEST(OpenStaxRead, FiguresOfAModuleFromTheMirrorNameTheMirror) {
  ReaderHarness h;
  script_recorded_books(h.fake);
  h.fake.answer(OpenStaxHost::mirror, "/openstax/openstax/osbooks-biology/main/modules/m58802/index.cnxml",
                fake_fixture("module-m58802.cnxml"));
  auto tool = new_openstax_read_tool(DefaultBook::built_in(), h.reader, citation::CitationStyle::mla);
  const auto reply = call_tool(h, tool, Json{{"book", "osbooks-biology"}, {"moduleId", "m58802"}});
  ASSERT_FALSE(reply.is_error) << reply_text(reply);
  EXPECT_NE(reply_text(reply).find("](" + *h.reader->bases().mirror_base + "/openstax/osbooks-biology/main/media/"),
            std::string::npos)
      << reply_text(reply);
  EXPECT_EQ(h.fake.count(OpenStaxHost::raw, "/openstax/osbooks-biology/main/modules/m58802/index.cnxml"), 0u);
}

TEST(OpenStaxRead, ModuleIdsAndBookIdsAreCheckedBeforeAnyRequest) {
  ReaderHarness h(false);
  auto read = [&](DefaultBook book, Json arguments) {
    return call_tool(h, new_openstax_read_tool(std::move(book), h.reader, citation::CitationStyle::apa),
                     std::move(arguments));
  };
  const std::string tail = " is not a module id — module ids are the letter m plus digits, e.g. m58802; openstax_toc "
                           "lists each chapter's module ids.";
  for (const Json& id : {Json("58802"), Json("m"), Json("M58802"), Json("m58802a"), Json("m\uFF15\uFF18"), Json(5)}) {
    const auto reply = read(DefaultBook::built_in(), Json{{"moduleId", id}});
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply_text(reply), (id.is_string() ? id.get<std::string>() : std::string()) + tail) << id.dump();
  }
  EXPECT_EQ(reply_text(read(DefaultBook::built_in(), Json::object())), tail);
  // A chosen id that is no book id never reaches a path on the raw-file host.
  for (const std::string bad : {"osbooks-a/../../x", "osbooks-a?token=1", "osbooks-a#x", "../osbooks-a"}) {
    const auto reply = read(DefaultBook::chosen(bad), Json{{"moduleId", "m1"}});
    EXPECT_EQ(reply_text(reply), bad + " is not a valid book id");
  }
  EXPECT_TRUE(h.fake.requests(OpenStaxHost::raw).empty());
  const auto missing = read(DefaultBook::built_in(), Json{{"moduleId", "m1"}});
  EXPECT_EQ(reply_text(missing), "could not read module m1 of osbooks-microbiology: could not fetch " +
                                  h.reader->bases().raw_base +
                                  "/openstax/osbooks-microbiology/main/modules/m1/index.cnxml: HTTP 404");
}

TEST(ResolveFigureLink, OnlyMediaFilesOfABookRepositoryOnTheRawHost) {
  const std::string raw = "https://raw.githubusercontent.com";
  const std::string module = raw + "/openstax/osbooks-biology/main/modules/m1/index.cnxml";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"../../media/CNX_Fig_1.jpg", raw + "/openstax/osbooks-biology/main/media/CNX_Fig_1.jpg"},
      {"/openstax/osbooks-x/v1.2_rc/media/a-b.png", raw + "/openstax/osbooks-x/v1.2_rc/media/a-b.png"},
      {"https://example.com/openstax/osbooks-biology/main/media/a.jpg", std::nullopt},
      {"../../media/a.jpg?x=1", std::nullopt},
      {"../../media/a.jpg#f", std::nullopt},
      {"../../other/a.jpg", std::nullopt},
      {"../../media/sub/a.jpg", std::nullopt},
      {"../../../../../etc/media/a.jpg", std::nullopt},
      {"https://user@raw.githubusercontent.com/openstax/osbooks-a/main/media/a.jpg", std::nullopt},
      {"https://raw.githubusercontent.com:8443/openstax/osbooks-a/main/media/a.jpg", std::nullopt},
      {"http://raw.githubusercontent.com/openstax/osbooks-a/main/media/a.jpg", std::nullopt},
      {"../../media/a%20b.jpg", std::nullopt},
  };
  for (const auto& [source, link] : cases) EXPECT_EQ(resolve_figure_link(raw, module, source), link) << source;
}

}  // namespace
}  // namespace corvanel::tools::openstax
