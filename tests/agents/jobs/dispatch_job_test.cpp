/*
 * Runs dispatch_job_tool against a registry holding three of the four job tools and checks the
 * answer for the model and what reached the dispatcher. The cases follow a call through its gates
 * in order: the tool must be registered, the arguments are repaired and validated, a dispatcher
 * must be present, and its answer becomes either an announcement or an error. The fixture drives
 * the coroutine to its end on a private io_context, so the recorded calls can be read as soon as
 * run() returns.
 */
#include "agents/jobs/dispatch_job.h"

#include "agents/jobs/job_dispatch_tool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

namespace corvanel::agents::jobs {
namespace {

using corvanel::tools::TextContent;
using corvanel::tools::ToolOutput;

struct Dispatched {
  std::string kind;
  std::string chat_id;
  std::string tool_call_id;
  Json input;
};

class RecordingDispatcher final : public JobDispatcher {
 public:
  explicit RecordingDispatcher(std::expected<std::string, std::string> answer) : answer_(std::move(answer)) {}
  // The interface makes this method const, so the call list and the mutex are mutable. There is no
  // co_await while the lock is held, so it is released on the thread that took it.
  boost::asio::awaitable<std::expected<std::string, std::string>> dispatch(std::string kind, std::string chat_id,
                                                                           std::string tool_call_id,
                                                                           Json input) const override {
    std::lock_guard lock(mutex_);
    calls.push_back({std::move(kind), std::move(chat_id), std::move(tool_call_id), std::move(input)});
    // A member is copied here, not moved, so one dispatcher can give the same answer to several
    // calls.
    co_return answer_;
  }
  mutable std::vector<Dispatched> calls;

 private:
  std::expected<std::string, std::string> answer_;
  mutable std::mutex mutex_;
};

class DispatchJobTool : public ::testing::Test {
 protected:
  // The visual tool is left out on purpose: it is a known job kind that this turn does not hold.
  DispatchJobTool() {
    register_job_tools(tools_, {.research = true, .demo = true, .visual = false, .pdf = true});
  }

  // Chat and call ids are fixed at chat_1 and call_1; a null dispatcher stands for a build without
  // job dispatch.
  ToolOutput run(JobDispatcherPtr dispatcher, std::string name, Json arguments) {
    boost::asio::io_context io;
    auto output = boost::asio::co_spawn(
        io, dispatch_job_tool(tools_, std::move(dispatcher), "chat_1", "call_1", std::move(name), std::move(arguments)),
        boost::asio::use_future);
    // The io_context must run before get(): nothing else drives the coroutine, so waiting on the
    // future first would block forever. An exception thrown in the coroutine is rethrown by get().
    io.run();
    return output.get();
  }

  static std::string text(const ToolOutput& output) {
    EXPECT_EQ(output.content.size(), 1u);
    return std::get<TextContent>(output.content.at(0)).text;
  }

  corvanel::tools::ToolRegistry tools_;
};

TEST_F(DispatchJobTool, AToolTheTurnDoesNotHoldIsUnknown) {
  auto dispatcher = std::make_shared<RecordingDispatcher>("job_1");
  // The brief is valid for a visual job, so only the missing registration can cause the refusal.
  ToolOutput output = run(dispatcher, "visual", Json{{"brief", "a triangle"}});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(text(output), "Unknown tool: visual.");
  EXPECT_TRUE(output.details.is_null());
  EXPECT_TRUE(dispatcher->calls.empty());
}

TEST_F(DispatchJobTool, ArgumentsAreRepairedThenValidatedBeforeTheDispatcherIsAsked) {
  auto dispatcher = std::make_shared<RecordingDispatcher>("job_1");
  // Two problems in one input, an empty path and an absent question, come back in one message
  // joined by a semicolon.
  ToolOutput invalid = run(dispatcher, "pdf", Json{{"path", ""}});
  EXPECT_TRUE(invalid.is_error);
  EXPECT_EQ(text(invalid),
            R"(Invalid tool input for tool pdf: /path: "" is shorter than 1 character; "question" is a required property)");
  EXPECT_TRUE(dispatcher->calls.empty());

  // Invalid input is reported as such even where no dispatcher is wired.
  EXPECT_EQ(text(run(nullptr, "research", Json::object())),
            R"(Invalid tool input for tool research: "question" is a required property)");

  // A whole argument object sent as JSON text is parsed back and dispatched as an object.
  ToolOutput repaired = run(dispatcher, "research", Json(R"({"question": "Why is the sky blue?"})"));
  EXPECT_FALSE(repaired.is_error);
  // The count is one, not two, because the invalid pdf call above never reached this same
  // dispatcher.
  ASSERT_EQ(dispatcher->calls.size(), 1u);
  EXPECT_EQ(dispatcher->calls[0].kind, "research");
  EXPECT_EQ(dispatcher->calls[0].chat_id, "chat_1");
  EXPECT_EQ(dispatcher->calls[0].tool_call_id, "call_1");
  EXPECT_EQ(dispatcher->calls[0].input, (Json{{"question", "Why is the sky blue?"}}));
}

TEST_F(DispatchJobTool, WithoutADispatcherTheToolIsUnavailable) {
  // Both required texts are given, so the call passes validation and stops at the null dispatcher.
  ToolOutput output = run(nullptr, "demo", Json{{"title", "Waves"}, {"brief", "Two sliders"}});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(text(output),
            "The demo tool is unavailable in this build — background job dispatch is not wired. Say so and continue "
            "without it.");
}

TEST_F(DispatchJobTool, ADispatchedJobIsAnnouncedWithItsId) {
  ToolOutput output = run(std::make_shared<RecordingDispatcher>("job_abc"), "research", Json{{"question", "q"}});
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(text(output),
            "Dispatched research job job_abc. It runs in the background — keep teaching; the result arrives later as a "
            "new message. Do not wait, poll, or invent its outcome.");
  // The id is also given as structured details, so a reader need not parse it out of the sentence.
  EXPECT_EQ(output.details, (Json{{"jobId", "job_abc"}}));
}

TEST_F(DispatchJobTool, ADispatcherRefusalReachesTheModel) {
  // std::unexpected selects the error side of the answer; its text is appended unchanged after the
  // kind's own prefix.
  ToolOutput output = run(std::make_shared<RecordingDispatcher>(std::unexpected("I/O error at jobs/x.json: disk full")),
                          "research", Json{{"question", "q"}});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(text(output), "Could not dispatch the research job: I/O error at jobs/x.json: disk full");
  EXPECT_TRUE(output.details.is_null());
}

}  // namespace
}  // namespace corvanel::agents::jobs
