#include "support/scripted_engine.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"

#include <gtest/gtest.h>

namespace corvanel::testing {
namespace {

using namespace engine;

std::vector<EngineEvent> drain(base::Runtime& rt, EngineEvents events) {
  auto gather = [](EngineEvents events) -> boost::asio::awaitable<std::vector<EngineEvent>> {
    std::vector<EngineEvent> out;
    while (auto e = co_await events.receive()) out.push_back(std::move(*e));
    co_return out;
  };
  return rt.block_on(gather(std::move(events)));
}

TEST(ScriptedEngine, PlaysScriptsInOrderAndRecordsRequests) {
  base::Runtime rt(2);
  ScriptedEngine engine(rt.executor());
  EngineReply reply;
  reply.parts = {TextPart{"hi"}};
  engine.push({EngineEvent{TextDelta{"hi"}}, EngineEvent{Done{reply, StopReason::stop}}});
  EngineRequest request;
  request.system = "be brief";
  auto events = drain(rt, engine.run(request));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Started>(events[0].value));
  EXPECT_TRUE(std::holds_alternative<Done>(events[2].value));
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0].system, "be brief");

  events = drain(rt, engine.run(EngineRequest{}));  // nothing scripted
  EXPECT_EQ(std::get<Failed>(events.back().value).error.message, "no scripted reply left");
}

TEST(ScriptedEngine, HoldsTheStreamUntilCancelled) {
  base::Runtime rt(2);
  ScriptedEngine engine(rt.executor());
  engine.push(EngineScript{{EngineEvent{TextDelta{"partial"}}}, true});
  EngineRequest request;
  base::CancelSignal cancel = request.cancel;
  auto events = engine.run(std::move(request));
  auto read = [](EngineEvents events, base::CancelSignal cancel) -> boost::asio::awaitable<std::vector<EngineEvent>> {
    std::vector<EngineEvent> out;
    while (auto e = co_await events.receive()) {
      if (std::holds_alternative<TextDelta>(e->value)) cancel.cancel();
      out.push_back(std::move(*e));
    }
    co_return out;
  };
  auto got = rt.block_on(read(std::move(events), cancel));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<Failed>(got.back().value).error, aborted_request_error());
}

}  // namespace
}  // namespace corvanel::testing
