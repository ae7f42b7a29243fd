/*
 * Runs research jobs against a local HTTP server and an engine that replays scripted replies, then
 * checks the brief, the sources, the progress reports and what the model was sent. The fixture
 * owns the services, the environment and the engine; a test pushes one script per expected model
 * call, and research() blocks until the job's coroutine has ended. Tool results are read back from
 * the engine's recorded requests, since the answers to one step travel in the request after it.
 * The plain TEST cases call the prompt, folder and result helpers directly, without an engine.
 */
#include "agents/subagents/research.h"

#include "agents/subagents/subagents.h"
#include "base/async/runtime.h"
#include "store/job_record.h"
#include "store/job_store.h"
#include "loop_script.h"
#include "support/fake_http_server.h"
#include "support/html_pages.h"
#include "support/scripted_engine.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "tools/http/scholar_client.h"
#include "tools/pdf/pdf_engine.h"
#include "tools/web/search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace corvanel::agents::subagents {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace fs = std::filesystem;
using corvanel::testing::EngineScript;
using corvanel::testing::ScriptedEngine;
using engine::EngineErrorKind;
using testing::failed_call;
using testing::step;
using testing::tool_call;

// Search hits pointing at the local server's pages.
class FakeSearch final : public corvanel::tools::web::WebSearchBackend {
 public:
  explicit FakeSearch(std::string base) : base_(std::move(base)) {}
  std::string name() const override { return "fake"; }
  std::optional<std::string> note() const override { return std::nullopt; }
  // The query "down" picks the failure path, so a test chooses it from its script alone. Other
  // queries give at most two hits with numbered titles and one shared URL: "osmosis" yields
  // "osmosis 0" and "osmosis 1".
  asio::awaitable<std::expected<std::vector<corvanel::tools::web::SearchHit>, std::string>> search(
      std::string query, std::size_t count) const override {
    if (query == "down") co_return std::unexpected("duckduckgo returned HTTP 403");
    std::vector<corvanel::tools::web::SearchHit> hits;
    for (std::size_t i = 0; i < count && i < 2; ++i) {
      hits.push_back({query + " " + std::to_string(i), base_ + "/article", "about " + query});
    }
    co_return hits;
  }

 private:
  std::string base_;
};

// Every page is the same readable article.
asio::awaitable<void> serve_article(corvanel::testing::FakeExchange& ex) {
  corvanel::testing::FakeHeaders html{{"Content-Type", "text/html; charset=utf-8"}};
  // The requested path is not looked at, so "/notes?page=2" is answered as readily as "/article"
  // and the two differ only by URL.
  std::string page = "<html><body><article>" + corvanel::testing::generated_article_page(5) + "</article></body></html>";
  co_await ex.respond(200, std::move(page), std::move(html));
}

// What the job reported: its activity lines and the labels of its usage.
struct Reported {
  // Guards both lists, which the job's callbacks fill and the test thread reads. The discipline
  // callback takes it too.
  std::mutex mutex;
  std::vector<std::string> activity;
  std::vector<std::string> usage;
};

// The engine is shared by all jobs of one test, so its request list keeps growing from one
// research() call to the next.
class Research : public ::testing::Test {
 protected:
  Research() {
    // A job makes its own folder inside this root but does not create the root, so the root has to
    // exist first.
    fs::create_directories(temp_root_);
    // The source is tied to the path, not to any contents: nothing is written there until
    // settings() is called.
    services_->settings = corvanel::testing::settings_file_source(dir_ / "settings.json");
    services_->web_search = std::make_shared<FakeSearch>(server_.url(""));
    services_->pdf = corvanel::tools::pdf::stub_pdf_engine("no PDF library in this test");
    services_->verification = jobs::no_verification_runner();
    // Captures the fixture itself, so it must not be called once the fixture is gone. It notes the
    // chat it was asked about, which lets a test check that the job passes its own chat id.
    services_->discipline = [this](std::string_view chat_id) -> std::optional<std::string> {
      std::lock_guard lock(reported_->mutex);
      asked_discipline_of_ = std::string(chat_id);
      return "biology";
    };
    environment_.temp_root = temp_root_;
    // A loopback address keeps any use of the reader on this machine.
    environment_.web_fetch.reader_base = "http://127.0.0.1:9";
    // The test pages are served from loopback, which the fetch policy has to be told to allow.
    environment_.web_fetch.policy.allow_loopback = true;
    // Every name lookup fails, so only literal addresses can be reached and no result depends on
    // DNS.
    environment_.web_fetch.guard.resolve_name = [](const std::string&, std::uint16_t)
        -> std::expected<std::vector<ip::address>, std::string> { return std::unexpected("no names in tests"); };
    environment_.web_fetch.guard.last_filter = [](const ip::address& address) { return address.is_loopback(); };
  }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next job reads it.
  void settings(const std::string& json) { std::ofstream(dir_ / "settings.json", std::ios::trunc) << json; }

