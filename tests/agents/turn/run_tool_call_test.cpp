/*
 * Exercises run_tool_call from looking a tool up by name to the ToolOutput the caller gets. Each
 * test registers scripted tools in the fixture's registry, starts the call on a real runtime and
 * reads the result through a future. Time-outs and the grace period run on a manual clock: the
 * test thread first waits until the expected number of sleepers is registered and only then
 * advances it, or a sleeper could start counting from the time already advanced.
 */
#include "agents/turn/run_tool_call.h"

#include "base/async/runtime.h"
#include "fake_tool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace corvanel::agents::turn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvanel::tools::TextContent;
using corvanel::tools::ToolOutput;
using corvanel::tools::ToolRegistry;
using testing::FakeTool;

// Joins the text parts in order and skips other kinds of content, so a comparison on its result
// says nothing about non-text parts.
std::string text_of(const ToolOutput& output) {
  std::string text;
  for (const auto& part : output.content) {
    if (auto* t = std::get_if<TextContent>(&part)) text += t->text;
  }
  return text;
}

class RunToolCall : public ::testing::Test {
 protected:
  // The test and the registry share the tool, so the returned pointer can still script it after
  // registration and read its calls later.
  std::shared_ptr<FakeTool> add(std::string name, Json schema = testing::object_schema()) {
    auto tool = std::make_shared<FakeTool>(std::move(name), corvanel::tools::ToolKind::ordinary, std::move(schema));
    corvanel::tools::register_tool(registry_, tool);
    return tool;
  }

  // Starts the call on the runtime; the future holds its output.
  std::future<ToolOutput> start(std::string name, Json arguments, base::CancelSignal cancel = {}) {
    // use_future also carries exceptions: one that escaped run_tool_call would be rethrown by
    // get() and fail the test.
    return asio::co_spawn(rt_.next_strand(),
                          run_tool_call(registry_, std::move(name), std::move(arguments), std::move(cancel), clock_),
                          asio::use_future);
  }
  // Blocks the test thread until the call ends, so it suits only calls that finish without the
  // clock moving. A test that has to advance the clock uses start() instead.
  ToolOutput run(std::string name, Json arguments, base::CancelSignal cancel = {}) {
    return start(std::move(name), std::move(arguments), std::move(cancel)).get();
  }

  base::ManualClock clock_;
  ToolRegistry registry_;
  // Last, so destroyed first: an abandoned call still sleeping on the clock ends with the
  // runtime, while the clock is still there.
  base::Runtime rt_{2, 1};
};

TEST_F(RunToolCall, AnUnknownNameAnswersAnErrorNamingIt) {
  add("quiz");
  // One letter away from the registered name, so this also shows that a near match is not
  // accepted.
  ToolOutput output = run("quizz", Json::object());
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(text_of(output), "Unknown tool: quizz. It is not in this turn's registry.");
  EXPECT_TRUE(output.details.is_null());
}

TEST_F(RunToolCall, TheToolsReplyBecomesTheOutputWithItsFlagAndDetails) {
  add("ok_tool")->answer(testing::replies(corvanel::tools::text_reply("fine", Json{{"n", 1}})));
  add("err_tool")->answer(testing::replies(corvanel::tools::error_reply("refused")));
  ToolOutput ok = run("ok_tool", Json::object());
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(text_of(ok), "fine");
  EXPECT_EQ(ok.details, (Json{{"n", 1}}));
  ToolOutput refused = run("err_tool", Json::object());
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(text_of(refused), "refused");
}

TEST_F(RunToolCall, ArgumentsAreRepairedThenCheckedBeforeTheToolRuns) {
  const Json schema = testing::object_schema(Json{{"topic", {{"type", "string"}}}}, Json::array({"topic"}));
  auto tool = add("lookup", schema);
  // Sent as the text of an object: repaired, passes, and the tool gets the object.
  ToolOutput repaired = run("lookup", Json("{\"topic\": \"cells\"}"));
  EXPECT_FALSE(repaired.is_error) << text_of(repaired);
  // An assertion that stops the test, since the next line indexes the first recorded call.
  ASSERT_EQ(tool->calls().size(), 1u);
  EXPECT_EQ(tool->calls()[0], (Json{{"topic", "cells"}}));

  // Repair does not turn the number 5 into a string, so the check fails, and the message gives the
  // path of the offending value.
  ToolOutput invalid = run("lookup", Json{{"topic", 5}});
  EXPECT_TRUE(invalid.is_error);
  EXPECT_EQ(text_of(invalid), "Invalid tool input for tool lookup: /topic: 5 is not of type \"string\"");
  // Here the fault lies with the object as a whole, so the message has no path in front.
  ToolOutput missing = run("lookup", Json::object());
  EXPECT_EQ(text_of(missing), "Invalid tool input for tool lookup: \"topic\" is a required property");
  EXPECT_EQ(tool->calls().size(), 1u) << "a call with invalid arguments never reaches the tool";
}

