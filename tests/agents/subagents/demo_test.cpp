#include "agents/subagents/demo.h"

#include "base/async/runtime.h"
#include "loop_script.h"
#include "support/scripted_engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace corvanel::agents::subagents {
namespace {

namespace asio = boost::asio;
using corvanel::testing::EngineScript;
using corvanel::testing::ScriptedEngine;
using engine::EngineErrorKind;
using jobs::ProbeReport;
using jobs::VerificationError;
using testing::failed_call;
using testing::step;
using testing::tool_call;

using ProbeAnswer = std::expected<ProbeReport, VerificationError>;

// A web-view runner that answers its queued answers in order (clean reports once they run out)
// and records what it was asked to load.
class ScriptedRunner final : public jobs::VerificationRunner {
 public:
  void push(ProbeAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
  }
  asio::awaitable<ProbeAnswer> probe_page(std::string page, std::optional<std::string> expression) const override {
    std::lock_guard lock(mutex_);
    probes_.emplace_back(std::move(page), std::move(expression));
    if (answers_.empty()) co_return ProbeReport{};
    ProbeAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    co_return answer;
  }
  asio::awaitable<std::expected<jobs::RenderedImage, VerificationError>> rasterize_svg(std::string) const override {
    co_return std::unexpected(VerificationError{VerificationError::Kind::unavailable, "not in this test"});
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<ProbeAnswer> answers_;
  mutable std::vector<std::pair<std::string, std::optional<std::string>>> probes_;
};

ProbeReport failed_requests(std::vector<std::string> requests) {
  ProbeReport report;
  report.failed_requests = std::move(requests);
  return report;
}

engine::EngineEvent write_step(std::string html, std::string text = "") {
  return step({tool_call("w", "write_demo", Json{{"html", std::move(html)}})}, std::move(text));
}
engine::EngineEvent run_step(std::string text = "") {
  return step({tool_call("r", "run_demo", Json::object())}, std::move(text));
}

class Demo : public ::testing::Test {
 protected:
  Demo() {
    services_->verification = runner_;
  }

