// GET /api/jobs over the real router.
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "base/json_write.h"
#include "store/job_store.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::api {
namespace {

using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;

// Each test gets its own temporary folder, application state and router. Requests go through the
// router's handler, so target decoding, the chat id check and the store run together.
class JobsRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    app = build_router(state);
  }
  net::Response list(const std::string& query) {
    // The query is appended as written, so callers supply the leading "?" and do their own
    // percent-encoding.
    auto request = launch_request("GET", "/api/jobs" + query);
    return runtime.block_on(app(request));
  }
  store::JobRecord save_job(std::string id, std::string chat, std::optional<std::string> updated,
                            store::JobStatus status = store::JobStatus::done) {
    store::JobRecord job;
    job.id = std::move(id);
    job.kind = "research";
    job.chat_id = std::move(chat);
    job.tool_call_id = "call";
    job.status = status;
    job.updated_at = std::move(updated);
    // EXPECT_TRUE rather than ASSERT_TRUE, because GoogleTest's ASSERT macros return without a
    // value and this method returns the record. Callers edit that copy and save it again under the
    // same id.
    EXPECT_TRUE(state->services.jobs->save_job(job));
    return job;
  }
  std::vector<std::string> listed_ids(const net::Response& r) {
    std::vector<std::string> ids;
    const Json answer = Json::parse(r.body_text());
    for (const auto& job : answer["jobs"]) ids.push_back(job["id"]);
    return ids;
  }

  // Members are destroyed in reverse order: the handler and the state go first, then the folder
  // they work in, and the runtime last.
  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

// job_c (03) comes first, then job_a and job_d, which tie at 02, then job_b, which has no update
// time. job_e has the newest time but belongs to c2, so it is left out. The spaces encoded around
// c1 are trimmed before the match.
TEST_F(JobsRoute, ListsTheSessionsJobsNewestFirst) {
  save_job("job_a", "c1", "2026-01-01T00:00:02.000Z");
  save_job("job_b", "c1", std::nullopt);
  save_job("job_c", "c1", "2026-01-01T00:00:03.000Z");
  save_job("job_d", "c1", "2026-01-01T00:00:02.000Z");
  save_job("job_e", "c2", "2026-01-01T00:00:09.000Z");
  const auto r = list("?chatId=%20c1%20");
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(listed_ids(r), (std::vector<std::string>{"job_c", "job_a", "job_d", "job_b"})) << r.body_text();
  EXPECT_FALSE(Json::parse(r.body_text())["turnInFlight"]);
  ASSERT_TRUE(state->services.live_turns.begin_live_turn("c1"));
  EXPECT_TRUE(Json::parse(list("?chatId=c1").body_text())["turnInFlight"]);
}

// A jobs folder that cannot be read is a failed read, for the session's job list and the
// activity list alike.
TEST_F(JobsRoute, AJobsFolderThatCannotBeReadSaysSo) {
  // A missing folder would be a different case, so a plain file takes its place: opening it as a
  // directory gives the "Not a directory" error expected below.
  std::filesystem::remove_all(dir.path() / "jobs");
  std::ofstream(dir.path() / "jobs") << "a file where the folder goes";
  for (std::string target : {"/api/jobs?chatId=c1", "/api/activity"}) {
    auto request = launch_request("GET", target);
    const auto r = runtime.block_on(app(request));
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body_text(), R"({"error":"the jobs could not be listed: I/O error: Not a directory"})") << target;
  }
}

// An absent, empty, blank or malformed id gets the same 400 and the same text, so "a.b" is also
// answered with "chatId is required".
TEST_F(JobsRoute, RefusesAChatIdThatIsNotASafeFileId) {
  for (std::string query : {"", "?chatId=", "?chatId=%20", "?chatId=a.b", "?chatId=a%20b"}) {
    const auto r = list(query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body_text(), R"({"error":"chatId is required"})") << query;
  }
}

// Recovery runs from the first job list and then at most every 30 seconds: a pending delivery
// of a deleted chat is settled (marked delivered) by the first list only.
TEST_F(JobsRoute, TheFirstListRecoversAndTheNextOnesWithinThirtySecondsDoNot) {
  auto first = save_job("job_1", "gone", "2026-01-01T00:00:00.000Z");
  // A default Delivery starts out pending, as the last check of this test shows. No session named
  // "gone" is ever saved, which makes its chat count as deleted.
  first.delivery = store::Delivery{};
  ASSERT_TRUE(state->services.jobs->save_job(first));
  ASSERT_EQ(list("?chatId=gone").status, 200);
  EXPECT_EQ((*state->services.jobs->load_job("job_1"))->delivery->status, store::DeliveryStatus::delivered);

  auto second = save_job("job_2", "gone", "2026-01-01T00:00:00.000Z");
  second.delivery = store::Delivery{};
  ASSERT_TRUE(state->services.jobs->save_job(second));
  ASSERT_EQ(list("?chatId=gone").status, 200);
  // Still pending: the second list came within 30 seconds of the first and did not run recovery
  // again.
  EXPECT_EQ((*state->services.jobs->load_job("job_2"))->delivery->status, store::DeliveryStatus::pending);
}

}  // namespace
}  // namespace corvanel::api
