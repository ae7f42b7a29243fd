// The knowledge map's change, import, status and activity routes over the real router.
#include "agents/extraction/registry.h"
#include "api/router.h"
#include "api/state.h"
#include "app/graph/reports.h"
#include "base/async/runtime.h"
#include "notebook/latex/import.h"
#include "store/graph/store.h"
#include "store/job_store.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

namespace corvanel::api {
namespace {

using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;
using namespace std::chrono_literals;
namespace extraction = agents::extraction;
namespace fs = std::filesystem;

// Runs requests through the real router without a socket, on a fresh data directory per test.
// Members are destroyed in reverse order, so the handler and the state go before the directory and
// the runtime they work with.
class GraphChangeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    app = build_router(state);
  }
  // Blocks until the handler has answered, so a test that needs two requests at once must call it
  // from another thread. An empty body is sent without a content type.
  net::Response request(std::string method, std::string target, std::string body = {},
                        std::string content_type = "application/json") {
    std::optional<std::string> type;
    if (!body.empty()) type = std::move(content_type);
    auto made = launch_request(std::move(method), std::move(target), std::move(body), std::move(type));
    return runtime.block_on(app(made));
  }
  // A is the conclusion of chain 1 (from B) and a premise of chain 2 (to C); chain 3 joins B
  // and C only.
  void write_map() {
    const fs::path graph = dir.path() / "graph";
    testing::write_file(graph / "nodes.jsonl",
                        R"({"id":"prop_a","name":"A","statement":"a"})"
                        "\n"
                        R"({"id":"prop_b","name":"B","statement":"b"})"
                        "\n"
                        R"({"id":"prop_c","name":"C","statement":"c"})"
                        "\n");
    testing::write_file(graph / "chains.jsonl",
                        R"({"id":"arg_1","premises":["prop_b"],"conclusion":"prop_a","relation":"entails"})"
                        "\n"
                        R"({"id":"arg_2","premises":["prop_a"],"conclusion":"prop_c","relation":"entails"})"
                        "\n"
                        R"({"id":"arg_3","premises":["prop_b"],"conclusion":"prop_c","relation":"entails"})"
                        "\n");
    // prop_c is left without a position, so five entries stand here: two nodes and three chains.
    testing::write_file(graph / "positions.json",
                        R"({"positions":{"prop_a":{"x":1,"y":1},"prop_b":{"x":2,"y":2},"arg_1":{"x":3,"y":3},)"
                        R"("arg_2":{"x":4,"y":4},"arg_3":{"x":5,"y":5}}})");
  }
  // Puts a run in the registry without starting any extraction. `index` and `count` become the
  // run's part number and title, so 2 and 3 give the id suffix #2 and "notes.md 2/3"; the start
  // time is fixed so that whole answers can be compared as text.
  void register_run(const std::string& key, std::uint64_t index = 1, std::uint64_t count = 1) {
    ASSERT_TRUE(extraction::register_extraction_runs(
        *state->services.extraction, key, {extraction::new_run_entry(key, "notes.md", "2026-01-01T00:00:00.000Z#000001", index,
                                                            count, base::CancelSignal())}));
  }
  // One part of an upload form; an empty `filename` leaves that parameter out of the part's
  // header.
  struct FormPart {
    std::string name;
    std::string filename;
    std::string content;
  };
  // Names and contents go in unescaped, so they must not contain a quote or the boundary line. The
  // boundary has to match the one upload() declares in its content type.
  static std::string multipart(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& [name, filename, content] : parts) {
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (!filename.empty()) body += "; filename=\"" + filename + "\"";
      body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    }
    return body + "--XyZ--\r\n";
  }
  net::Response upload(const std::vector<FormPart>& parts) {
    return request("POST", "/api/graph/import", multipart(parts), "multipart/form-data; boundary=XyZ");
  }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(GraphChangeRoutes, DeletingANodeTakesItsChainsAndPositions) {
  write_map();
  // arg_1 exists at this point, but as a chain: the route takes node ids and answers 404 for it.
  // Asked before the deletion below, which would remove the chain anyway.
  auto chain_id = request("DELETE", "/api/graph/nodes/arg_1");
  EXPECT_EQ(chain_id.status, 404);
  EXPECT_EQ(chain_id.body_text(), R"({"error":"no such node","code":"not_found"})");

  auto deleted = request("DELETE", "/api/graph/nodes/prop_a");
  ASSERT_EQ(deleted.status, 200) << deleted.body_text();
  const Json answer = Json::parse(deleted.body_text());
  // prop_a concludes arg_1 and is a premise of arg_2, so both chains go with it; arg_3 does not
  // touch it and stays.
  EXPECT_EQ(answer["stats"].dump(), R"({"nodesRemoved":1,"chainsRemoved":2})");
  EXPECT_EQ(answer["graphRevision"], store::graph::graph_revision(*state->services.graph));
  const Json positions = Json::parse(testing::read_file(dir.path() / "graph" / "positions.json"));
  // Of the five positions, those of prop_a, arg_1 and arg_2 are gone, which leaves two.
  EXPECT_EQ(positions["positions"].size(), 2u);
  EXPECT_TRUE(positions["positions"].contains("prop_b"));
  EXPECT_TRUE(positions["positions"].contains("arg_3"));
}

