// The scholarly tools end to end on the local fake of the four indexes: requests as sent,
// answers as read, merged and written, notes and failures.
#include "tools/scholar/scholar_tools.h"

#include "tools/scholar/backends/openalex.h"
#include "tools/scholar/backends/semantic_scholar.h"

#include "base/async/runtime.h"
#include "support/scholar_fake.h"
#include "tools/http/scholar_client.h"

#include <gtest/gtest.h>

namespace corvanel::tools::scholar {
namespace {

using testing::ScholarFake;
using testing::ScholarRoute;

// Member order matters: client is built from the runtime's executor and the fake's base addresses,
// so both are declared before it, and they are destroyed after it. A test makes its own fixture,
// so its request log, client and source register start fresh.
struct ToolFixture {
  base::Runtime runtime{2, 1};
  ScholarFake fake;
  ScholarClientHandle client = http::new_scholar_client(
      runtime.executor(), ScholarBases{fake.openalex_base(), fake.semantic_scholar_base(), fake.pubmed_base(),
                                       fake.crossref_base()});
  SourceRegisterHandle sources = std::make_shared<SourceRegister>();

  // Blocks the test thread until the tool's asynchronous call ends. A failed call comes back as an
  // ordinary output with is_error set, so tests check that flag before they read the text as JSON.
  ToolOutput run(const ToolHandle& tool, Json arguments) {
    return tool_result_output(runtime.block_on(tool->call(std::move(arguments), base::CancelSignal{})));
  }
  // Reads just the first content item. An output with no content, or whose first item is not text,
  // throws here and fails the test.
  std::string text(const ToolOutput& output) { return std::get<TextContent>(output.content.at(0)).text; }
  Json json(const ToolOutput& output) { return Json::parse(text(output)); }
};

// The cast is there because count_if returns a signed count, while the tests compare with unsigned
// numbers such as 1u.
std::size_t count_with_prefix(const std::vector<std::string>& targets, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(targets.begin(), targets.end(),
                                                [&](const std::string& t) { return t.starts_with(prefix); }));
}

TEST(ScholarSearchTool, MergesTheIndexesAndWritesCitations) {
  ToolFixture f;
  // The citation style comes from a callback, not a fixed value. It returns MLA here, which must
  // show up again as "mla" in the details below.
  auto tool = new_scholar_search_tool(f.client, std::nullopt, [] { return citation::CitationStyle::mla; }, f.sources);
  const ToolOutput output = f.run(tool, Json{{"query", "deep learning"}});
  ASSERT_FALSE(output.is_error) << f.text(output);
  const Json answer = f.json(output);
  const Json& results = answer.at("results");
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].at("title"), "Deep learning");
  // Three names on one result show that the three answers about this work were merged into a
  // single paper, not listed three times.
  EXPECT_EQ(results[0].at("sources"), Json::parse(R"(["OpenAlex", "Semantic Scholar", "Crossref"])"));
  EXPECT_EQ(results[0].at("doi"), "https://doi.org/10.1038/nature14539");
  EXPECT_TRUE(results[0].at("citation").get<std::string>().find("Nature") != std::string::npos);
  EXPECT_FALSE(answer.contains("notes"));
  EXPECT_EQ(output.details.at("consulted"), Json::parse(R"(["OpenAlex", "Semantic Scholar", "Crossref"])"));
  EXPECT_EQ(output.details.at("pubmed"), false);
  EXPECT_EQ(output.details.at("citationStyle"), "mla");
  EXPECT_EQ(output.details.at("count"), results.size());
  // The register carries its own mutex, so the test holds it while reading the list. One source is
  // expected for each result written.
  std::lock_guard lock(f.sources->mutex);
  EXPECT_EQ(f.sources->sources.size(), results.size());
}

TEST(ScholarSearchTool, BiomedicalQueriesAskPubMedInTwoSteps) {
  ToolFixture f;
  // With no style callback the tool falls back to APA, which the last check of this test pins.
  auto tool = new_scholar_search_tool(f.client, std::nullopt, nullptr, f.sources);
  // The wording of the query alone turns PubMed on: "crispr genes" does, while "deep learning" in
  // the test above leaves it false.
  const ToolOutput output = f.run(tool, Json{{"query", "crispr genes"}, {"limit", 2}});
  ASSERT_FALSE(output.is_error) << f.text(output);
  EXPECT_EQ(output.details.at("pubmed"), true);
  const auto targets = f.fake.targets();
  // PubMed needs two requests in order: esearch turns the query into ids, and efetch turns the ids
  // into articles. One of each means the articles are fetched together and not id by id.
  EXPECT_EQ(count_with_prefix(targets, "/eutils/esearch.fcgi"), 1u);
  EXPECT_EQ(count_with_prefix(targets, "/eutils/efetch.fcgi"), 1u);
  EXPECT_EQ(output.details.at("citationStyle"), "apa");
}