  // The callbacks share ownership of the report lists, so a late report still has somewhere to
  // write.
  SubagentJob job() {
    JobReporting report;
    report.activity = [reported = reported_](std::string line) -> asio::awaitable<void> {
      std::lock_guard lock(reported->mutex);
      reported->activity.push_back(std::move(line));
      co_return;
    };
    // Keeps the label only; the numbers of the usage are dropped.
    report.usage = [reported = reported_](std::string label, store::session::CallUsage) -> asio::awaitable<void> {
      std::lock_guard lock(reported->mutex);
      reported->usage.push_back(std::move(label));
      co_return;
    };
    return SubagentJob{services_, "chat_1", cancel_, std::move(report)};
  }

  // Each call builds a fresh job around the same services and cancel signal. Changes to
  // environment_ have to be made before the call.
  jobs::JobOutcome research(Json input) {
    return rt_.block_on(run_research(job(), engine_, std::move(input), environment_));
  }

  // The job folders still present.
  std::size_t job_folders() const {
    // Counts whatever lies directly under the root. The root must exist, because the iterator's
    // constructor throws otherwise.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp_root_), fs::directory_iterator{}));
  }

  std::vector<std::string> first_request_tools() const {
    std::vector<std::string> names;
    const auto requests = engine_->requests();
    // at(0) throws when the model was never asked, which fails the test instead of reading past
    // the end.
    for (const auto& tool : requests.at(0).tools) names.push_back(tool.name);
    return names;
  }

  // The order of these members matters: temp_root_ is built from dir_ and engine_ from rt_.
  // Destruction runs in reverse, so the directory is removed after everything declared below it is
  // gone.
  corvanel::testing::TempDir dir_;
  fs::path temp_root_ = dir_ / "tmp";
  corvanel::testing::FakeHttpServer server_{serve_article};
  std::shared_ptr<jobs::AgentServices> services_ = std::make_shared<jobs::AgentServices>();
  std::shared_ptr<Reported> reported_ = std::make_shared<Reported>();
  std::string asked_discipline_of_;
  ResearchEnvironment environment_;
  base::CancelSignal cancel_;
  base::Runtime rt_{2, 2};
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>(rt_.executor());
};

// The three scripts stand for a search, a step of four fetches and the final brief.
TEST_F(Research, SearchesFetchesAndAnswersTheBriefWithTheFetchedPagesAsSources) {
  const std::string article = server_.url("/article");
  // Same host as the article but another path and query, so it must be listed as a source of its
  // own, with the query kept.
  const std::string other = server_.url("/notes?page=2");
  engine_->push({step({tool_call("c1", "web_search", Json{{"query", "osmosis"}})}, "Searching first.")});
  // The guard refuses the private address: never fetched, it is no source.
  engine_->push({step({tool_call("c2", "web_fetch", Json{{"url", article}}), tool_call("c3", "web_fetch", Json{{"url", article}}),
                       tool_call("c4", "web_fetch", Json{{"url", other}}),
                       tool_call("c5", "web_fetch", Json{{"url", "http://10.1.2.3/private"}})})});
  // The brief contains no links, so its sources have to come from the pages fetched. The article
  // was fetched twice and is listed once, at the place of its first fetch.
  const std::string brief = "1. Water moves toward higher solute concentration.\n\nSources: the two pages read.";
  engine_->push({corvanel::testing::done_with_text(brief)});

  const jobs::JobOutcome outcome = research(Json{{"question", "What drives osmosis?"}, {"context", "Unit 3, cells"}});
  ASSERT_FALSE(outcome.failed) << outcome.result.dump();
  const std::string host = article.substr(7, article.find('/', 7) - 7);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(outcome.result.dump(),
            Json({{"brief", brief},
                  {"sources", Json::array({Json{{"title", host}, {"url", article}}, Json{{"title", host}, {"url", other}}})},
                  {"citedSources", Json::array()}})
                .dump());

  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(std::get<engine::TextPart>(requests[0].messages.at(0).parts.at(0)).text,
            "Question: What drives osmosis?\n\nContext: Unit 3, cells");
  EXPECT_EQ(requests[0].system, std::string(research_system_prompt()));
  EXPECT_EQ(first_request_tools(), (std::vector<std::string>{"web_search", "web_fetch", "web_fetch_pdf", "pdf_info",
                                                             "pdf_extract", "pdf_search"}));
  // requests[1] carries the answer to the search and requests[2] the answers to the four fetches,
  // in the order of the calls.
  const auto found = testing::last_results(requests[1]);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].starts_with("c1 web_search: [{\"title\":\"osmosis 0\"")) << found[0];
  const auto read = testing::last_results(requests[2]);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_TRUE(read[0].starts_with("c2 web_fetch: ")) << read[0];
  EXPECT_NE(read[0].find(article), std::string::npos) << read[0];
  // A refused fetch still gets its answer, as an error in the place of its call.
  EXPECT_TRUE(read[3].starts_with("c5 web_fetch error: refusing to fetch http://10.1.2.3/private")) << read[3];

  std::lock_guard lock(reported_->mutex);
  // Every fetch call leaves a line, the repeated and the refused one included. The line names the
  // host, not the path.
  EXPECT_EQ(reported_->activity, (std::vector<std::string>{"searching \"osmosis\"", "fetching " + host,
                                                           "fetching " + host, "fetching " + host,
                                                           "fetching 10.1.2.3"}));
  // One usage report for each of the three model calls.
  EXPECT_EQ(reported_->usage, std::vector<std::string>(3, "scripted:scripted-model"));
  EXPECT_EQ(asked_discipline_of_, "chat_1");
  EXPECT_EQ(job_folders(), 0u);  // the job's folder went with the job
}

