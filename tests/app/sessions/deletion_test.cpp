// Session deletion: its refusals, what it removes in each mode, its hold on the chat and the
// wait for the chat's extraction to wind down (virtual time).
#include "app/sessions/deletion.h"

#include "agents/extraction/registry.h"
#include "agents/jobs/job_services.h"
#include "api/router.h"
#include "api/state.h"
#include "app/chat/input.h"
#include "app/sessions/records.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "store/atomic.h"
#include "store/graph/files.h"
#include "store/graph/store.h"
#include "store/job_store.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>

namespace corvanel::app {
namespace {

using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;
namespace graph = store::graph;
namespace extraction = agents::extraction;

// Most tests send requests through the router and wait for the answer; those about waiting start
// the deletion directly on the manual clock. Members are destroyed in reverse order, so the router
// and state go before the temporary folder, and the runtime goes last.
class SessionDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    state = api::new_app_state(api::core_config(dir.path()), kLaunch);
    router = api::build_router(state);
  }

  // attachments_bytes is only the total written in the record; no file is created for it. Tests
  // that need a copy on disk write one themselves, so the two sizes need not agree.
  void save_chat(const std::string& id, std::uint64_t attachments_bytes = 0) {
    auto record = new_session_record(id, "T", "2026-01-01T00:00:00.000Z");
    record.attachments_bytes = attachments_bytes;
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  // This writes the stored record only. A job with status running has no task behind it unless the
  // test also registers it with the job runner, and the deletion treats the two cases differently.
  void save_job(std::string id, std::string chat, store::JobStatus status) {
    store::JobRecord job;
    job.id = std::move(id);
    job.kind = "research";
    job.chat_id = std::move(chat);
    job.tool_call_id = "call";
    job.status = status;
    ASSERT_TRUE(state->services.jobs->save_job(job));
  }
  static graph::NodeLine node(std::string id, std::vector<std::string> chats) {
    graph::NodeLine line{.id = std::move(id), .name = "n", .statement = "s"};
    for (auto& chat : chats) line.provenance.push_back({chat, "m1"});
    return line;
  }
  // Node a from c1 only, b from c1 and c2, c from c2; chain x: a -> c, chain y: b -> c.
  void write_map() {
    ASSERT_TRUE(graph::write_node_lines(*state->services.graph, {node("a", {"c1"}), node("b", {"c1", "c2"}), node("c", {"c2"})}));
    // Both chains have their provenance in c2 alone, so when c1 is deleted with its nodes, x goes
    // because its premise a goes and not because of its own provenance. Chain y survives, since b
    // is still backed by c2.
    graph::ChainLine x{.id = "x", .premises = {"a"}, .conclusion = "c", .provenance = {{"c2", "m1"}}};
    graph::ChainLine y{.id = "y", .premises = {"b"}, .conclusion = "c", .provenance = {{"c2", "m1"}}};
    ASSERT_TRUE(graph::write_chain_lines(*state->services.graph, {x, y}));
    ASSERT_TRUE(graph::write_coverage_rows(*state->services.graph, {{.chat_id = "c1", .fp = "f1", .tokens = 1, .folded_at = "t"},
                                                           {.chat_id = "c1", .fp = "f2", .tokens = 1, .folded_at = "t"},
                                                           {.chat_id = "c2", .fp = "f3", .tokens = 1, .folded_at = "t"}}));
  }
  net::Response call(std::string method, std::string target) {
    auto request = launch_request(std::move(method), std::move(target));
    return runtime.block_on(router(request));
  }
  // The deletion runs on the runtime while the test thread stays free to advance the clock and
  // look at the state. The future gives the result; calling get() before the clock has moved far
  // enough would block the test.
  std::future<std::expected<Json, Refusal>> start_deletion(const std::string& chat_id, DeletionMode mode) {
    return boost::asio::co_spawn(runtime.executor(), delete_session(services_handle(state), chat_id, mode, clock), boost::asio::use_future);
  }
  // The entry carries the fixture's cancel signal, through which a test can see that the deletion
  // told the run to stop. An empty result means that the registration was refused, so callers
  // check for emptiness.
  std::vector<extraction::RunEntryPtr> register_run(const std::string& chat_id) {
    std::vector<extraction::RunEntryPtr> entries{
        extraction::new_run_entry(chat_id, "T", "2026-01-01T00:00:00.000Z#000000", 1, 1, cancel)};
    return extraction::register_extraction_runs(*state->services.extraction, chat_id, entries) ? entries
                                                                                     : std::vector<extraction::RunEntryPtr>{};
  }

  // The runtime is declared first so that it outlives the state and router that the coroutines
  // use.
  base::Runtime runtime{2};
  base::ManualClock clock;
  base::CancelSignal cancel;
  testing::TempDir dir;
  std::shared_ptr<api::AppState> state;
  net::Handler router;
};

TEST_F(SessionDeletion, RefusalsRemoveNothing) {
  save_chat("c1");
  save_job("job_run", "c1", store::JobStatus::running);
  save_job("job_old", "c1", store::JobStatus::running);  // no task here: left over from an earlier run
  save_job("job_done", "c1", store::JobStatus::done);
  // Only this registration makes job_run count as running. job_old has the same stored status but
  // no task, and the 409 below must therefore list job_run alone.
  const base::CancelSignal task = state->services.job_runner->register_running_job("job_run");
  struct Case {
    std::string target;
    int status;
    std::string answer;
  };
  // The rows also fix how the query is read: the mode is case-sensitive, a repeated mode fails
  // before the handler's own JSON refusals, and an unknown parameter such as x=1 is ignored. The
  // id a.b gets the same 404 as a session that does not exist.
  const Case cases[] = {
      // The mode comes first: an unknown session with a bad mode is a 400.
      {"/api/chats/nope", 400, R"({"error":"mode is required: preserve-graph or delete-nodes","code":"bad_mode"})"},
      {"/api/chats/nope?mode=Delete-nodes", 400,
       R"({"error":"mode is required: preserve-graph or delete-nodes","code":"bad_mode"})"},
      {"/api/chats/c1?mode=delete-nodes&mode=preserve-graph", 400,
       "Failed to deserialize query string: duplicate field `mode`"},
      {"/api/chats/nope?mode=preserve-graph", 404, R"({"error":"unknown session","code":"not_found"})"},
      {"/api/chats/a.b?mode=preserve-graph", 404, R"({"error":"unknown session","code":"not_found"})"},
      {"/api/chats/c1?mode=preserve-graph&x=1", 409,
       R"({"error":"background jobs are running","code":"jobs_running","jobIds":["job_run"]})"},
  };
  for (const auto& c : cases) {
    const auto r = call("DELETE", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body_text(), c.answer) << c.target;
  }
  // The running job has to be gone before the next request, or its refusal could hide the one for
  // the live turn.
  state->services.job_runner->unregister_running_job("job_run");

  ASSERT_TRUE(state->services.live_turns.begin_live_turn("c1"));
  const auto busy = call("DELETE", "/api/chats/c1?mode=delete-nodes");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body_text(), R"({"error":"a turn is running","code":"turn_in_flight"})");
  state->services.live_turns.end_live_turn("c1");