// A schema the validator cannot read (an assertion it does not check) must not let the call
// through unchecked: the call answers the schema's fault and the tool never runs.
TEST_F(RunToolCall, AToolWhoseSchemaCannotBeReadIsNeverCalled) {
  auto tool = add("strict", testing::object_schema(Json{{"path", Json{{"type", "string"}, {"pattern", "^att_"}}}}));
  ToolOutput output = run("strict", Json{{"path", "../../etc/passwd"}});
  EXPECT_TRUE(output.is_error);
  // This path points into the schema, unlike the /topic above, which points into the arguments.
  EXPECT_EQ(text_of(output), "tool schema failed to compile: /properties/path/pattern: the keyword is not supported");
  EXPECT_TRUE(tool->calls().empty());
}

// Waits on a signal nobody cancels: the call never finishes by itself.
testing::Behaviour hangs() {
  return [](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    // Local to the coroutine and separate from the signal passed in, so cancelling the call would
    // not wake it either.
    base::CancelSignal never;
    co_await never.wait();
    co_return corvanel::tools::text_reply("too late");
  };
}

TEST_F(RunToolCall, ACallThatOutlivesItsTimeOutIsAbandonedWithTheTimeOutText) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::string text;
  };
  // The text gives whole seconds, with the fraction cut off: 2500 ms reads as 2 s.
  const Case cases[] = {
      {30s, "Tool slow timed out after 30 s; the call was abandoned and its result discarded."},
      {2500ms, "Tool slow timed out after 2 s; the call was abandoned and its result discarded."},
  };
  for (const Case& c : cases) {
    // An empty registry for each round, so that "slow" is registered afresh with that round's
    // time-out.
    ToolRegistry fresh;
    registry_ = fresh;
    add("slow")->answer(hangs()).with_timeout(c.timeout);
    auto output = start("slow", Json::object());
    // The one sleeper is the time-out, as hangs() does not use the clock.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    // In the first round this brings the clock to 29,999 ms, where the call must still be pending.
    // The last 1 ms below reaches exactly 30,000 and ends it, so the time-out fires on its limit,
    // not after it.
    clock_.advance(c.timeout - 1ms);
    // These 50 ms are real time, given to a wrongly early answer to show up.
    EXPECT_EQ(output.wait_for(50ms), std::future_status::timeout) << "not before its time-out";
    clock_.advance(1ms);
    ToolOutput result = output.get();
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), c.text);
  }
}

TEST_F(RunToolCall, ACallStuckOnTheBlockingPoolIsStillAbandonedAtItsTimeOut) {
  auto release = std::make_shared<std::promise<void>>();
  // Shared, because std::function needs a copyable callable and a plain future cannot be copied.
  auto released = release->get_future().share();
  add("blocking")
      ->answer([released](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
        // The job captures its own copy, since it goes on running after the call that started it
        // was abandoned.
        auto work = [released] { released.wait(); };
        co_await base::run_blocking(std::move(work));
        co_return corvanel::tools::text_reply("done at last");
      })
      .with_timeout(1s);
  auto output = start("blocking", Json::object());
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(1s);
  // Answered while the blocking job still runs.
  EXPECT_EQ(text_of(output.get()), "Tool blocking timed out after 1 s; the call was abandoned and its result discarded.");
  // Only now may the job end: released earlier, it could finish first, and the answer would no
  // longer show that a blocked pool thread does not delay the time-out.
  release->set_value();
}

TEST_F(RunToolCall, ATimedOutCallTellsItsWorkOnThePoolToStop) {
  // The work stops only when it sees its signal (or, should it never, when the test ends).
  auto stopped = std::make_shared<std::promise<bool>>();
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  add("counting")
      ->answer([stopped, give_up](Json, base::CancelSignal cancel) -> asio::awaitable<corvanel::tools::ToolReply> {
        auto work = [stopped, give_up, cancel] {
          while (!cancel.is_cancelled() && !give_up->load()) std::this_thread::sleep_for(1ms);
          // Tells which condition ended the loop: true for the signal, false when only give_up
          // did.
          stopped->set_value(cancel.is_cancelled());
        };
        co_await base::run_blocking(std::move(work));
        co_return corvanel::tools::text_reply("counted");
      })
      .with_timeout(1s);
  auto output = start("counting", Json::object());
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(1s);
  EXPECT_EQ(text_of(output.get()), "Tool counting timed out after 1 s; the call was abandoned and its result discarded.");
  // The job may have reported already; the value then waits in the promise until it is read.
  auto seen = stopped->get_future();
  // A generous bound, only so that a fault fails the test instead of hanging it.
  const bool in_time = seen.wait_for(30s) == std::future_status::ready;
  // Set before the checks, so that a job that missed its signal still ends, and seen.get() returns
  // false instead of blocking.
  give_up->store(true);
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(seen.get()) << "the work ended without its signal";
}