// Links written in the brief take precedence: the article is fetched here, yet it does not appear
// among the sources.
TEST_F(Research, TheBriefsOwnLinksAreItsSourcesAndTheSearchFailureIsTheModelsToHandle) {
  engine_->push({step({tool_call("c1", "web_search", Json{{"query", "down"}})})});
  engine_->push({step({tool_call("c2", "web_fetch", Json{{"url", server_.url("/article")}})})});
  // The second link has a blank title, so its source is titled with the host, "example.net".
  const std::string brief = "Summary.\n1. Claim [Osmosis review](https://example.org/review).\n2. Claim [ ](https://example.net/x).";
  engine_->push({corvanel::testing::done_with_text(brief)});
  const jobs::JobOutcome outcome = research(Json{{"question", "Q"}});
  ASSERT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.result["sources"], Json::array({Json{{"title", "Osmosis review"}, {"url", "https://example.org/review"}},
                                                    Json{{"title", "example.net"}, {"url", "https://example.net/x"}}}));
  // The backend's error reaches the model as a failed tool result and the conversation goes on;
  // the job itself succeeds.
  EXPECT_EQ(testing::last_results(engine_->requests().at(1)),
            (std::vector<std::string>{"c1 web_search error: web_search failed: duckduckgo returned HTTP 403"}));
  // Without a context in the input, the message ends after the question and has no "Context:"
  // part.
  EXPECT_EQ(std::get<engine::TextPart>(engine_->requests()[0].messages.at(0).parts.at(0)).text, "Question: Q");
}

TEST_F(Research, ScholarlyToolsComeSecondAndThirdWhenSwitchedOnAndAClientExists) {
  const auto web = corvanel::tools::web::new_subagent_web_client(rt_.executor(), services_->settings);
  ASSERT_TRUE(web);
  // Builds the registry directly and writes each tool as its name and its timeout in seconds, such
  // as "web_search 30", so one comparison covers order, names and timeouts.
  auto names_and_timeouts = [&](bool scholar) {
    const auto registry = research_tools(*services_, ResearchToolParts{*web, temp_root_, scholar, std::nullopt, {}},
                                         environment_);
    std::vector<std::string> out;
    for (const auto& tool : registry.tools) {
      out.push_back(tool->name() + " " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(tool->timeout()).count()));
    }
    return out;
  };
  const std::vector<std::string> without = {"web_search 30",  "web_fetch 40",   "web_fetch_pdf 75",
                                            "pdf_info 30",    "pdf_extract 30", "pdf_search 30"};
  // The scholarly tools need both the switch and the client. Each is left out once before the two
  // are given together.
  EXPECT_EQ(names_and_timeouts(true), without);  // no scholarly client
  services_->scholar = corvanel::tools::http::new_scholar_client(rt_.executor(), {});
  EXPECT_EQ(names_and_timeouts(false), without);
  EXPECT_EQ(names_and_timeouts(true),
            (std::vector<std::string>{"web_search 30", "scholar_search 60", "scholar_paper 60", "web_fetch 40",
                                      "web_fetch_pdf 75", "pdf_info 30", "pdf_extract 30", "pdf_search 30"}));

  // The job reads the switch from the settings.
  engine_->push({corvanel::testing::done_with_text("Brief.")});
  // No settings file has been written yet, so this shows that the switch is on by default.
  ASSERT_FALSE(research(Json{{"question", "Q"}}).failed);
  EXPECT_EQ(first_request_tools().at(1), "scholar_search");
  settings(R"({"agent":{"tools":{"scholar":false}}})");
  engine_->push({corvanel::testing::done_with_text("Brief.")});
  ASSERT_FALSE(research(Json{{"question", "Q"}}).failed);
  // Index 1 is the second job's only request, as the engine still holds the first job's. With the
  // switch off, web_fetch moves up to second place.
  EXPECT_EQ(engine_->requests().at(1).tools.at(1).name, "web_fetch");
}