  // All three job records, including the leftover job_old, must survive the refusals, which shows
  // that stale jobs are not cleared before a deletion is accepted.
  EXPECT_TRUE(state->services.chats->session_exists("c1"));
  EXPECT_EQ(state->services.jobs->list_jobs_for_chat("c1")->size(), 3u);
}

TEST_F(SessionDeletion, AJobListingThatFailsRefusesBeforeAnythingChanges) {
  save_chat("c1");
  write_map();
  // A file where the jobs folder should be: it cannot be listed, for root as well.
  testing::write_file(dir / "jobs", "not a folder");
  const auto r = call("DELETE", "/api/chats/c1?mode=delete-nodes");
  EXPECT_EQ(r.status, 500);
  // Only the start is compared, because the rest of the message is the reason for the failed
  // listing and may vary between systems.
  EXPECT_TRUE(r.body_text().starts_with(R"({"error":"the session's jobs could not be listed: )")) << r.body_text();
  // The record and the three nodes are still there, so the listing has to come before the removal
  // mark and before any change to the map.
  EXPECT_TRUE(state->services.chats->session_exists("c1"));
  EXPECT_EQ(graph::read_node_lines(*state->services.graph)->records.size(), 3u);
  EXPECT_FALSE(state->services.live_turns.is_turn_running("c1"));  // the claim went back
}

// Both modes run one after the other on the same map, so the second deletion works on what the
// first one left behind.
TEST_F(SessionDeletion, PreserveGraphDropsCoverageOnlyAndDeleteNodesDropsWhatIsLeftWithoutProvenance) {
  write_map();
  save_chat("c1", 77);
  save_chat("c2");
  // A stored status of running without a registered task does not block the deletion; the record
  // is removed and counted in jobsRemoved.
  save_job("job_old", "c1", store::JobStatus::running);
  save_job("job_other", "c2", store::JobStatus::done);
  testing::write_file(dir / "attachments" / "c1" / "att_1" / "a.txt", "x");
  state->services.live_turns.record_turn_failure("c1", "failed");
  // The subscription is made before the request so that the event is not missed; the receive
  // further down would otherwise have nothing to wait for.
  auto events = state->services.events.subscribe();

  const auto preserved = call("DELETE", "/api/chats/c1?mode=preserve-graph");
  ASSERT_EQ(preserved.status, 200) << preserved.body_text();
  const Json answer = Json::parse(preserved.body_text());
  // The revision is checked against the store and then copied into the expected answer, so the
  // text comparison can cover the other values and the order of the keys without a fixed revision.
  EXPECT_EQ(answer["graphRevision"], graph::graph_revision(*state->services.graph));
  // The 2 coverage rows are f1 and f2. The 77 is the total from the record, although the file on
  // disk holds a single byte.
  Json expected = Json::parse(R"({"ok":true,"mode":"preserve-graph","stats":{"coverageRows":2,"nodesRemoved":0,)"
                              R"("chainsRemoved":0},"jobsRemoved":1,"attachmentsBytes":77,"graphRevision":0})");
  expected["graphRevision"] = answer["graphRevision"];
  EXPECT_EQ(answer.dump(), expected.dump());
  EXPECT_EQ(event_name(*runtime.block_on(events.receive())), "chats-changed");
  EXPECT_FALSE(state->services.chats->session_exists("c1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "attachments" / "c1"));
  EXPECT_TRUE(state->services.jobs->list_jobs_for_chat("c1")->empty());
  EXPECT_EQ(state->services.jobs->list_jobs_for_chat("c2")->size(), 1u);
  EXPECT_FALSE(state->services.live_turns.last_turn_failure("c1"));
  EXPECT_FALSE(state->services.live_turns.is_turn_running("c1"));
  EXPECT_EQ(graph::read_node_lines(*state->services.graph)->records.size(), 3u);
  EXPECT_EQ(graph::read_coverage_rows(*state->services.graph)->records.size(), 1u);
  // The second time the session is gone.
  EXPECT_EQ(call("DELETE", "/api/chats/c1?mode=preserve-graph").status, 404);

  // c2 with delete-nodes: a and b keep the c1 provenance that preserve-graph left them; c was
  // drawn from c2 alone and goes, and with it both chains (c2's too, and c's conclusion).
  const Json deleted = Json::parse(call("DELETE", "/api/chats/c2?mode=delete-nodes").body_text());
  EXPECT_EQ(deleted["mode"], "delete-nodes");
  // The one coverage row is f3, the only row left after the first deletion.
  EXPECT_EQ(deleted["stats"].dump(), R"({"coverageRows":1,"nodesRemoved":1,"chainsRemoved":2})");
  std::vector<std::string> kept;
  const auto nodes = graph::read_node_lines(*state->services.graph);
  ASSERT_TRUE(nodes);
  for (const auto& n : nodes->records) kept.push_back(n.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));
}

// A record torn by a crash or a disk (its JSON unreadable) still names a session the learner
// can delete, in both modes, with its copies and its traces; it is still not shown.
TEST_F(SessionDeletion, ATornRecordCanStillBeDeletedWithItsCopies) {
  struct Case {
    const char* mode;
    std::size_t nodes_left;
  };
  // From the three nodes, preserve-graph leaves all; delete-nodes removes a, which only c1
  // supports, and leaves b and c.
  const Case cases[] = {{"preserve-graph", 3}, {"delete-nodes", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The map is written afresh for each mode, since the previous round has already dropped the
    // coverage of c1.
    write_map();
    save_chat("c1", 77);
    const std::filesystem::path record = dir / "chats" / "c1.json";
    ASSERT_TRUE(std::filesystem::exists(record));
    const std::string whole = testing::read_file(record);
    // Half of the text cuts the JSON object off before its closing brace, so it cannot be parsed,
    // while the file keeps its name and still marks the session as existing.
    testing::write_file(record, whole.substr(0, whole.size() / 2));
    testing::write_file(dir / "attachments" / "c1" / "att_1" / "a.txt", "x");
    // A 500 and not a 404: the record is found but cannot be read.
    EXPECT_EQ(call("GET", "/api/chats/c1").status, 500);

    const auto deleted = call("DELETE", std::string("/api/chats/c1?mode=") + c.mode);
    ASSERT_EQ(deleted.status, 200) << deleted.body_text();
    const Json answer = Json::parse(deleted.body_text());
    EXPECT_EQ(answer["mode"], c.mode);
    EXPECT_EQ(answer["attachmentsBytes"], 0);  // the total was in the record
    // The search is for c1 anywhere in a file name, so it catches a removal mark left behind as
    // well as the record, because the mark's name ends with the session id.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "chats")) {
      EXPECT_EQ(entry.path().filename().string().find("c1"), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "attachments" / "c1"));
    EXPECT_EQ(graph::read_node_lines(*state->services.graph)->records.size(), c.nodes_left);
    EXPECT_EQ(call("DELETE", std::string("/api/chats/c1?mode=") + c.mode).status, 404);
  }
}

TEST_F(SessionDeletion, OnAFullDiskTheSessionsFilesAreFreedBeforeTheMapIsWritten) {
  write_map();
  save_chat("c1");
  save_job("job_old", "c1", store::JobStatus::done);
  const std::filesystem::path copies = dir / "attachments" / "c1";
  testing::write_file(copies / "att_1" / "a.txt", "x");
  // Full until the session's attachments are gone: the map's files cannot be replaced before.
  store::set_write_check_for_tests([copies](const std::filesystem::path&) {
    // The check ignores which path is being written: every write that consults it fails while the
    // folder exists. The deletion can therefore succeed only if it gets as far as removing the
    // attachments without depending on such a write. The error_code overload keeps exists() from
    // throwing inside the store.
    std::error_code code;
    return std::filesystem::exists(copies, code) ? std::make_error_code(std::errc::no_space_on_device)
                                                 : std::error_code();
  });
  const auto r = call("DELETE", "/api/chats/c1?mode=preserve-graph");
  // The check is shared by the whole process, so it is cleared before the first assertion; an
  // ASSERT that returned early would otherwise leave it in force for later tests.
  store::set_write_check_for_tests({});
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(Json::parse(r.body_text())["stats"].dump(), R"({"coverageRows":2,"nodesRemoved":0,"chainsRemoved":0})");
  EXPECT_FALSE(state->services.chats->session_exists("c1"));
  EXPECT_FALSE(std::filesystem::exists(copies));
  EXPECT_TRUE(state->services.jobs->list_jobs_for_chat("c1")->empty());
  EXPECT_EQ(graph::read_coverage_rows(*state->services.graph)->records.size(), 1u);
}

// The first attempt stops at the map and the second completes the work. In between, the session
// must already look deleted to the other routes, while its removal mark keeps the deletion
// repeatable.
TEST_F(SessionDeletion, AMapStepThatFailsLeavesADeletionThatRepeatingItFinishes) {
  write_map();
  save_chat("c1", 77);
  save_chat("c2");
  save_job("job_old", "c1", store::JobStatus::done);
  const std::filesystem::path map_dir = dir / "graph";
  // The map's files cannot be replaced (an I/O error, a disk that stays full).
  store::set_write_check_for_tests([map_dir](const std::filesystem::path& path) {
    // Only files directly in the graph folder are refused, so the steps that write elsewhere go
    // through and the failure falls on the map step.
    return path.parent_path() == map_dir ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  const auto failed = call("DELETE", "/api/chats/c1?mode=delete-nodes");
  store::set_write_check_for_tests({});
  EXPECT_EQ(failed.status, 500) << failed.body_text();
  // No node was lost in the failed attempt, so the repeated deletion still has all of its map work
  // to do.
  EXPECT_EQ(graph::read_node_lines(*state->services.graph)->records.size(), 3u);
  // Gone for every other route while the deletion is unfinished.
  EXPECT_EQ(call("GET", "/api/chats/c1").status, 404);
  const Json listed = Json::parse(call("GET", "/api/chats").body_text());
  ASSERT_EQ(listed["chats"].size(), 1u);
  EXPECT_EQ(listed["chats"][0]["id"], "c2");

  // Deleting it again finishes it, and answers as a deletion does.
  auto events = state->services.events.subscribe();
  // The record is gone by now, so this request is accepted because of the mark. Once the mark is
  // removed too, a further request gets the 404 at the end.
  const auto finished = call("DELETE", "/api/chats/c1?mode=delete-nodes");
  ASSERT_EQ(finished.status, 200) << finished.body_text();
  const Json answer = Json::parse(finished.body_text());
  EXPECT_EQ(answer["mode"], "delete-nodes");
  // The counts are those of a complete deletion because the failed attempt changed nothing in the
  // map: rows f1 and f2, node a, and chain x that rested on it.
  EXPECT_EQ(answer["stats"].dump(), R"({"coverageRows":2,"nodesRemoved":1,"chainsRemoved":1})");
  EXPECT_EQ(answer["attachmentsBytes"], 0);  // the record that held the total went first
  EXPECT_EQ(event_name(*runtime.block_on(events.receive())), "chats-changed");
  EXPECT_TRUE(state->services.jobs->list_jobs_for_chat("c1")->empty());
  EXPECT_TRUE(state->services.chats->session_removals_left()->empty());
  EXPECT_EQ(call("DELETE", "/api/chats/c1?mode=delete-nodes").status, 404);
}

TEST_F(SessionDeletion, ASecondDeletionWhileOneRunsIsToldSo) {
  save_chat("c1");
  {
    // The chat's lock is held only while the mark is made and is released at the end of the block,
    // before the route is called.
    auto held = state->services.chats->lock("c1");
    ASSERT_TRUE(state->services.chats->begin_session_removal("c1", true).value());
  }
  // The mark and the claim together stand for a deletion in progress. A claim without a mark is
  // answered as turn_in_flight, and a mark without a claim is an unfinished deletion that a new
  // request may take over.
  ASSERT_TRUE(state->services.live_turns.begin_live_turn("c1"));  // the running deletion's hold
  const auto second = call("DELETE", "/api/chats/c1?mode=preserve-graph");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body_text(), R"({"error":"the session is being deleted","code":"deletion_in_flight"})");
  state->services.live_turns.end_live_turn("c1");
  EXPECT_TRUE(state->services.chats->session_removal("c1").value());  // left to the first
}

TEST_F(SessionDeletion, WaitsForTheChatsExtractionToWindDownHoldingTheChat) {
  save_chat("c1");
  auto runs = register_run("c1");
  ASSERT_FALSE(runs.empty());
  auto deletion = start_deletion("c1", DeletionMode::delete_nodes);
  // This waits until the deletion is asleep on the manual clock. By then it has claimed the chat
  // and cancelled the run, so the checks that follow do not race with it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(cancel.is_cancelled());  // told to stop
  // Meanwhile nothing starts for the chat: no turn, no new extraction batch; a message is told
  // that the chat is being deleted.
  EXPECT_FALSE(state->services.live_turns.begin_live_turn("c1"));
  EXPECT_EQ(claim_refusal(state->services.live_turns, "c1").message, "the chat is being deleted");
  EXPECT_FALSE(extraction::register_chat_batch(
      *state->services.extraction, "c1", {extraction::new_run_entry("c1", "T", "s", 1, 1, base::CancelSignal())}));
  // After each advance the deletion must check again, find the run still registered and go back to
  // sleep. Waiting for the sleeper before the next advance keeps two advances from falling into
  // the same pause.
  for (int i = 0; i < 3; ++i) {
    clock.advance(kWindDownPause);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  EXPECT_TRUE(state->services.chats->session_exists("c1"));  // nothing removed while it waits
  // The run ends while the deletion sleeps, so it is noticed only at the next check, which the
  // following advance brings about.
  extraction::finish_extraction_runs(*state->services.extraction, "c1", "aborted");
  clock.advance(kWindDownPause);
  // This blocks until the coroutine returns, after which the state can be read without further
  // waiting.
  auto answer = deletion.get();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(state->services.chats->session_exists("c1"));
  // The hold went with the deletion; the remembered batch request was not kept.
  EXPECT_FALSE(extraction::take_batch_request(*state->services.extraction, "c1"));
  EXPECT_FALSE(state->services.live_turns.is_turn_running("c1"));
  // A new run can be registered for c1 again, so the extraction side has been released as well as
  // the turn claim.
  EXPECT_FALSE(register_run("c1").empty());
  // The same claim now gets the ordinary wording, which shows that the chat is no longer
  // remembered as being deleted.
  ASSERT_TRUE(state->services.live_turns.begin_live_turn("c1"));  // a turn's claim says a turn runs
  EXPECT_EQ(claim_refusal(state->services.live_turns, "c1").message, "a turn is already running for this session");
}

TEST_F(SessionDeletion, AHundredChecksGiveUpAndReleaseTheChat) {
  save_chat("c1");
  ASSERT_FALSE(register_run("c1").empty());
  auto deletion = start_deletion("c1", DeletionMode::preserve_graph);
  // The run is never finished, so each of the kWindDownChecks checks ends in one pause. Waiting
  // for the sleeper first makes every advance count; after the last one the deletion gives up
  // instead of sleeping again, and get() can return.
  for (int i = 0; i < kWindDownChecks; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1)) << i;
    clock.advance(kWindDownPause);
  }
  auto answer = deletion.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, RefusalKind::unavailable);
  EXPECT_EQ(answer.error().code, "extraction_winding_down");
  EXPECT_EQ(answer.error().message, "the session's extraction run is still winding down; retry shortly");
  // Giving up comes before any removal: the session is intact and its claim is released, so the
  // request can simply be repeated later.
  EXPECT_TRUE(state->services.chats->session_exists("c1"));
  EXPECT_FALSE(state->services.live_turns.is_turn_running("c1"));
  // The old run is finished first, so that the registration below tests the deletion's hold and
  // not the run itself.
  extraction::finish_extraction_runs(*state->services.extraction, "c1", "aborted");
  EXPECT_FALSE(register_run("c1").empty());  // the extraction hold went back too
}

}  // namespace
}  // namespace corvanel::app