TEST_F(GraphChangeRoutes, DeletionIsRefusedWhileAnyRunIsRegistered) {
  write_map();
  // The run belongs to an imported source that has nothing to do with prop_a: a run under any key
  // blocks the deletion.
  register_run("src_0123456789abcdef");
  auto refused = request("DELETE", "/api/graph/nodes/prop_a");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body_text(),
            R"({"error":"an extraction run is in flight; retry after it drains","code":"extraction_running"})");
  // Finishing the run takes it out of the registry. The same request then succeeds, which also
  // shows that the refusal had left the node in place.
  extraction::finish_extraction_runs(*state->services.extraction, "src_0123456789abcdef", "done");
  EXPECT_EQ(request("DELETE", "/api/graph/nodes/prop_a").status, 200);
}

TEST_F(GraphChangeRoutes, DeletionWaitsForAMergeAndChecksAgainUnderTheGraphLock) {
  write_map();
  // A merge holds the graph lock; a run registers while the deletion waits for it.
  auto merge = runtime.block_on(state->services.extraction->graph_lock.lock());
  std::optional<net::Response> answer;
  // Needs a thread of its own, since request() blocks until the lock is free and this thread is
  // the one holding it.
  std::thread deleting([&] { answer = request("DELETE", "/api/graph/nodes/prop_a"); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(answer);
  // Registered after the deletion has had time to queue for the lock and before the lock is
  // released, so a check made only before waiting would miss this run.
  register_run("chat_busy");
  merge.release();
  deleting.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 409);
  // The refused deletion must not have touched the stored nodes either.
  EXPECT_NE(testing::read_file(dir.path() / "graph" / "nodes.jsonl").find("prop_a"), std::string::npos);
}

TEST_F(GraphChangeRoutes, CoverageExtractionRefusals) {
  testing::write_file(dir.path() / "chats" / "c1.json", R"({"id":"c1","title":"T","messages":[]})");
  // c2 has a registered run but no chat file. Its case below expects 404 and not 409, so the
  // session's existence is checked before its runs.
  register_run("c2");
  // Blank, non-string and absent ids all count as missing. An id is trimmed before use: " c1 "
  // further down gets past the lookup and as far as the model check.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"chatId":"   "})", R"(400 {"error":"chatId is required"})"},
      {R"({"chatId":42})", R"(400 {"error":"chatId is required"})"},
      {R"({})", R"(400 {"error":"chatId is required"})"},
      {R"({"chatId":"nope"})", R"(404 {"error":"unknown session","code":"not_found"})"},
      {R"({"chatId":"../c1"})", R"(404 {"error":"unknown session","code":"not_found"})"},
      {R"({"chatId":" c2 "})", R"(404 {"error":"unknown session","code":"not_found"})"},
  };
  for (const auto& [body, expected] : cases) {
    auto r = request("POST", "/api/graph/coverage/extract", body);
    EXPECT_EQ(std::to_string(r.status) + " " + std::string(r.body_text()), expected) << body;
  }
  // No usable model for the extractor: 503 with the refusal's code; nothing starts.
  auto unconfigured = request("POST", "/api/graph/coverage/extract", R"({"chatId":" c1 "})");
  EXPECT_EQ(unconfigured.status, 503) << unconfigured.body_text();
  EXPECT_TRUE(Json::parse(unconfigured.body_text())["code"].is_string()) << unconfigured.body_text();
  // The refusal must leave no run registered, or the chat would look busy from then on.
  EXPECT_FALSE(extraction::extraction_running(*state->services.extraction, "c1"));

  // There is still no usable model, yet the answer is now 409 and not 503: a run in flight is
  // noticed before the model is checked.
  register_run("c1");
  auto running = request("POST", "/api/graph/coverage/extract", R"({"chatId":"c1"})");
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(running.body_text(),
            R"({"error":"an extraction run is already in flight for this session","code":"extraction_running"})");
}