struct ResearchEndingCase {
  const char* name;
  Json input;
  // One script per model call; with none, the job is expected to end before it asks the model.
  std::vector<EngineScript> scripts;
  std::string failure;  // empty: a success whose brief is `brief`
  std::string brief;
};

TEST_F(Research, EveryEndingOfTheConversationBecomesABriefOrAFailureText) {
  const Json question{{"question", "Why?"}};
  std::vector<EngineScript> searching_only;
  // Twelve searching replies use up the job's turns. Their text is a single space, which does not
  // count as words worth keeping.
  for (int i = 0; i < 12; ++i) {
    searching_only.push_back({{step({tool_call("c" + std::to_string(i), "web_search", Json{{"query", "x"}})}, " ")}});
  }
  std::vector<EngineScript> searching_then_words = searching_only;
  // Only the fifth reply has real words. The blank texts after it do not replace them, so they
  // become the brief when the turns run out.
  searching_then_words[4] = {{step({tool_call("c4", "web_search", Json{{"query", "x"}})}, "Partial brief.")}};
  // Blank text is judged by where it stands: a final answer of " " is accepted as a brief, while
  // the same text beside a tool call is not. A question of spaces also counts as a question; one
  // that is missing or not a string does not.
  const std::vector<ResearchEndingCase> cases = {
      {"question not a string", Json{{"question", 42}}, {}, "the dispatch carried no question", ""},
      {"no question", Json{{"context", "c"}}, {}, "the dispatch carried no question", ""},
      {"input not an object", Json("why?"), {}, "the dispatch carried no question", ""},
      {"blank question is a question", Json{{"question", "   "}}, {{{corvanel::testing::done_with_text("B.")}}}, "", "B."},
      {"empty final answer", question, {{{corvanel::testing::done_with_text("")}}}, "the researcher produced no text", ""},
      {"blank final answer is a brief", question, {{{corvanel::testing::done_with_text(" ")}}}, "", " "},
      {"out of turns without words", question, searching_only, "ran out of turns without a final brief", ""},
      {"out of turns with words", question, searching_then_words, "", "Partial brief."},
      {"model failure", question, {{{failed_call("rate limited", EngineErrorKind::rate_limit)}}}, "rate limited", ""},
      {"cancelled", question, {{{failed_call("request was aborted", EngineErrorKind::cancelled)}}}, "aborted", ""},
  };
  for (const ResearchEndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A case has to use up exactly the scripts it pushes, since a leftover one would be replayed
    // to the next case.
    for (const auto& script : c.scripts) engine_->push(script);
    const jobs::JobOutcome outcome = research(c.input);
    if (c.failure.empty()) {
      EXPECT_FALSE(outcome.failed);
      EXPECT_EQ(outcome.result["brief"], c.brief);
    } else {
      EXPECT_TRUE(outcome.failed);
      // A failed result has just these two keys; citedSources is absent.
      EXPECT_EQ(outcome.result, (Json{{"brief", "Research failed: " + c.failure}, {"sources", Json::array()}}));
    }
    EXPECT_EQ(job_folders(), 0u);
  }
}

// The root is never created, so making the job's folder inside it fails and the system's error
// text ends up in the brief.
TEST_F(Research, AJobFolderThatCannotBeMadeFailsTheJobBeforeAnyModelCall) {
  environment_.temp_root = dir_ / "missing";
  const jobs::JobOutcome outcome = research(Json{{"question", "Why?"}});
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.result["brief"], "Research failed: no job directory: No such file or directory");
  EXPECT_TRUE(engine_->requests().empty());
}