// After the caller's cancellation the tool still needs `after` of clock time.
testing::Behaviour finishes_after_cancel(std::chrono::milliseconds after, const base::Clock& clock) {
  // The clock is captured by reference and must outlive the call; the fixture's member order sees
  // to that.
  return [after, &clock](Json, base::CancelSignal cancel) -> asio::awaitable<corvanel::tools::ToolReply> {
    co_await cancel.wait();
    // Starts only after the cancellation, so this sleeper is not counted while the call is still
    // undisturbed.
    co_await clock.sleep_for(after);
    co_return corvanel::tools::text_reply("finished anyway");
  };
}

TEST_F(RunToolCall, ACancelledCallKeepsItsOwnResultWithinTheGracePeriod) {
  add("quick")->answer(finishes_after_cancel(100ms, clock_));
  base::CancelSignal cancel;
  auto output = start("quick", Json::object(), cancel);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // the time-out
  cancel.cancel();
  ASSERT_TRUE(clock_.wait_for_sleepers(3));  // and the grace period and the tool's own wait
  // 100 ms is within the 250 ms grace period, so the tool's own reply is kept and is not an error.
  clock_.advance(100ms);
  ToolOutput result = output.get();
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(text_of(result), "finished anyway");
}

TEST_F(RunToolCall, ACancelledCallThatNeedsLongerAnswersOperationAborted) {
  add("lingering")->answer(finishes_after_cancel(1s, clock_));
  base::CancelSignal cancel;
  auto output = start("lingering", Json::object(), cancel);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  cancel.cancel();
  ASSERT_TRUE(clock_.wait_for_sleepers(3));
  clock_.advance(249ms);
  EXPECT_EQ(output.wait_for(50ms), std::future_status::timeout) << "the grace period is 250 ms";
  // Now 250 ms have passed since the cancellation: the grace period ends while the tool, which
  // needs 1 s, still lacks 750 ms.
  clock_.advance(1ms);
  ToolOutput result = output.get();
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(text_of(result), "operation aborted");
}

TEST_F(RunToolCall, AnAlreadyCancelledSignalStillLetsAQuickToolFinish) {
  add("quick")->answer(finishes_after_cancel(100ms, clock_));
  base::CancelSignal cancel;
  cancel.cancel();
  auto output = start("quick", Json::object(), cancel);
  // All three sleepers appear without a further step by the test: the signal was cancelled before
  // the start, so the time-out, the grace period and the tool's wait begin together.
  ASSERT_TRUE(clock_.wait_for_sleepers(3));
  clock_.advance(100ms);
  EXPECT_EQ(text_of(output.get()), "finished anyway");
}

TEST_F(RunToolCall, TheToolSeesAChildOfTheCallersSignal) {
  base::CancelSignal seen;
  std::promise<void> called;
  add("watcher")->answer([&](Json, base::CancelSignal cancel) -> asio::awaitable<corvanel::tools::ToolReply> {
    // Written before the promise is set, and the test reads it only after waiting for that
    // promise, so the two threads do not race on it.
    seen = cancel;
    called.set_value();
    co_await cancel.wait();
    co_return corvanel::tools::text_reply("stopped");
  });
  base::CancelSignal caller;
  auto output = start("watcher", Json::object(), caller);
  called.get_future().wait();
  // The signals compare as different, yet cancelling the caller's one below reaches the tool's at
  // once, with no wait in between.
  EXPECT_FALSE(seen == caller);
  EXPECT_FALSE(seen.is_cancelled());
  caller.cancel();
  EXPECT_TRUE(seen.is_cancelled());
  EXPECT_EQ(text_of(output.get()), "stopped");
}

TEST_F(RunToolCall, AToolThatThrowsOnlyFailsItsCall) {
  add("broken")->answer([](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    throw std::runtime_error("index out of range");
    // Never reached, but the co_return makes the lambda a coroutine, so the exception comes out
    // when the call is awaited and not when the behaviour is invoked.
    co_return corvanel::tools::text_reply("unreachable");
  });
  ToolOutput output = run("broken", Json::object());
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(text_of(output), "Tool broken failed: index out of range");
}

}  // namespace
}  // namespace corvanel::agents::turn