TEST_F(GraphChangeRoutes, AnUploadAnswersOneRowPerFileInOrder) {
  // Refused files need no model: every row comes back at once, in upload order, and nothing
  // named after an upload appears on disk.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto answer = upload({{"files", "../../x.png", png},
                        {"other", "skipped.md", "# skipped"},
                        {"files", "/etc/passwd.PDF", "root:x:0:0"},
                        {"files", "C:x", ""}});
  ASSERT_EQ(answer.status, 200) << answer.body_text();
  const Json rows = Json::parse(answer.body_text())["results"];
  // Four parts, three rows: the part whose field is not called "files" is passed over.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["filePath"], "../../x.png");
  EXPECT_EQ(rows[0]["code"], "unsupported_type");
  EXPECT_EQ(rows[1]["filePath"], "/etc/passwd.PDF");
  // The extension is matched without regard to case, so .PDF is read as a PDF, and this content is
  // not one.
  EXPECT_EQ(rows[1]["code"], "pdf_unreadable");
  // requestIndex counts the accepted files from 0, not the parts of the form: the fourth part is
  // file 2.
  EXPECT_EQ(rows[2].dump(), R"({"requestIndex":2,"filePath":"C:x","ok":false,"outcome":"failed",)"
                            R"("error":"This file is empty, so there's nothing to import.","code":"empty_file"})");
  // File names come back in the answer as sent, but a name that climbs out of the data directory
  // must not create a file there.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.png"));
}

// Holds every LaTeX conversion until released (or a minute has passed): `held` is set once one
// waits, `released_in_time` tells whether the test let it go before the minute ran out.
class HeldLatexConversion {
 public:
  HeldLatexConversion() {
    // The hook keeps a pointer to this object, so the object must outlive the conversion. It
    // serves one conversion: a second would set `held_` again, and a promise throws on that.
    notebook::latex::detail::set_latex_import_hook_for_testing([this] {
      held_.set_value();
      // The wait has a limit so that a server stuck behind the conversion gives a failed
      // expectation and not an endless test.
      released_in_time_ = release_.get_future().wait_for(60s) == std::future_status::ready;
    });
  }
  // Clears the process-wide hook, so later tests convert without calling into a destroyed object.
  ~HeldLatexConversion() { notebook::latex::detail::set_latex_import_hook_for_testing({}); }
  std::future<void> held() { return held_.get_future(); }
  void release() { release_.set_value(); }
  // Stays false until the hook has finished waiting, so read it after the upload has ended.
  bool released_in_time() const { return released_in_time_; }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::atomic<bool> released_in_time_{false};
};

TEST_F(GraphChangeRoutes, AnotherRequestIsAnsweredWhileAnUploadConverts) {
  // One I/O thread: a conversion on the upload's thread would keep every other request waiting.
  base::Runtime one_thread{1};
  HeldLatexConversion conversion;
  // Taken before the upload starts, and once: a promise hands out its future a single time.
  std::future<void> held = conversion.held();
  std::optional<net::Response> uploaded;
  std::thread uploading([&] {
    auto made = launch_request("POST", "/api/graph/import", multipart({{"files", "notes.tex", "\\section{A} b"}}),
                               "multipart/form-data; boundary=XyZ");
    uploaded = one_thread.block_on(app(made));
  });
  // From here on the conversion is known to be waiting in the hook, so the status request really
  // overlaps it.
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  auto status_request = launch_request("GET", "/api/graph/status");
  const net::Response status = one_thread.block_on(app(status_request));
  EXPECT_EQ(status.status, 200);
  // Released only after the status answer is in. Had that request been stuck behind the
  // conversion, the hook would have run out its 60 s first and released_in_time() would be false.
  conversion.release();
  uploading.join();
  EXPECT_TRUE(conversion.released_in_time()) << "the status request waited for the conversion";
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 200) << uploaded->body_text();
}