TEST(ScholarSearchTool, RefusalsBeforeAnyRequest) {
  ToolFixture f;
  auto tool = new_scholar_search_tool(f.client, std::nullopt, nullptr, nullptr);
  // Spaces and a line break count as an empty query.
  ToolOutput output = f.run(tool, Json{{"query", "  \n "}});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(f.text(output), "scholar_search needs a non-empty query.");
  output = f.run(tool, Json{{"query", "x"}, {"yearFrom", 2020}, {"yearTo", 2010}});
  EXPECT_EQ(f.text(output), "scholar_search: yearFrom 2020 is after yearTo 2010.");
  // The request log covers both refusals above, so the query and the year range must be checked
  // before an index is contacted.
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(ScholarSearchTool, EveryIndexFailing) {
  ToolFixture f;
  auto tool = new_scholar_search_tool(f.client, std::nullopt, nullptr, nullptr);
  // The fake has no recorded answer for this topic, so the indexes reply 404. The tool fails as a
  // whole only because no index answered, and its message gives the reason for each one.
  const ToolOutput output = f.run(tool, Json{{"query", "unrecorded topic"}});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(f.text(output),
            "scholar_search failed: every scholarly source failed \u2014 OpenAlex: HTTP 404; Semantic Scholar: HTTP 404; "
            "Crossref: HTTP 404. Try again later, or fall back to web_search and say the literature search was "
            "unavailable.");
}

// The path and query of an address built for the fake.
std::string fake_target(const std::expected<std::string, std::string>& url) {
  const std::size_t scheme = url->find("://");
  return url->substr(url->find('/', scheme + 3));
}

TEST(ScholarSearchTool, OnlyAnswersThatReadAreCached) {
  ToolFixture f;
  auto tool = new_scholar_search_tool(f.client, std::nullopt, nullptr, nullptr);
  // The routes are built with the same address functions and the same query text as the call
  // below. Other fields keep their defaults because the call passes only a query; a difference
  // would change the address and miss the route.
  ScholarQuery query;
  query.query = "broken topic";
  // A 200 status with a body that is not JSON: the request succeeds but the reading fails, so
  // status alone must not decide what is cached.
  f.fake.route(fake_target(openalex_search_url(f.fake.openalex_base(), query)),
               ScholarRoute{200, "<html>busy</html>", {{"Content-Type", "text/html"}}});
  f.fake.route(fake_target(semantic_scholar_search_url(f.fake.semantic_scholar_base(), query)),
               ScholarRoute{200, testing::scholar_fixture("semantic_scholar_search.json"), {}});
  const auto first = f.run(tool, Json{{"query", "broken topic"}});
  // One readable answer is enough for the search to succeed; the OpenAlex failure becomes a note
  // in the text.
  ASSERT_FALSE(first.is_error) << f.text(first);
  EXPECT_TRUE(f.text(first).find("OpenAlex unavailable (unparseable response: ") != std::string::npos) << f.text(first);
  // Taken between the two calls, so the last check can show that the second call did send
  // something.
  const std::size_t sent = f.fake.requests().size();
  const auto second = f.run(tool, Json{{"query", "broken topic"}});
  const auto targets = f.fake.targets();
  // OpenAlex is asked again; Semantic Scholar's answer read and comes from the cache.
  EXPECT_EQ(count_with_prefix(targets, "/openalex/works"), 2u);
  EXPECT_EQ(count_with_prefix(targets, "/s2/"), 1u);
  EXPECT_GT(targets.size(), sent);
}

TEST(ScholarPaperTool, OpenAlexCompletedByCrossref) {
  ToolFixture f;
  auto tool = new_scholar_paper_tool(f.client, nullptr, f.sources);
  // The DOI comes as a link with capitals, and the details below show it reduced to the bare
  // lower-case form.
  const ToolOutput output = f.run(tool, Json{{"doi", "https://doi.org/10.1038/NATURE14539"}});
  ASSERT_FALSE(output.is_error) << f.text(output);
  const Json answer = f.json(output);
  EXPECT_EQ(answer.at("sources"), Json::parse(R"(["OpenAlex", "Crossref"])"));
  EXPECT_EQ(answer.at("references"), 103);
  EXPECT_EQ(answer.at("venue"), "nature") << "Crossref's venue text when it differs only in case";
  EXPECT_EQ(output.details, Json::parse(R"({"doi": "10.1038/nature14539", "citationStyle": "apa"})"));
  // The same work in a third spelling, with a "doi:" prefix. It must map to the same register
  // entry, so the count below stays at 1 after two calls.
  const ToolOutput again = f.run(tool, Json{{"doi", "doi:10.1038/nature14539"}});
  EXPECT_FALSE(again.is_error);
  std::lock_guard lock(f.sources->mutex);
  EXPECT_EQ(f.sources->sources.size(), 1u) << "one entry per work";
}

TEST(ScholarPaperTool, BadInputsAndBothFailing) {
  ToolFixture f;
  auto tool = new_scholar_paper_tool(f.client, nullptr, nullptr);
  // A DOI that is not text is treated like a missing one: both read as empty, hence the same
  // message with "" in it.
  EXPECT_EQ(f.text(f.run(tool, Json{{"doi", 42}})),
            "scholar_paper: \"\" is not a DOI (expected 10.xxxx/\u2026 or a doi.org link).");
  EXPECT_EQ(f.text(f.run(tool, Json::object())),
            "scholar_paper: \"\" is not a DOI (expected 10.xxxx/\u2026 or a doi.org link).");
  // Quotes inside the input are escaped in the message, so the quoted part still shows where the
  // input begins and ends.
  EXPECT_EQ(f.text(f.run(tool, Json{{"doi", "no \"doi\" here"}})),
            "scholar_paper: \"no \\\"doi\\\" here\" is not a DOI (expected 10.xxxx/\u2026 or a doi.org link).");
  EXPECT_TRUE(f.fake.requests().empty());
  // This DOI is well formed, so it passes the check and both indexes are asked. Neither knows it,
  // and the two reasons are joined in one message.
  const ToolOutput output = f.run(tool, Json{{"doi", "10.9999/missing"}});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(f.text(output), "scholar_paper failed for 10.9999/missing: OpenAlex: HTTP 404; Crossref: HTTP 404");
}

}  // namespace
}  // namespace corvanel::tools::scholar