TEST(ResearchPrompt, AsksForTheBriefsFourParts) {
  const std::string_view prompt = research_system_prompt();
  // The exact size in bytes is pinned, so any edit of the prompt has to update this number too.
  EXPECT_EQ(prompt.size(), 1353u);
  EXPECT_TRUE(prompt.starts_with("# Research agent\n"));
  EXPECT_NE(prompt.find("\n4. A 'Gaps' section: what could not be established."), std::string_view::npos);
}

TEST(ResearchFolder, EachJobGetsAFreshPrivateFolder) {
  corvanel::testing::TempDir dir;
  auto one = make_job_folder(dir.path());
  auto two = make_job_folder(dir.path());
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_TRUE(one->filename().string().starts_with(".tmp"));
  // ".tmp" plus six more characters, which differ between two folders of the same root.
  EXPECT_EQ(one->filename().string().size(), 10u);
  // The mask keeps the nine permission bits and drops set-id and sticky bits, so the folder must
  // be open to its owner and to nobody else.
  EXPECT_EQ(fs::status(*one).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ResearchResult, KeepsTenLinksAndTwentyCitedSourcesInTheirOrder) {
  std::string brief = "Findings:";
  // Fifteen links go in and the first ten must come out, l0 to l9.
  for (int i = 0; i < 15; ++i) brief += " [l" + std::to_string(i) + "](https://example.org/" + std::to_string(i) + ")";
  std::vector<corvanel::tools::citation::Source> recorded;
  for (int i = 0; i < 30; ++i) {
    corvanel::tools::citation::Source source;
    source.title = "Paper " + std::to_string(i);
    source.doi = "10.1000/ABC" + std::to_string(i);
    // The brief writes the DOI in lower case while the source has "ABC", so the match has to
    // ignore case.
    brief += " doi 10.1000/abc" + std::to_string(i) + ";";
    recorded.push_back(source);
  }
  recorded.push_back(corvanel::tools::citation::Source{});
  recorded.back().title = "Short Title";  // 11 characters: never cited by its title
  brief += " short title";

  // The second argument is a URL to fall back on; it is ignored here because the brief has links
  // of its own.
  const Json result = research_result(brief, {"https://ignored.example/"}, recorded);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"brief", "sources", "citedSources"}));
  ASSERT_EQ(result["sources"].size(), 10u);
  EXPECT_EQ(result["sources"][9], (Json{{"title", "l9"}, {"url", "https://example.org/9"}}));
  // Thirty sources are cited by DOI and the first twenty are kept in the order they were recorded,
  // so the last is "Paper 19".
  ASSERT_EQ(result["citedSources"].size(), 20u);
  EXPECT_EQ(result["citedSources"][0], corvanel::tools::citation::write_source(recorded[0]));
  EXPECT_EQ(result["citedSources"][19]["title"], "Paper 19");
}

// The product's entry: the job's own record takes the activity and the usage, and the
// research runs with the product's environment (no tool is called, so nothing leaves the machine).
TEST_F(Research, TheJobEntryReportsThroughTheJobRecord) {
  auto store = std::make_shared<store::JobStore>(dir_.path());
  services_->jobs = store;
  store::JobRecord record;
  record.id = "job_1";
  record.kind = "research";
  record.chat_id = "chat_1";
  record.tool_call_id = "call_1";
  record.activity = "queued";
  // The record is saved before the job starts, because the job reports into it by its id.
  ASSERT_TRUE(store->save_job(record));
  engine_->push({corvanel::testing::done_with_text("Rayleigh scattering.")});
  auto progress = std::make_shared<jobs::JobProgress>("job_1", "chat_1", services_, cancel_);
  const jobs::JobOutcome outcome = rt_.block_on(run_research_job(progress, engine_, Json{{"question", "Why?"}}));
  EXPECT_FALSE(outcome.failed) << outcome.result.dump();
  EXPECT_EQ(outcome.result["brief"], "Rayleigh scattering.");
  const auto stored = store->load_job("job_1");
  // Two checks: the outer value says that the load worked, the inner one that the record exists.
  ASSERT_TRUE(stored && *stored);
  // The single model call counts as one step in the stored record.
  EXPECT_EQ(store::serialize_job_record(**stored)["usage"]["stepCount"], 1);
}

}  // namespace
}  // namespace corvanel::agents::subagents
