// End-to-end: background jobs over the real server. A turn's research call dispatches a job
// whose note reaches the chat and is marked delivered, first with no model for the research
// role (the job fails at once), then with one (the brief comes back); a figure job renders its
// SVG through the render program and shows the model the PNG; the learner aborts a running job
// and a wake turn delivers the abort's note; a server killed while a job ran re-spawns it on
// the first job list after its restart.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/scripted_provider.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace corvanel::e2e {
namespace {

using namespace std::chrono_literals;

class Jobs : public ServedChat {
 protected:
  void SetUp() override {
    ServedChat::SetUp();
    if (HasFatalFailure()) return;
    // The chat's model only: the research role gets none (no fallback to the strong model).
    auto models = call("PUT", "/api/settings/models",
                       Json{{"strong", {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}}},
                            {"studentFallback", false}});
    ASSERT_EQ(models.status, 200) << models.body;
  }
  Json list_jobs() {
    auto listed = call("GET", "/api/jobs?chatId=" + chat_id);
    EXPECT_EQ(listed.status, 200) << listed.body;
    return listed.status == 200 ? Json::parse(listed.body) : Json::object();
  }
  // Polls the job list until `pred` holds for the chat's one job; that job.
  std::optional<Json> wait_for_job(const std::function<bool(const Json&)>& pred) {
    for (int i = 0; i < 300; ++i) {
      Json listed = list_jobs();
      if (listed.contains("jobs") && listed["jobs"].size() == 1 && pred(listed["jobs"][0])) return listed["jobs"][0];
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // A job record as a job that was still running when its server stopped leaves it.
  void store_running_job(const std::string& id) {
    testing::write_file(data / "jobs" / (id + ".json"),
                        Json{{"id", id},
                             {"kind", "research"},
                             {"chatId", chat_id},
                             {"toolCallId", "call_" + id},
                             {"input", {{"question", "Why is the sky blue?"}}},
                             {"status", "running"},
                             {"activity", "starting"},
                             {"createdAt", "2026-01-01T00:00:00.000Z"},
                             {"updatedAt", "2026-01-01T00:00:00.000Z"}}
                            .dump());
  }
  bool transcript_holds(const std::string& message_id) {
    for (const Json& message : stored_messages())
      if (message.value("id", "") == message_id) return true;
    return false;
  }
};

bool delivered(const Json& job) { return job.contains("delivery") && job["delivery"]["status"] == "delivered"; }

TEST_F(Jobs, ATurnsResearchCallDispatchesAJobWhoseNoteReachesTheChat) {
  Json arguments{{"question", "Why is the sky blue?"}};
  model.push({200, testing::chat_completions_stream(
                       {.tool_calls = {{"call_r1", "research", {arguments.dump()}}}, .stop = "tool_use"})});
  model.push(reply({"The note is in."}));  // for a wake turn, should the note come after the turn
  auto events = send_and_follow(text_input("Find out why the sky is blue."), reply({"I sent a researcher."}));
  ASSERT_FALSE(events.empty());

  auto job = wait_for_job(delivered);
  ASSERT_TRUE(job) << list_jobs().dump();
  EXPECT_EQ((*job)["kind"], "research");
  EXPECT_EQ((*job)["toolCallId"], "call_r1");
  EXPECT_EQ((*job)["input"], arguments);
  EXPECT_EQ((*job)["status"], "error");
  EXPECT_EQ((*job)["errorCode"], "models_not_configured");
  EXPECT_EQ((*job)["delivery"]["kind"], "result");
  EXPECT_TRUE((*job)["result"]["brief"].get<std::string>().starts_with("Research failed: ")) << job->dump();
  EXPECT_TRUE(transcript_holds("steer-" + (*job)["id"].get<std::string>())) << Json(stored_messages()).dump();

  // The model was told at once that the job runs in the background.
  bool told = false;
  for (const Json& message : stored_messages()) {
    if (message.value("role", "") == "toolResult" && message.value("toolName", "") == "research") {
      told = message["content"][0]["text"].get<std::string>().starts_with("Dispatched research job job_");
    }
  }
  EXPECT_TRUE(told) << Json(stored_messages()).dump();
}

TEST_F(Jobs, AResearchJobWithAModelEndsDoneAndItsBriefReachesTheChat) {
  // The researcher role falls back to the chat's model: the job's sub-agent runs on the same
  // scripted endpoint. Every scripted answer is plain text, so whichever request takes which
  // answer, the job's model answers at once without tools and its text is the brief.
  auto models = call("PUT", "/api/settings/models",
                     Json{{"strong", {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}}},
                          {"studentFallback", true}});
  ASSERT_EQ(models.status, 200) << models.body;
  Json arguments{{"question", "Why is the sky blue?"}, {"context", "a lesson on light"}};
  model.push({200, testing::chat_completions_stream(
                       {.tool_calls = {{"call_r2", "research", {arguments.dump()}}}, .stop = "tool_use"})});
  model.push(reply({"Rayleigh scattering."}));
  model.push(reply({"The note is in."}));
  auto events = send_and_follow(text_input("Find out why the sky is blue."), reply({"I sent a researcher."}));
  ASSERT_FALSE(events.empty());

  auto job = wait_for_job(delivered);
  ASSERT_TRUE(job) << server->child().stderr_text();
  EXPECT_EQ((*job)["status"], "done") << job->dump();
  EXPECT_EQ((*job)["activity"], "finished");
  const Json& result = (*job)["result"];
  ASSERT_TRUE(result.is_object()) << job->dump();
  EXPECT_FALSE(result.value("brief", "").empty()) << job->dump();
  EXPECT_TRUE(result["sources"].is_array());
  EXPECT_TRUE(result["citedSources"].is_array());
  EXPECT_EQ((*job)["usage"]["stepCount"], 1);
  EXPECT_TRUE(transcript_holds("steer-" + (*job)["id"].get<std::string>())) << Json(stored_messages()).dump();
}

FakeAnswer tool_step(std::string id, std::string name, Json arguments) {
  return {200, testing::chat_completions_stream({.tool_calls = {{std::move(id), std::move(name), {arguments.dump()}}},
                                                 .stop = "tool_use"})};
}

TEST_F(Jobs, AFigureJobRendersItsSvgThroughTheRenderProgram) {
  // The figure maker runs on the vision model slot, here the same endpoint; its own answers are
  // told apart by its system prompt. The server renders with the native rasteriser.
  auto models = call("PUT", "/api/settings/models",
                     Json{{"strong", {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}}},
                          {"vision", {{"model", {{"provider", "openai-compat"}, {"id", kModel}}}}},
                          {"studentFallback", false}});
  ASSERT_EQ(models.status, 200) << models.body;
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80" viewBox="0 0 120 80">)"
      R"(<rect x="10" y="10" width="100" height="60" fill="#3a6"/><text x="20" y="45">cell</text></svg>)";
  model.push(ModelCaller::figure_maker, tool_step("f1", "write_svg", Json{{"svg", svg}}));
  model.push(ModelCaller::figure_maker, tool_step("f2", "render_svg", Json::object()));
  model.push(ModelCaller::figure_maker, reply({"A labelled cell."}));
  model.push(tool_step("call_v1", "visual", Json{{"brief", "A green cell labelled 'cell'."}}));
  model.push(reply({"The figure is in."}));
  auto events = send_and_follow(text_input("Draw me a cell."), reply({"I asked for a figure."}));
  ASSERT_FALSE(events.empty());

