#include "engine/single_reply.h"

#include "base/async/runtime.h"
#include "support/scripted_engine.h"

#include <gtest/gtest.h>

#include <future>

namespace corvanel::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineScript;
using testing::ScriptedEngine;

// A call held open by the endpoint ends at its time limit, and the engine's request is
// cancelled with it, so that its connection closes.
TEST(BoundedReply, AHeldCallEndsAtItsTimeLimitAndCancelsTheRequest) {
  base::Runtime rt(2);
  base::ManualClock clock;
  ScriptedEngine engine(rt.executor());
  engine.push(EngineScript{{}, /*wait_for_cancel=*/true});
  auto request = single_text_request(engine, "system", "text", "c1");
  base::CancelSignal request_signal = request.cancel;
  auto ended = std::async(std::launch::async, [&] {
    return rt.block_on(run_to_reply(engine, std::move(request), ReplyBounds{120s, base::CancelSignal(), &clock}));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(119s);
  EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  auto reply = ended.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the call timed out after 120 s");
  EXPECT_TRUE(request_signal.is_cancelled());
}

TEST(BoundedReply, NoCallStartsAfterTheStopAndAnAnswerInTimeIsKept) {
  base::Runtime rt(2);
  ScriptedEngine engine(rt.executor());
  base::CancelSignal stop;
  stop.cancel();  // the core stopped already: no call starts
  auto stopped = rt.block_on(run_to_reply(engine, single_text_request(engine, "s", "t", "c1"), ReplyBounds{120s, stop}));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the call was stopped");
  EXPECT_TRUE(engine.requests().empty());

  engine.push({testing::done_with_text("An answer")});
  auto answered =
      rt.block_on(run_to_reply(engine, single_text_request(engine, "s", "t", "c1"), ReplyBounds{120s, base::CancelSignal()}));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(reply_text(*answered), "An answer");
}

}  // namespace
}  // namespace corvanel::engine
