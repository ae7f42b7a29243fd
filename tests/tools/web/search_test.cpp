/*
 * Checks web search from the parsing of a results page up to the tool that a model calls. The
 * parser and link helpers are tested on strings, the DuckDuckGo search against a local HTTP server
 * that answers according to words in the query, and the tool both over that server and over a
 * recording backend. One saved results page with four hits feeds the parser and server tests, so
 * its titles, links and order are fixed by the expectations here.
 */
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
  // The fixture is found relative to the peers directory: up one level, then down to
  // tools/web/fixtures. A file that can't be opened gives an empty string and no error, which is
  // why the first test asserts that the page isn't empty.
  std::ifstream in(corvanel::testing::peers_dir().parent_path() / "tools" / "web" / "fixtures" / "duckduckgo_results.html");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WebSearch, ReadsHitsFromAResultsPage) {
  const std::string page = search_fixture_page();
  ASSERT_FALSE(page.empty());
  // The limit of 10 lies above the four hits on the page, so this reads all of them; the call with
  // 2 further down shows the limit cutting the list.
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
  // The dump is compared as text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(search_hit_json(hits[0]).dump(),
            R"({"title":"Membrane transport - Wikipedia","url":"https://en.wikipedia.org/wiki/Membrane_transport","snippet":"In cellular biology, membrane transport refers to the collection of mechanisms that regulate the passage of solutes such as ions and small molecules through biological membranes."})");
}

TEST(WebSearch, ResolvesResultLinks) {
  // The target is the percent-decoded value of the first uddg pair: %3A, %2F, %3F and %3D become
  // ":", "/", "?" and "=". The rut pair and the second uddg are ignored.
  EXPECT_EQ(resolve_result_link("//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.org%2Fx%3Fy%3D1&rut=z&uddg=second"),
            "https://a.org/x?y=1");
  // Form decoding applies, so both "+" and "%20" turn into a space.
  EXPECT_EQ(resolve_result_link("//duckduckgo.com/l/?uddg=a+b%20c"), "a b c");
  // A link without a scheme gets https, and one without a uddg pair is otherwise left alone. Text
  // that can't be resolved, as in the next two cases, comes back unchanged.
  EXPECT_EQ(resolve_result_link("//example.com/page"), "https://example.com/page");
  EXPECT_EQ(resolve_result_link("not a url"), "not a url");
  EXPECT_EQ(resolve_result_link("/"), "/");
  // The no-break space, the em space (bytes E2 80 83) and the newline with its tab each end up as
  // one plain space, and the ends are trimmed.
  EXPECT_EQ(html_snippet_text("  a&nbsp;&amp;\xE2\x80\x83 b\n\tc  "), "a & b c");
}

testing::FakeHeaders search_html() { return {{"Content-Type", "text/html; charset=utf-8"}}; }

TEST(WebSearch, SearchesWithOneFormEncodedQuery) {
  const std::string page = search_fixture_page();
  // The reply depends on the query text in the request target. Ordinary searches get status 202
  // with a full page, so the search must accept more than a plain 200. The handler holds `page` by
  // reference, so `page` has to be declared before the server and outlive it.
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
  // The "&" has to travel as %26, as a bare one would end the q value after "cell "; spaces travel
  // as "+".
  EXPECT_EQ(server.requests()[0].target, "/html/?q=cell+%26+membrane+transport");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), std::string(kSearchUserAgent));

  auto forbidden = search("forbidden", 5);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error(), "duckduckgo returned HTTP 403");
  // A page without hits is a successful search with an empty list, not an error.
  auto empty = search("empty", 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Nothing is expected to listen on port 1, so the connection itself fails. Only the start of the
  // message is checked, as the rest comes from the network layer.
  auto unreachable = runtime.block_on(search_duckduckgo("http://127.0.0.1:1", "x", 5));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("duckduckgo request failed: ")) << unreachable.error();
}

// A backend that records what it was asked and answers one hit per wanted hit.
class CountingBackend final : public WebSearchBackend {
 public:
  std::string name() const override { return "fake"; }
  std::optional<std::string> note() const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<std::vector<SearchHit>, std::string>> search(std::string query,
                                                                                    std::size_t count) const override {
    asked.emplace_back(std::move(query), count);
    // Returns exactly `count` copies of one hit, so the number of hits always equals the number
    // asked for.
    co_return std::vector<SearchHit>(count, SearchHit{"t", "https://example.org/", ""});
  }
  // Holds one query and count pair per search, oldest first. It is mutable because search() is
  // const in the interface.
  mutable std::vector<std::pair<std::string, std::size_t>> asked;
};