  auto job = wait_for_job(delivered);
  ASSERT_TRUE(job) << list_jobs().dump();
  EXPECT_EQ((*job)["kind"], "visual");
  EXPECT_EQ((*job)["status"], "done") << job->dump();
  EXPECT_EQ((*job)["result"]["svg"], svg) << job->dump();
  // The model was shown the render before it finished: a PNG in the request after render_svg.
  const auto asked = model.completions(ModelCaller::figure_maker);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_NE(asked[2]["messages"].dump().find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
}

TEST_F(Jobs, AnAbortedJobIsStoredAbortedAndAWakeTurnDeliversTheAbortNote) {
  store_running_job("job_abort1");
  model.push(reply({"The learner stopped the research."}));
  auto aborted = call("POST", "/api/activity/abort", Json{{"kind", "job"}, {"id", "job_abort1"}});
  ASSERT_EQ(aborted.status, 200) << aborted.body;
  EXPECT_EQ(aborted.body, R"({"ok":true})");

  auto job = wait_for_job(delivered);
  ASSERT_TRUE(job) << list_jobs().dump();
  EXPECT_EQ((*job)["status"], "error");
  EXPECT_EQ((*job)["errorCode"], "aborted_by_learner");
  EXPECT_EQ((*job)["delivery"]["kind"], "abort");
  EXPECT_FALSE(job->contains("result"));
  EXPECT_TRUE(transcript_holds("steer-job_abort1"));

  auto again = call("POST", "/api/activity/abort", Json{{"kind", "job"}, {"id", "job_abort1"}});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(call("POST", "/api/activity/abort", Json{{"kind", "job"}, {"id", "job_none"}}).status, 404);
}

TEST_F(Jobs, AServerKilledMidJobRespawnsItOnTheFirstJobListAfterItsRestart) {
  store_running_job("job_orphan1");
  server->child().signal(SIGKILL);
  (void)server->child().wait_exit(10s);
  server.emplace(data, "corvanel_serve", std::vector<std::string>{}, server_env);
  ASSERT_TRUE(server->ready()) << server->child().stderr_text();
  std::this_thread::sleep_for(300ms);
  // Nothing re-spawns a job before the job list asks for it.
  EXPECT_EQ(Json::parse(testing::read_file(data / "jobs" / "job_orphan1.json"))["status"], "running");

  model.push(reply({"The research came back."}));
  auto job = wait_for_job([](const Json& job) { return job["status"] != "running" && delivered(job); });
  ASSERT_TRUE(job) << list_jobs().dump();
  EXPECT_EQ((*job)["delivery"]["kind"], "result");
  EXPECT_TRUE((*job)["result"]["brief"].get<std::string>().starts_with("Research failed: ")) << job->dump();
  EXPECT_TRUE(transcript_holds("steer-job_orphan1"));
}

TEST_F(Jobs, TheJobListRefusesABadChatIdAndListsNothingForAnUnknownOne) {
  for (std::string query : {"", "?chatId=", "?chatId=%20%20", "?chatId=a.b", "?chatId=a%2Fb"}) {
    auto listed = call("GET", "/api/jobs" + query);
    EXPECT_EQ(listed.status, 400) << query;
    EXPECT_EQ(listed.body, R"({"error":"chatId is required"})") << query;
  }
  auto unknown = call("GET", "/api/jobs?chatId=%20nobody%20");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"jobs":[],"turnInFlight":false})");
}

}  // namespace
}  // namespace corvanel::e2e