TEST_F(GraphChangeRoutes, UploadRefusals) {
  // The field is called "file", not "files", so the form counts as having no files at all.
  EXPECT_EQ(std::string(upload({FormPart{"file", "a.md", "x"}}).body_text()), R"({"error":"no files provided"})");
  // One more than the limit of 500. The files are empty, which alone would give a row per file, so
  // the refusal of the whole form shows that the count comes first.
  const std::vector<FormPart> many(501, FormPart{"files", "a.md", ""});
  EXPECT_EQ(std::string(upload(many).body_text()), R"({"error":"too many files: at most 500 per import"})");
  auto plain = request("POST", "/api/graph/import", "x", "text/plain");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body_text(), R"({"error":"Invalid `boundary` for `multipart/form-data` request"})");
  // The body stops inside the part, with no closing boundary.
  auto torn = request("POST", "/api/graph/import", "--XyZ\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\nabc",
                      "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(torn.status, 400);
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(std::string(torn.body_text()).rfind(R"({"error":"unreadable file field: )", 0), 0u) << torn.body_text();
}

TEST_F(GraphChangeRoutes, StatusAndActivityListTheRuns) {
  EXPECT_EQ(request("GET", "/api/graph/status").body_text(), R"({"runs":[]})");
  EXPECT_EQ(request("GET", "/api/activity").body_text(), R"({"jobs":[],"extractions":[],"graphRevision":0})");

  // Part 2 of 3: the key and the part number make the id, while chatId stays the bare key.
  register_run("src_0123456789abcdef", 2, 3);
  EXPECT_EQ(request("GET", "/api/graph/status").body_text(),
            R"({"runs":[{"id":"src_0123456789abcdef#2","chatId":"src_0123456789abcdef","title":"notes.md 2/3",)"
            R"("phase":"queued","startedAt":"2026-01-01T00:00:00.000Z#000001","usage":null}]})");

  // A running job whose chat is gone is listed without a title; a finished one is not listed.
  for (const auto& [id, status] : {std::pair{"job_a", store::JobStatus::running}, std::pair{"job_b", store::JobStatus::done}}) {
    store::JobRecord job;
    job.id = id;
    job.kind = "research";
    job.chat_id = "gone";
    job.tool_call_id = "call";
    job.status = status;
    ASSERT_TRUE(state->services.jobs->save_job(job));
  }
  const Json activity = Json::parse(request("GET", "/api/activity").body_text());
  ASSERT_EQ(activity["jobs"].size(), 1u);
  EXPECT_EQ(activity["jobs"][0]["id"], "job_a");
  EXPECT_TRUE(activity["jobs"][0]["sessionTitle"].is_null());
  EXPECT_TRUE(activity["jobs"][0]["costUsd"].is_null());
  // The activity row carries `part` and no `usage`, unlike the row of the status route above, so
  // the two are compared separately.
  EXPECT_EQ(activity["extractions"].dump(),
            R"([{"id":"src_0123456789abcdef#2","chatId":"src_0123456789abcdef","part":2,"title":"notes.md 2/3",)"
            R"("phase":"queued","startedAt":"2026-01-01T00:00:00.000Z#000001"}])");
}

TEST_F(GraphChangeRoutes, NotebookDownloads) {
  // A map with no files yet is an empty notebook, answered with 200 and not as an error.
  auto empty = request("GET", "/api/notebook/markdown");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(empty.headers.get("Content-Disposition"), "attachment; filename=\"notebook.md\"");
  write_map();
  auto full = request("GET", "/api/notebook/markdown");
  // The nested line is arg_1, listed under its conclusion A with its premise B in front of the
  // arrow.
  EXPECT_NE(std::string(full.body_text()).find("- **A** — a\n  - B → A\n"), std::string::npos) << full.body_text();
  auto document = request("GET", "/api/notebook/document");
  ASSERT_EQ(document.status, 200);
  EXPECT_EQ(Json::parse(document.body_text())["disciplines"][0]["clusters"][0]["nodes"].size(), 3u);
}

TEST_F(GraphChangeRoutes, WholeMapReadsDoNotWaitForTheBlockingPool) {
  write_map();
  // Every thread of the blocking pool (the fixture's runtime has four) held until the reads
  // have answered: a read that needed one would never answer.
  auto release = std::make_shared<std::promise<void>>();
  // Shared, because all four pool tasks wait on the same release and each keeps its own copy.
  std::shared_future<void> released = release->get_future().share();
  auto holding = std::make_shared<std::latch>(4);
  for (int i = 0; i < 4; ++i) {
    boost::asio::post(runtime.blocking_pool(), [released, holding] {
      holding->count_down();
      released.wait();
    });
  }
  // Wait until all four tasks are running. Otherwise a read could still find a free pool thread
  // and pass for the wrong reason.
  holding->wait();
  auto statuses = std::make_shared<std::vector<int>>();
  // Captures nothing and takes what it needs by value, so the coroutine owns its handler and its
  // list and does not depend on the lambda or on the test's locals.
  auto read_all = [](net::Handler app, std::shared_ptr<std::vector<int>> out) -> boost::asio::awaitable<void> {
    for (const char* target : {"/api/graph", "/api/notebook/markdown", "/api/notebook/document"}) {
      auto made = launch_request("GET", target);
      auto response = co_await app(made);
      out->push_back(response.status);
    }
  };
  auto task = base::spawn_task(runtime.executor(), read_all(app, statuses), "whole-map reads");
  const auto ended = task.join_blocking_for(120s);
  // Released before the assertion, so that a failure does not leave the pool threads blocked while
  // the fixture is torn down.
  release->set_value();
  // No value means the 120 s passed without an end; that counts as a failure just like a task that
  // ended badly. `statuses` is shared because such a task could still write to it.
  ASSERT_TRUE(ended.value_or(false)) << "a whole-map read waited for the blocking pool";
  EXPECT_EQ(*statuses, (std::vector<int>{200, 200, 200}));
}

// ---- costs ----

store::session::RunUsage priced_run(std::string started_at, std::optional<std::string> extractor_model,
                                    std::optional<std::string> auditor_model, std::uint64_t input_tokens) {
  store::session::RunUsage run;
  run.started_at = std::move(started_at);
  store::session::Stages stages;
  store::session::CallUsage step;
  step.input_tokens = input_tokens;
  step.output_tokens = 0;
  // Both stages get the same single step, and a stage without a model argument is left out of the
  // run. Output tokens are 0, so the expected sums depend on the input price alone.
  if (extractor_model) stages.extractor = store::session::StageUsage{extractor_model, {step}, {}};
  if (auditor_model) stages.auditor = store::session::StageUsage{auditor_model, {step}, {}};
  run.stages = std::move(stages);
  return run;
}

// One model with prices and one without. The prices are in dollars per million tokens, so
// 1'000'000 input tokens at 3.0 cost 3. The priced id contains a colon itself, so
// "anthropic-api:claude:x" has to be split at the first colon.
std::vector<engine::ModelInfo> cost_catalog() {
  engine::ModelInfo priced;
  priced.provider = "anthropic-api";
  priced.id = "claude:x";
  priced.pricing = engine::ModelPricing{3.0, 15.0, 0.3, 3.75};
  engine::ModelInfo unpriced;
  unpriced.provider = "claude-cli";
  unpriced.id = "sonnet";
  return {priced, unpriced};
}

TEST(ExtractionCostTally, PricesStagesAndCountsTheRest) {
  struct Case {
    const char* name;
    std::vector<store::session::RunUsage> runs;
    std::string sums;  // extraction usd, audit usd, unpriced, subscription
  };
  store::session::RunUsage bare;
  bare.started_at = "t";
  store::session::RunUsage empty_steps = priced_run("t", std::nullopt, std::nullopt, 0);
  // A stage that is present but made no calls: it costs nothing and is not counted as unpriced,
  // even without a model.
  empty_steps.stages->extractor = store::session::StageUsage{std::nullopt, {}, {}};
  store::session::RunUsage no_model = priced_run("t", "x:y", std::nullopt, 1);
  // Here the step stays and only the model goes, so there is usage that cannot be priced and it
  // counts as 1.
  no_model.stages->extractor->model.reset();
  // The unpriced count goes by stage, not by run: the single run with "x:y" and "nocolon" gives 2.
  // In the mixed case the extractor adds 1 to the subscription count and no dollars, while the
  // auditor adds 3. One input token is 3 / 1'000'000 = 3e-06.
  const Case cases[] = {
      {"nothing", {}, "0 0 0 0"},
      {"a run without stages", {bare}, "0 0 0 0"},
      {"a stage without steps", {empty_steps}, "0 0 0 0"},
      {"subscription extractor, priced auditor (model id with a colon)",
       {priced_run("t", "claude-cli:sonnet", "anthropic-api:claude:x", 1'000'000)}, "0 3 0 1"},
      {"two unknown models", {priced_run("t", "x:y", "nocolon", 5)}, "0 0 2 0"},
      {"a stage without a model", {no_model}, "0 0 1 0"},
      {"one input token", {priced_run("t", "anthropic-api:claude:x", std::nullopt, 1)}, "3e-06 0 0 0"},
  };
  for (const Case& c : cases) {
    // A fresh tally per case, because answer() is called on an rvalue and uses the tally up.
    app::ExtractionCostTally tally(cost_catalog());
    for (const auto& run : c.runs) tally.add_run("chat", run);
    const Json answer = std::move(tally).answer();
    std::ostringstream sums;
    // The stream's default number format writes 0.0 as 0 and 3.0 as 3, which is the form the
    // expected texts use.
    sums << answer["stages"]["extraction"]["usd"].get<double>() << " " << answer["stages"]["audit"]["usd"].get<double>()
         << " " << answer["unpricedRuns"] << " " << answer["subscriptionRuns"];
    EXPECT_EQ(sums.str(), c.sums) << c.name;
    // A run is listed as recent even when it has no stages or no price.
    EXPECT_EQ(answer["recent"].size(), c.runs.size()) << c.name;
  }
}

TEST(ExtractionCostTally, KeepsTheTwentyNewestRuns) {
  app::ExtractionCostTally tally({});
  for (int i = 0; i < 25; ++i) {
    store::session::RunUsage run;
    // The day is padded to two digits (i = 8 gives 09, i = 9 gives 10), so the order of the texts
    // is the order of the dates.
    run.started_at = "2026-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
    tally.add_run("c" + std::to_string(i), run);
  }
  const Json answer = std::move(tally).answer();
  ASSERT_EQ(answer["recent"].size(), 20u);
  // Days 01 to 25 are added oldest first; the answer starts at 25 and, after twenty runs, ends at
  // 06.
  EXPECT_EQ(answer["recent"][0]["startedAt"], "2026-01-25");
  EXPECT_EQ(answer["recent"][19]["startedAt"], "2026-01-06");
  // `source` is the name given to add_run, and details the run lacks are written as null, not left
  // out.
  EXPECT_EQ(answer["recent"][0].dump(),
            R"({"source":"c24","startedAt":"2026-01-25","at":null,"durationMs":null,"stats":null})");
}

TEST_F(GraphChangeRoutes, CostsReadChatsAndImportedFiles) {
  EXPECT_EQ(request("GET", "/api/graph/costs").body_text(),
            R"({"stages":{"extraction":{"usd":0.0},"audit":{"usd":0.0}},"unpricedRuns":0,"subscriptionRuns":0,"recent":[]})");
  testing::write_file(dir.path() / "chats" / "c1.json",
                      R"({"id":"c1","title":"T","messages":[],"extractions":[{"startedAt":"2026-01-02"}]})");
  // Not valid JSON: the route has to pass over this chat and still answer for the others.
  testing::write_file(dir.path() / "chats" / "broken.json", "{");
  testing::write_file(dir.path() / "graph" / "sources.json",
                      R"({"src_1":{"id":"src_1","filePath":"a.md","extractions":[{"startedAt":"2026-01-03",)"
                      R"("stages":{"extractor":{"model":"claude-cli:m","steps":[{"inputTokens":1}]}}}]}})");
  const Json costs = Json::parse(request("GET", "/api/graph/costs").body_text());
  // Comes from the imported file's extractor on claude-cli; the chat's run has no stages and adds
  // to no sum.
  EXPECT_EQ(costs["subscriptionRuns"], 1);
  ASSERT_EQ(costs["recent"].size(), 2u);
  // Runs of chats and of imported files share one list, newest first: 2026-01-03 from src_1 stands
  // before 2026-01-02 from c1.
  EXPECT_EQ(costs["recent"][0]["source"], "src_1");
  EXPECT_EQ(costs["recent"][1]["source"], "c1");
}

}  // namespace
}  // namespace corvanel::api