TEST(WebSearchTool, AnswersTheHitsAsJsonWithTheEngineInTheDetails) {
  const std::string page = search_fixture_page();
  testing::FakeHttpServer server([&page](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    if (ex.request().target.find("forbidden") != std::string::npos) co_return co_await ex.respond(403, "no");
    co_await ex.respond(200, page, search_html());
  });
  base::Runtime runtime(1);
  const ToolHandle tool = new_web_search_tool(new_duckduckgo_backend(server.url("")));
  EXPECT_EQ(tool->name(), "web_search");
  EXPECT_EQ(tool->description(),
            "Search the web. Returns an array of hits, each with a title, url and snippet. Follow up with web_fetch to "
            "read a promising page.");
  // Compared as text, so a change in key order, wording or bounds shows up here.
  EXPECT_EQ(tool->input_schema().dump(),
            R"({"type":"object","properties":{"query":{"type":"string","description":"What to search for."},)"
            R"("count":{"type":"integer","minimum":1,"maximum":10,"description":"How many hits to return (default 5)."}},)"
            R"("required":["query"],"additionalProperties":false})");
  EXPECT_EQ(tool->timeout(), std::chrono::seconds(30));
  EXPECT_EQ(tool->kind(), ToolKind::ordinary);

  const ToolOutput found = tool_result_output(runtime.block_on(tool->call(Json{{"query", "cells"}, {"count", 2}}, {})));
  EXPECT_FALSE(found.is_error);
  ASSERT_EQ(found.content.size(), 1u);
  const Json hits = Json::parse(std::get<TextContent>(found.content[0]).text);
  ASSERT_EQ(hits.size(), 2u);
  // The tool must give the same hit as parsing the page directly, so nothing is changed between
  // the parser and the answer.
  EXPECT_EQ(hits[0], search_hit_json(parse_results_page(page, 1).at(0)));
  // The text equals its own compact dump, which rules out extra whitespace or any words around the
  // array.
  EXPECT_EQ(std::get<TextContent>(found.content[0]).text, hits.dump());
  EXPECT_EQ(found.details,
            (Json{{"engine", "duckduckgo"}, {"note", "keyless engine; results may be rate-limited"}, {"count", 2}}));

  // A failed search becomes an error output, not an exception: the backend's message follows
  // "web_search failed: ", and the details stay null.
  const ToolOutput refused = tool_result_output(runtime.block_on(tool->call(Json{{"query", "forbidden"}}, {})));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(std::get<TextContent>(refused.content.at(0)).text, "web_search failed: duckduckgo returned HTTP 403");
  EXPECT_TRUE(refused.details.is_null());
}

// Whole numbers from 0 up are brought into range, so 0 becomes 1 and 42 becomes 10. A negative
// number, a string or a fraction counts as no number given, so -3, "7" and 2.5 all yield the
// default 5. A query that isn't a string is searched as the empty string.
TEST(WebSearchTool, WantsFiveHitsUnlessGivenAWholeNumberBroughtIntoOneToTen) {
  struct CountCase {
    Json arguments;
    std::string query;
    std::size_t count;
  };
  const std::vector<CountCase> cases = {
      {Json{{"query", "a"}}, "a", 5},
      {Json{{"query", "a"}, {"count", 10}}, "a", 10},
      {Json{{"query", "a"}, {"count", 0}}, "a", 1},
      {Json{{"query", "a"}, {"count", 42}}, "a", 10},
      {Json{{"query", "a"}, {"count", -3}}, "a", 5},
      {Json{{"query", "a"}, {"count", "7"}}, "a", 5},
      {Json{{"query", "a"}, {"count", 2.5}}, "a", 5},
      {Json{{"query", 12}}, "", 5},
  };
  base::Runtime runtime(1);
  // The test keeps its own pointer to the backend, so it can read `asked` after the tool has been
  // given the same object.
  auto backend = std::make_shared<CountingBackend>();
  const ToolHandle tool = new_web_search_tool(backend);
  for (const CountCase& c : cases) {
    // Puts the arguments into any failure message, which otherwise wouldn't tell which case
    // failed.
    SCOPED_TRACE(c.arguments.dump());
    const ToolOutput output = tool_result_output(runtime.block_on(tool->call(c.arguments, {})));
    ASSERT_FALSE(backend->asked.empty());
    // One backend serves all cases and its list keeps growing, so the newest entry belongs to the
    // current case.
    EXPECT_EQ(backend->asked.back(), (std::pair<std::string, std::size_t>{c.query, c.count}));
    // The missing note of the fake backend shows up as an explicit null; the key isn't left out.
    EXPECT_EQ(output.details, (Json{{"engine", "fake"}, {"note", nullptr}, {"count", c.count}}));
  }
}

}  // namespace
}  // namespace corvanel::tools::web
