// POST /api/activity/abort over the real router.
#include "agents/jobs/job_services.h"
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "store/job_store.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

namespace corvanel::api {
namespace {

using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;

// Sends requests through the router built over a fresh state in a temporary folder, so a test can
// compare the HTTP answer with what the job store, the live turns and the cancel signals hold
// afterwards.
class AbortRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    app = build_router(state);
  }
  // The handler takes the request by reference, which holds here because block_on returns only
  // once the answer is there, while the local request is still alive.
  net::Response abort(const Json& body) {
    auto request = launch_request("POST", "/api/activity/abort", body.dump(), "application/json");
    return runtime.block_on(app(request));
  }
  // Writes the record only. Nothing is registered with the job runner, so a status of running is
  // just what the record says until a test also calls register_running_job.
  void save_job(std::string id, store::JobStatus status) {
    store::JobRecord job;
    job.id = std::move(id);
    job.kind = "research";
    job.chat_id = "c1";
    job.tool_call_id = "call";
    job.status = status;
    ASSERT_TRUE(state->services.jobs->save_job(job));
  }

  // Declared first and therefore destroyed last: the handler and the state are gone before the
  // temporary folder and the runtime are.
  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(AbortRoute, RefusalsCheckTheIdFirst) {
  struct Case {
    Json body;
    int status;
    std::string answer;
  };
  // The first case has both a missing id and an unknown kind and is answered for the id, which
  // fixes the order of the checks. The id is trimmed (" c1 " gets as far as the turn lookup), but
  // the kind is not: " turn" is unknown and comes back with its space.
  const Case cases[] = {
      {Json{{"kind", "bogus"}}, 400, R"({"error":"id is required"})"},
      {Json{{"kind", "turn"}, {"id", "a.b"}}, 400, R"({"error":"id is required"})"},
      {Json{{"kind", "turn"}, {"id", "a:b"}}, 400, R"({"error":"id is required"})"},
      {Json{{"kind", "turn"}, {"id", "   "}}, 400, R"({"error":"id is required"})"},
      {Json{{"kind", "turn"}, {"id", 5}}, 400, R"({"error":"id is required"})"},
      {Json{{"kind", "Turn"}, {"id", "c1"}}, 400, R"({"error":"unknown abort kind Turn"})"},
      {Json{{"kind", " turn"}, {"id", "c1"}}, 400, R"({"error":"unknown abort kind  turn"})"},
      {Json{{"id", "c1"}}, 400, R"({"error":"unknown abort kind "})"},
      {Json{{"kind", "turn"}, {"id", " c1 "}}, 409, R"({"error":"no turn is running","code":"not_running"})"},
      {Json{{"kind", "job"}, {"id", "nojob"}}, 404, R"({"error":"no such job","code":"not_found"})"},
      {Json{{"kind", "extraction"}, {"id", "idle"}}, 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    const auto r = abort(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body_text(), c.answer) << c.body.dump();
  }
}

TEST_F(AbortRoute, TurnAbortCancelsTheRunningTurnOnce) {
  auto turn = *state->services.live_turns.begin_live_turn("c1");
  // The padded id has to reach the turn registered as "c1", so trimming comes before the lookup.
  EXPECT_EQ(abort(Json{{"kind", "turn"}, {"id", " c1 "}}).body_text(), R"({"ok":true})");
  EXPECT_TRUE(turn->cancel.is_cancelled());
  // The test ends the turn itself, so the second abort finds none running and gets 409.
  state->services.live_turns.end_live_turn("c1");
  EXPECT_EQ(abort(Json{{"kind", "turn"}, {"id", "c1"}}).status, 409);
}

TEST_F(AbortRoute, JobAbortIsRecordedOnceAndAnnounced) {
  save_job("job_1", store::JobStatus::running);
  save_job("job_2", store::JobStatus::done);
  // Subscribed before the abort, because the blocking receive below waits for an event published
  // after this point.
  auto events = state->services.events.subscribe();
  EXPECT_EQ(abort(Json{{"kind", "job"}, {"id", "job_1"}}).body_text(), R"({"ok":true})");
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "jobs-changed");
  auto stored = state->services.jobs->load_job("job_1");
  // Two layers are checked before the double dereference: that the load worked, and that it found
  // a record.
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->status, store::JobStatus::running);

