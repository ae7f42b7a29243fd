#include "app/turns/relay_engine.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "support/scripted_engine.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

namespace corvanel::app::turns {
namespace {

using namespace engine;
using testing::assistant;
using testing::tool_call;
using testing::tool_result;

EngineReply reply_with_calls(std::vector<std::string> ids) {
  EngineReply reply;
  reply.parts.push_back(TextPart{"calling"});
  for (auto& id : ids) reply.parts.push_back(ToolCallPart{std::move(id), "quiz", Json::object()});
  return reply;
}

std::vector<std::string> call_ids(const EngineReply& reply) {
  std::vector<std::string> ids;
  for (const auto& part : reply.parts) {
    if (const auto* call = std::get_if<ToolCallPart>(&part)) ids.push_back(call->id);
  }
  return ids;
}

class RelayEngine : public ::testing::Test {
 protected:
  // Every event of one relayed run.
  std::vector<EngineEvent> run_all(const EnginePtr& relay) {
    auto events = relay->run(EngineRequest{});
    return rt.block_on([](EngineEvents events) -> boost::asio::awaitable<std::vector<EngineEvent>> {
      std::vector<EngineEvent> all;
      while (auto event = co_await events.receive()) all.push_back(std::move(*event));
      co_return all;
    }(std::move(events)));
  }
  // The tool-call ids of the Done (or Failed) reply of one run whose model replies with `ids`.
  std::vector<std::string> relayed_ids(const EnginePtr& relay, std::vector<std::string> ids, bool failed = false) {
    if (failed) {
      wrapped->push({EngineEvent{Failed{reply_with_calls(std::move(ids)), EngineError{"cut off", EngineErrorKind::other}}}});
    } else {
      wrapped->push({EngineEvent{Done{reply_with_calls(std::move(ids)), StopReason::tool_use}}});
    }
    auto events = run_all(relay);
    EXPECT_FALSE(events.empty());
    if (events.empty()) return {};
    if (const auto* done = std::get_if<Done>(&events.back().value)) return call_ids(done->reply);
    return call_ids(std::get<Failed>(events.back().value).reply);
  }
  EnginePtr relay_over(const std::vector<Json>& transcript, std::vector<Json> set_aside = {}) {
    auto aside = testing::session_with(std::move(set_aside)).messages;
    return new_relay_engine(wrapped, testing::session_with(transcript), aside, rt.executor());
  }

  base::Runtime rt{2};
  std::shared_ptr<testing::ScriptedEngine> wrapped = std::make_shared<testing::ScriptedEngine>(
      rt.executor(), EngineDescriptor{"p", "m", "Model M"},
      EngineCapabilities{200000, 8000, {InputKind::text, InputKind::image}, {ThinkingLevel::off, ThinkingLevel::high}},
      ModelPricing{});
};

TEST_F(RelayEngine, RepeatedIdsGetTheFirstFreeNumberedVariant) {
  // One reply repeating an id.
  EXPECT_EQ(relayed_ids(relay_over({}), {"X", "X", "Y"}), (std::vector<std::string>{"X", "X_2", "Y"}));
  // The transcript already holds X and X_2 (calls and results both count).
  auto relay = relay_over({assistant("a1", {tool_call("X", "quiz")}), tool_result("r1", "X", "quiz"),
                           tool_result("r2", "X_2", "quiz"), assistant("a2", {tool_call("Z", "probe")}, "stop")});
  EXPECT_EQ(relayed_ids(relay, {"X", "Z", "W"}), (std::vector<std::string>{"X_3", "Z_2", "W"}));
  // A later step of the same turn: ids the relay gave or kept are taken too.
  EXPECT_EQ(relayed_ids(relay, {"W", "X_3", "V"}), (std::vector<std::string>{"W_2", "X_3_2", "V"}));
}

TEST_F(RelayEngine, IdsOfRepliesSetAsideForARetryStayTaken) {
  auto relay = relay_over({}, {assistant("f1", {tool_call("call_1", "quiz")}, "error", true)});
  EXPECT_EQ(relayed_ids(relay, {"call_1"}), (std::vector<std::string>{"call_1_2"}));
}

TEST_F(RelayEngine, FailedReplyIsForwardedWithItsPartialCallsNumbered) {
  auto relay = relay_over({assistant("a1", {tool_call("X", "quiz")})});
  EXPECT_EQ(relayed_ids(relay, {"X"}, /*failed=*/true), (std::vector<std::string>{"X_2"}));
}

TEST_F(RelayEngine, DeltasPassUnchangedAndTheEngineDescribesItselfAsTheWrappedOne) {
  auto relay = relay_over({});
  wrapped->push({EngineEvent{TextDelta{"a"}}, EngineEvent{ThinkingDelta{"t"}}, EngineEvent{ContextWindow{7}},
                 EngineEvent{TextDelta{"b"}}, EngineEvent{Done{reply_with_calls({}), StopReason::stop}}});
  auto events = run_all(relay);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<Started>(events[0].value));
  EXPECT_EQ(std::get<TextDelta>(events[1].value).text, "a");
  EXPECT_EQ(std::get<ThinkingDelta>(events[2].value).text, "t");
  EXPECT_EQ(std::get<ContextWindow>(events[3].value).tokens, 7u);
  EXPECT_EQ(std::get<TextDelta>(events[4].value).text, "b");
  EXPECT_EQ(std::get<Done>(events[5].value).stop_reason, StopReason::stop);