  SubagentJob job() {
    JobReporting report;
    report.activity = [this](std::string line) -> asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      activity_.push_back(std::move(line));
      co_return;
    };
    return SubagentJob{services_, "chat_1", cancel_, std::move(report)};
  }
  jobs::JobOutcome build(Json input = Json{{"title", "Pendulum"}, {"brief", "A pendulum with a length slider."}}) {
    return rt_.block_on(run_demo(job(), engine_, std::move(input)));
  }
  void script(std::vector<engine::EngineEvent> steps) {
    for (auto& event : steps) engine_->push({std::move(event)});
  }
  std::vector<std::string> activity() {
    std::lock_guard lock(mutex_);
    return activity_;
  }

  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<jobs::AgentServices> services_ = std::make_shared<jobs::AgentServices>();
  base::CancelSignal cancel_;
  std::mutex mutex_;
  std::vector<std::string> activity_;
  base::Runtime rt_{2, 1};
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>(rt_.executor());
};

Json demo_failure(std::string title, std::string text) {
  return Json{{"title", std::move(title)}, {"html", ""}, {"tested", true}, {"notes", "FAILED: " + std::move(text)}};
}

TEST_F(Demo, APageTestedCleanIsDeliveredWithoutAnotherVerification) {
  const std::string page = "<!doctype html><p>swing</p>";
  script({write_step(page, "Writing it."), run_step(), corvanel::testing::done_with_text("Shows a pendulum.")});
  const jobs::JobOutcome outcome = build();
  ASSERT_FALSE(outcome.failed) << outcome.result.dump();
  EXPECT_EQ(outcome.result.dump(),
            Json({{"title", "Pendulum"}, {"html", page}, {"tested", true}, {"notes", "Shows a pendulum."}}).dump());
  EXPECT_EQ(runner_->probes().size(), 1u);
  EXPECT_EQ(activity(), (std::vector<std::string>{"running write_demo", "running run_demo"}));

  const auto requests = engine_->requests();
  EXPECT_EQ(std::get<engine::TextPart>(requests[0].messages.at(0).parts.at(0)).text,
            "Title: Pendulum\n\nBrief:\nA pendulum with a length slider.");
  EXPECT_EQ(requests[0].system, std::string(demo_system_prompt()));
  ASSERT_EQ(requests[0].tools.size(), 2u);
  EXPECT_EQ(requests[0].tools[0].name, "write_demo");
  EXPECT_EQ(requests[0].tools[1].name, "run_demo");
  EXPECT_EQ(testing::last_results(requests[1]),
            (std::vector<std::string>{"w write_demo: Demo stored (" + std::to_string(page.size()) +
                                      " bytes). Now test it with run_demo before finishing."}));
  EXPECT_EQ(testing::last_results(requests[2]),
            (std::vector<std::string>{"r run_demo: PASSED: no console errors, no page errors, no failed requests."}));
}

struct DemoEndingCase {
  const char* name;
  std::vector<engine::EngineEvent> steps;
  std::vector<ProbeAnswer> answers;
  std::string failure;  // empty: success
  std::size_t probes;
  bool final_verification;
};

TEST_F(Demo, OnlyTheBuildersOwnChecksDecideTheOutcome) {
  const std::string page = "<p>x</p>";
  const VerificationError broken{VerificationError::Kind::run_failed, "web view crashed"};
  const std::vector<DemoEndingCase> cases = {
      {"rewritten after a clean test",
       {write_step(page), run_step(), write_step(page), corvanel::testing::done_with_text("ok")}, {}, "", 2, true},
      {"last test not clean",
       {write_step(page), run_step(), corvanel::testing::done_with_text("ok")}, {failed_requests({"a.js"})}, "", 2, true},
      {"never written", {corvanel::testing::done_with_text("I could not.")}, {}, "the builder never wrote a demo", 0, false},
      {"final verification finds a failed request",
       {write_step(page), corvanel::testing::done_with_text("ok")},
       {failed_requests({"https://cdn.example/lib.js"})},
       "final verification found problems \xE2\x80\x94 FAILED:\nfailed requests (1):\n  - https://cdn.example/lib.js\n"
       "Fix these and re-test until the run is clean before finishing.",
       1, true},
      {"final verification cannot run",
       {write_step(page), corvanel::testing::done_with_text("ok")}, {std::unexpected(broken)},
       "verification impossible: the verification run failed: web view crashed", 1, true},
      {"model failure", {failed_call("overloaded", EngineErrorKind::overloaded)}, {}, "overloaded", 0, false},
      {"aborted", {failed_call("request was aborted", EngineErrorKind::cancelled)}, {}, "aborted", 0, false},
  };
  for (const DemoEndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<ScriptedRunner>();
    services_->verification = runner_;
    {
      std::lock_guard lock(mutex_);
      activity_.clear();
    }
    for (const auto& answer : c.answers) runner_->push(answer);
    script(c.steps);
    const jobs::JobOutcome outcome = build();
    EXPECT_EQ(outcome.failed, !c.failure.empty());
    if (!c.failure.empty()) {
      EXPECT_EQ(outcome.result, demo_failure("Pendulum", c.failure));
    }
    EXPECT_EQ(runner_->probes().size(), c.probes);
    const auto lines = activity();
    EXPECT_EQ(!lines.empty() && lines.back() == "final verification", c.final_verification);
  }
}

TEST_F(Demo, AMissingTitleOrBriefFailsBeforeAnyModelCall) {
  EXPECT_EQ(build(Json{{"title", "T"}, {"brief", ""}}).result, demo_failure("T", "the dispatch carried no title/brief"));
  EXPECT_EQ(build(Json{{"brief", "B"}}).result, demo_failure("demo", "the dispatch carried no title/brief"));
  EXPECT_TRUE(engine_->requests().empty());
}

TEST_F(Demo, TheStepLimitAfterACleanTestDeliversWithTheLastWords) {
  std::vector<engine::EngineEvent> steps = {write_step("<p>x</p>", "Writing."), run_step("Tested.")};
  for (int i = 2; i < 24; ++i) steps.push_back(run_step(" "));
  script(std::move(steps));
  const jobs::JobOutcome outcome = build();
  ASSERT_FALSE(outcome.failed) << outcome.result.dump();
  EXPECT_EQ(outcome.result["notes"], "Tested.");
  EXPECT_EQ(engine_->requests().size(), 24u);
  EXPECT_EQ(runner_->probes().size(), 23u);
}

TEST_F(Demo, WithoutAWebViewRunnerNoDemoCanSucceed) {
  services_->verification = jobs::no_verification_runner();
  script({write_step("<p>x</p>"), run_step(), corvanel::testing::done_with_text("ok")});
  const jobs::JobOutcome outcome = build();
  EXPECT_TRUE(outcome.failed);
  const std::string notes = outcome.result["notes"].get<std::string>();
  EXPECT_TRUE(notes.starts_with("FAILED: verification impossible: the verification runner is unavailable: ")) << notes;
  const auto run_result = testing::last_results(engine_->requests().at(2));
  ASSERT_EQ(run_result.size(), 1u);
  EXPECT_TRUE(run_result[0].starts_with("r run_demo error: run_demo: ")) << run_result[0];
  EXPECT_TRUE(run_result[0].ends_with(". The demo cannot be verified in this build.")) << run_result[0];
}

TEST(DemoTools, WriteAndRunAnswerWhatTheModelMustDoNext) {
  base::Runtime rt(1);
  auto state = std::make_shared<DemoState>();
  auto runner = std::make_shared<ScriptedRunner>();
  auto write = new_write_demo_tool(state);
  auto run = new_run_demo_tool(state, runner);
  auto text = [](const corvanel::tools::ToolReply& reply) { return std::get<corvanel::tools::TextBody>(reply.body).text; };

  EXPECT_EQ(write->input_schema().dump(),
            R"({"type":"object","properties":{"html":{"type":"string","description":"The complete single-file HTML document."}},"required":["html"]})");
  EXPECT_EQ(run->input_schema().dump(),
            R"({"type":"object","properties":{"probe":{"type":"string","description":"Optional JS expression to evaluate in the page."}},"required":[]})");

  auto early = rt.block_on(run->call(Json::object(), {}));
  EXPECT_TRUE(early.is_error);
  EXPECT_EQ(text(early), "run_demo: no demo is stored yet \xE2\x80\x94 write_demo first.");

  auto blank = rt.block_on(write->call(Json{{"html", " \n\t "}}, {}));
  EXPECT_TRUE(blank.is_error);
  EXPECT_EQ(text(blank), "write_demo: the html document is empty \xE2\x80\x94 nothing stored.");
  EXPECT_FALSE(state->value.html);

  auto one = rt.block_on(write->call(Json{{"html", "x"}}, {}));
  EXPECT_FALSE(one.is_error);
  EXPECT_EQ(text(one), "Demo stored (1 bytes). Now test it with run_demo before finishing.");

  ProbeReport probed;
  probed.probe_value = "3";
  runner->push(probed);
  runner->push(std::unexpected(VerificationError{VerificationError::Kind::run_failed, "timed out"}));
  runner->push(std::unexpected(VerificationError{VerificationError::Kind::unavailable, "no web view"}));
  auto clean = rt.block_on(run->call(Json{{"probe", "1+2"}}, {}));
  EXPECT_EQ(text(clean), "PASSED: no console errors, no page errors, no failed requests.\nProbe value: 3");
  EXPECT_EQ(runner->probes().at(0), (std::pair<std::string, std::optional<std::string>>{"x", "1+2"}));
  EXPECT_TRUE(state->value.last_run_clean);
  EXPECT_EQ(state->value.last_tested_html, "x");

  auto failed = rt.block_on(run->call(Json{{"probe", 5}}, {}));
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(text(failed), "run_demo: the verification run failed (timed out); retrying may help.");
  EXPECT_EQ(runner->probes().at(1).second, std::nullopt);
  auto missing = rt.block_on(run->call(Json::object(), {}));
  EXPECT_EQ(text(missing), "run_demo: no web view. The demo cannot be verified in this build.");
  EXPECT_TRUE(state->value.last_run_clean);  // a run that did not happen changes nothing

  rt.block_on(write->call(Json{{"html", "x"}}, {}));
  EXPECT_FALSE(state->value.last_run_clean);  // writing resets it, even the same page
}

TEST(DemoPrompt, IsTheBuildersFixedText) {
  EXPECT_EQ(demo_system_prompt().size(), 1149u);
  EXPECT_TRUE(demo_system_prompt().starts_with("# Demo builder\n"));
}

TEST(DemoReport, ListsAtMostTenEntriesOfEachKind) {
  ProbeReport report;
  for (int i = 1; i <= 12; ++i) report.console_errors.push_back("e" + std::to_string(i));
  report.probe_value = "hidden when failed";
  std::string expected = "FAILED:\nconsole errors (12):";
  for (int i = 1; i <= 10; ++i) expected += "\n  - e" + std::to_string(i);
  expected += "\n  \xE2\x80\xA6 and 2 more\nFix these and re-test until the run is clean before finishing.";
  EXPECT_EQ(demo_verification_report(report), expected);

  ProbeReport mixed;
  mixed.page_errors = {"TypeError: x is undefined"};
  mixed.failed_requests = {"a.png", "b.css"};
  EXPECT_EQ(demo_verification_report(mixed),
            "FAILED:\npage errors (1):\n  - TypeError: x is undefined\nfailed requests (2):\n  - a.png\n  - b.css\n"
            "Fix these and re-test until the run is clean before finishing.");
  EXPECT_EQ(demo_verification_report(ProbeReport{}), "PASSED: no console errors, no page errors, no failed requests.");
}

}  // namespace
}  // namespace corvanel::agents::subagents