  // The first abort changed the stored status, so the same request is now refused like one for
  // job_2, which was saved as done.
  const auto again = abort(Json{{"kind", "job"}, {"id", "job_1"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body_text(), R"({"error":"the job's computation already finished","code":"not_running"})");
  EXPECT_EQ(abort(Json{{"kind", "job"}, {"id", "job_2"}}).status, 409);
}

TEST_F(AbortRoute, AnAbortThatCannotBeRecordedIsAnErrorAndStopsNothing) {
  save_job("job_1", store::JobStatus::running);
  // The signal shows whether the abort reached the running task.
  const base::CancelSignal task = state->services.job_runner->register_running_job("job_1");
  // A folder where the record should be: it cannot be rewritten, for root as well.
  const auto record = dir.path() / "jobs" / "job_1.json";
  // The file has to go first, since a directory cannot be created over it.
  std::filesystem::remove(record);
  std::filesystem::create_directory(record);
  const auto r = abort(Json{{"kind", "job"}, {"id", "job_1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body_text().starts_with(R"({"error":"the abort could not be recorded: )")) << r.body_text();
  // A task may be cancelled only after its abort is on record. Otherwise the job would be stopped
  // while its record still said running.
  EXPECT_FALSE(task.is_cancelled());
}

// Lets no file this process writes grow past a few bytes while it lives: a write beyond the
// limit fails (EFBIG), whoever runs the test, root included.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    // Ignored before the limit drops: the default action of SIGXFSZ ends the process, while an
    // ignored signal lets the write return EFBIG.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit capped = previous_;
    // Only the soft limit changes. The hard limit stays, so the destructor can raise the soft one
    // again without privileges.
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  // Undone in reverse order, so no write meets the cap while the default signal action is back.
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  // A second copy would restore the limit and the handler twice.
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

// The record reads, its rewrite fails: the learner is told so, and the job list still shows
// the job running, not aborted.
TEST_F(AbortRoute, AFailedAbortSaveIsNeverReportedAsAborted) {
  save_job("job_1", store::JobStatus::running);
  const base::CancelSignal task = state->services.job_runner->register_running_job("job_1");
  net::Response r;
  {
    // The cap holds for the whole process, the runtime's threads included, so it covers just this
    // request. The record was saved before it, and its rewrite needs more than 16 bytes.
    FileSizeCap cap(16);
    r = abort(Json{{"kind", "job"}, {"id", "job_1"}});
  }
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body_text().starts_with(R"({"error":"the abort could not be recorded: )")) << r.body_text();
  // The error text must not give away where the data folder lies on disk.
  EXPECT_EQ(r.body_text().find(dir.path().string()), std::string::npos) << r.body_text();
  EXPECT_FALSE(task.is_cancelled());

  net::Headers headers;
  headers.set("Authorization", "Bearer " + kLaunch);
  auto list = net::Request::make("GET", "/api/jobs?chatId=c1", std::move(headers), "");
  const net::Response listed = runtime.block_on(app(list));
  ASSERT_EQ(listed.status, 200) << listed.body_text();
  const Json jobs = Json::parse(listed.body_text())["jobs"];
  ASSERT_EQ(jobs.size(), 1u) << listed.body_text();
  EXPECT_EQ(jobs[0]["status"], "running");
  EXPECT_FALSE(jobs[0].contains("error"));
  // No real job runs behind this entry, so the test removes what it registered.
  state->services.job_runner->unregister_running_job("job_1");
}

}  // namespace
}  // namespace corvanel::api