  EXPECT_EQ(relay->describe().label, "Model M");
  EXPECT_EQ(relay->capabilities().context_window, 200000u);
  EXPECT_EQ(relay->capabilities().thinking_levels, wrapped->capabilities().thinking_levels);
  EXPECT_TRUE(relay->pricing().has_value());
}

TEST_F(RelayEngine, ConsumerThatLeavesEndsTheForwarder) {
  auto [wrapped_tx, wrapped_rx] = base::channel<EngineEvent>(4);
  auto [out_tx, out_rx] = base::channel<EngineEvent>(1);
  auto forwarder = base::spawn_task(
      rt.executor(), relay_forward_events(std::move(wrapped_rx), std::make_shared<ToolCallIdSet>(), std::move(out_tx), std::nullopt),
      "forwarder");
  { auto gone = std::move(out_rx); }
  (void)wrapped_tx.try_send(EngineEvent{TextDelta{"x"}});
  EXPECT_EQ(forwarder.join_blocking_for(std::chrono::seconds(10)), std::optional<bool>(true));
  EXPECT_TRUE(wrapped_tx.is_closed());  // the wrapped run sees it at its next send
}

// The endpoint refused the request for its context size: the turn reads the window, what the
// tutor needs and what to change; the counts the endpoint named stay on the error, apart from
// the failed call's usage (the refused request served nothing), and no context size is told.
TEST_F(RelayEngine, ARefusalForTheContextSizeIsToldInTheLearnersWordsWithTheEndpointsCounts) {
  auto relay = relay_over({});
  const std::string raw = "the endpoint rejected the request: request (7297 tokens) exceeds the available context size";
  struct Case {
    ContextRefusal refusal;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{7168, 7297},
       "This model's context window of 7,168 tokens is too small: the tutor needs about 7,553 tokens for its "
       "instructions and tools, this message and a short reply, so pick another model under Settings → Models or "
       "give the model's server a larger context."},
      // The prompt fits with a short reply (the reply's room was asked too large): its words stand.
      {{8192, 7000}, raw},
      // No window named: the model's stated one (200,000), which the prompt fits.
      {{std::nullopt, 7297}, raw},
      // No count read (a window of 0 or 1 token is none): the endpoint's words.
      {{std::nullopt, std::nullopt}, raw},
  };
  for (const auto& c : cases) {
    EngineReply partial;
    partial.usage.input_tokens = 3;
    partial.usage.cache_read_tokens = 2;
    wrapped->push({EngineEvent{Failed{partial, EngineError{raw, EngineErrorKind::invalid_request, c.refusal}}}});
    auto events = run_all(relay);
    ASSERT_EQ(events.size(), 2u);
    const auto& failed = std::get<Failed>(events[1].value);
    EXPECT_EQ(failed.reply.usage.input_tokens, 3u);
    EXPECT_EQ(failed.reply.usage.cache_read_tokens, 2u);
    EXPECT_EQ(failed.error.message, c.message);
    EXPECT_EQ(failed.error.kind, EngineErrorKind::invalid_request);
    EXPECT_EQ(failed.error.context_refusal, c.refusal);
  }
  // Any other failure passes unchanged.
  EngineReply partial;
  partial.usage.input_tokens = 3;
  wrapped->push({EngineEvent{Failed{partial, EngineError{"cut off", EngineErrorKind::other}}}});
  auto events = run_all(relay);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Failed>(events[1].value).reply.usage.input_tokens, 3u);
  EXPECT_EQ(std::get<Failed>(events[1].value).error.message, "cut off");
}

// A refusal's count the request cannot hold (a token for less than 1.6 of its bytes, up to 2^64)
// is never shown: the words name the request's own estimate in its place; a count a tokenizer
// could give stands.
TEST(WordContextRefusal, NoCountTheRequestCannotHoldReachesTheWords) {
  const RequestShares shares{6'500, 1'000, 300};  // 7,800 estimated
  struct Case {
    std::uint64_t claimed;
    std::string needs;
  };
  const std::vector<Case> cases = {
      {10'000, "10,256"},                             // 1.28 times the estimate: a denser tokenizer's
      {30'000, "8,056"},                              // nearly four times: no tokenizer's
      {std::uint64_t{1} << 63, "8,056"},
      {~std::uint64_t{0}, "8,056"},
  };
  for (const auto& c : cases) {
    Failed failed{{}, EngineError{"raw", EngineErrorKind::invalid_request, ContextRefusal{4'096, c.claimed}}};
    word_context_refusal(failed, 8'192, shares);
    EXPECT_EQ(failed.error.message.rfind("This model's context window of 4,096 tokens is too small: the tutor needs "
                                         "about " + c.needs + " tokens",
                                         0),
              0u)
        << c.claimed << ": " << failed.error.message;
  }
}

}  // namespace
}  // namespace corvanel::app::turns
