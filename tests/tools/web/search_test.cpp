#include "tools/web/search.h"

#include "base/async/runtime.h"
#include "support/fake_http_server.h"
#include "support/node_peer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvanel::tools::web {
namespace {

// A results page in the shape of DuckDuckGo's HTML endpoint (written for the tests, not fetched).
std::string search_fixture_page() {
  std::ifstream in(corvanel::testing::peers_dir().parent_path() / "tools" / "web" / "fixtures" / "duckduckgo_results.html");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WebSearch, ReadsHitsFromAResultsPage) {
  const std::string page = search_fixture_page();
  ASSERT_FALSE(page.empty());
  auto hits = parse_results_page(page, 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].title, "Membrane transport - Wikipedia");
  EXPECT_EQ(hits[0].url, "https://en.wikipedia.org/wiki/Membrane_transport");
  EXPECT_EQ(hits[0].snippet,
            "In cellular biology, membrane transport refers to the collection of mechanisms that regulate the passage "
            "of solutes such as ions and small molecules through biological membranes.");
  // Entities decoded after the tags were replaced: an encoded tag stays text.
  EXPECT_EQ(hits[1].title, "Cell & tissue: The Transport of Small Molecules");
  EXPECT_EQ(hits[1].url, "https://www.ncbi.nlm.nih.gov/books/NBK9847/?term=cell+membrane");
  EXPECT_EQ(hits[1].snippet,
            "The internal composition of the cell is maintained because the plasma membrane is selectively permeable "
            "<b> to small molecules.");
  EXPECT_EQ(hits[2].title, "Membranes and transport | Biology (article) | Khan Academy");
  EXPECT_EQ(hits[2].url, "https://www.khanacademy.org/science/biology/membranes-and-transport");
  EXPECT_EQ(hits[2].snippet, "Learn how cells move substances across their membranes: passive and active transport.");
  // Fewer snippets than links: the last hit has none. Its link is not entity-decoded, so its
  // "&amp;uddg" pair is not the uddg pair and the link comes back as it stands.
  EXPECT_EQ(hits[3].snippet, "");
  EXPECT_EQ(hits[3].url, "https://duckduckgo.com/l/?kh=-1&amp;uddg=https%3A%2F%2Fexample.org%2Fa%20b%3Fc%3Dd");
  EXPECT_EQ(parse_results_page(page, 2).size(), 2u);
  EXPECT_TRUE(parse_results_page("<html><body>No results.</body></html>", 5).empty());
  EXPECT_EQ(search_hit_json(hits[0]).dump(),
            R"({"title":"Membrane transport - Wikipedia","url":"https://en.wikipedia.org/wiki/Membrane_transport","snippet":"In cellular biology, membrane transport refers to the collection of mechanisms that regulate the passage of solutes such as ions and small molecules through biological membranes."})");
}

TEST(WebSearch, ResolvesResultLinks) {
  EXPECT_EQ(resolve_result_link("//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.org%2Fx%3Fy%3D1&rut=z&uddg=second"),
            "https://a.org/x?y=1");
  EXPECT_EQ(resolve_result_link("//duckduckgo.com/l/?uddg=a+b%20c"), "a b c");
  EXPECT_EQ(resolve_result_link("//example.com/page"), "https://example.com/page");
  EXPECT_EQ(resolve_result_link("not a url"), "not a url");
  EXPECT_EQ(resolve_result_link("/"), "/");
  EXPECT_EQ(html_snippet_text("  a&nbsp;&amp;\xE2\x80\x83 b\n\tc  "), "a & b c");
}

testing::FakeHeaders search_html() { return {{"Content-Type", "text/html; charset=utf-8"}}; }

TEST(WebSearch, SearchesWithOneFormEncodedQuery) {
  const std::string page = search_fixture_page();
  testing::FakeHttpServer server([&page](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    const std::string target = ex.request().target;
    if (target.find("forbidden") != std::string::npos) co_return co_await ex.respond(403, "no");
    if (target.find("empty") != std::string::npos) co_return co_await ex.respond(200, "<html></html>", search_html());
    co_await ex.respond(202, page, search_html());
  });
  base::Runtime runtime(1);
  auto search = [&](std::string query, std::size_t count) {
    return runtime.block_on(search_duckduckgo(server.url(""), std::move(query), count));
  };
  auto hits = search("cell & membrane transport", 3);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 3u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/html/?q=cell+%26+membrane+transport");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), std::string(kSearchUserAgent));

  auto forbidden = search("forbidden", 5);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error(), "duckduckgo returned HTTP 403");
  auto empty = search("empty", 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto unreachable = runtime.block_on(search_duckduckgo("http://127.0.0.1:1", "x", 5));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("duckduckgo request failed: ")) << unreachable.error();
}

}  // namespace
}  // namespace corvanel::tools::web
