#include "agents/turn/step_loop.h"
#include "agents/turn/step_messages.h"

#include "engine/output_budget.h"
#include "store/session/image_refusal.h"
#include "store/session/record_json.h"
#include "store/session/transcript_measures.h"
#include "support/log_capture.h"
#include "support/session_records.h"
#include "support/transcripts.h"
#include "tools/fs/file_tools.h"
#include "turn_driver.h"

#include <gtest/gtest.h>

namespace corvanel::agents::turn {
namespace {

namespace asio = boost::asio;
namespace session_ns = store::session;
using namespace std::chrono_literals;
using engine::EngineErrorKind;
using engine::StopReason;
using testing::call;
using testing::delta;
using testing::done;
using testing::failed;
using testing::text;
using testing::TurnDriver;
using testing::TurnRun;
using corvanel::tools::ToolKind;

// "user", "assistant", "toolResult", "custom" for each message, in order.
std::vector<std::string> roles(const session_ns::SessionRecord& session) {
  std::vector<std::string> out;
  for (const auto& message : session.messages) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, session_ns::RawJson>) out.push_back("raw");
          else out.emplace_back(M::json_tag);
        },
        message);
  }
  return out;
}

const session_ns::AssistantMessage& assistant_at(const session_ns::SessionRecord& s, std::size_t i) {
  return std::get<session_ns::AssistantMessage>(s.messages.at(i));
}
const session_ns::ToolResultMessage& result_at(const session_ns::SessionRecord& s, std::size_t i) {
  return std::get<session_ns::ToolResultMessage>(s.messages.at(i));
}
std::string block_text(const std::vector<session_ns::Block>& blocks) {
  std::string out;
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<session_ns::TextBlock>(&block)) out += t->text;
  }
  return out;
}

template <class E>
std::vector<E> events_of(const TurnRun& run) {
  std::vector<E> out;
  for (const TurnEvent& event : run.events) {
    if (const auto* e = std::get_if<E>(&event.value)) out.push_back(*e);
  }
  return out;
}

// The text of every user-role engine message part and tool result of a request, to see what
// the model was sent.
std::string request_text(const engine::EngineRequest& request) {
  std::string out;
  for (const auto& message : request.messages) {
    for (const auto& part : message.parts) {
      if (const auto* t = std::get_if<engine::TextPart>(&part)) out += "[" + t->text + "]";
      if (const auto* r = std::get_if<engine::ToolResultPart>(&part)) {
        out += "<" + r->tool_call_id + ":";
        for (const auto& item : r->content) {
          if (const auto* rt = std::get_if<engine::ToolResultText>(&item)) out += rt->text;
        }
        out += ">";
      }
    }
  }
  return out;
}

TEST(StepLoop, ATextOnlyTurnStoresTheReplyRelaysTheDeltasAndCompletes) {
  TurnDriver t;
  t.session.messages.emplace_back(session_ns::UserMessage{"msg_u1", "What is ATP?", "2026-01-01T00:00:00.000Z", {}});
  t.engine->push({delta("Energy "), engine::EngineEvent{engine::ContextWindow{1234}}, delta("currency."),
                  done({text("Energy currency.")}, StopReason::stop), delta("never read")});
  TurnRun run = t.drive();

  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  EXPECT_FALSE(run.outcome.failure_text);
  ASSERT_EQ(roles(t.session), (std::vector<std::string>{"user", "assistant"}));
  const auto& reply = assistant_at(t.session, 1);
  EXPECT_EQ(block_text(reply.content), "Energy currency.");
  EXPECT_EQ(reply.stop_reason, "stop");
  EXPECT_EQ(reply.provider, "scripted");
  EXPECT_EQ(reply.model, "scripted-model");
  EXPECT_EQ(reply.context_window, 1234u);
  EXPECT_FALSE(reply.error_message);
  EXPECT_EQ(run.outcome.appended_ids, std::vector<std::string>{reply.id});

  // Start, the deltas (nothing after the final event), the context size, the message, the end.
  ASSERT_EQ(run.events.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<TurnStartEvent>(run.events[0].value));
  auto deltas = events_of<TextDeltaEvent>(run);
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].text + deltas[1].text, "Energy currency.");
  EXPECT_EQ(events_of<ContextSizeEvent>(run).at(0).tokens, 1234u);
  EXPECT_EQ(events_of<MessageAppendedEvent>(run).size(), 1u);
  const auto finished = std::get<TurnFinishedEvent>(run.events.back().value);
  EXPECT_EQ(finished.end, TurnEnd::completed);
  EXPECT_FALSE(finished.reason);

  // The request: the model of the engine, the whole transcript, the agent's prompt and tools.
  auto requests = t.engine->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].model, "scripted-model");
  EXPECT_EQ(requests[0].system, "You teach.");
  EXPECT_EQ(requests[0].chat_id, "chat_1");
  EXPECT_EQ(request_text(requests[0]), "[What is ATP?]");

  // One save, at settlement, with the usage of the turn.
  ASSERT_EQ(t.saves.size(), 1u);
  ASSERT_EQ(t.saves[0].turns.size(), 1u);
  EXPECT_EQ(t.saves[0].turns[0].message_id, reply.id);
  EXPECT_EQ(t.saves[0].turns[0].model, "scripted:scripted-model");
  ASSERT_EQ(t.saves[0].turns[0].steps.size(), 1u);
  EXPECT_EQ(t.saves[0].turns[0].steps[0].input_tokens, 100u);
  EXPECT_TRUE(t.saves[0].updated_at);
  EXPECT_EQ(run.outcome.turn_usage->id, t.saves[0].turns[0].id);
  EXPECT_TRUE(run.outcome.turn_usage->id.starts_with("turn_"));
}

TEST(StepLoop, AToolRoundTripRunsTheCallFeedsItsResultToTheNextStepAndSavesEachStep) {
  TurnDriver t;
  auto lookup = t.add_tool("lookup", ToolKind::ordinary,
                           testing::object_schema(Json{{"topic", {{"type", "string"}}}}, Json::array({"topic"})));
  lookup->answer(testing::replies(corvanel::tools::text_reply("ATP stores energy", Json{{"source", "book"}})));
  t.engine->push({done({text("Let me check."), call("c1", "lookup", Json{{"topic", "ATP"}})}, StopReason::tool_use)});
  t.engine->push({done({text("It stores energy.")}, StopReason::stop)});
  TurnRun run = t.drive();

  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  ASSERT_EQ(roles(t.session), (std::vector<std::string>{"assistant", "toolResult", "assistant"}));
  EXPECT_EQ(assistant_at(t.session, 0).stop_reason, "toolUse");
  const auto& result = result_at(t.session, 1);
  EXPECT_EQ(result.tool_call_id, "c1");
  EXPECT_EQ(result.tool_name, "lookup");
  EXPECT_EQ(block_text(result.content), "ATP stores energy");
  EXPECT_EQ(result.details, (Json{{"source", "book"}}));
  EXPECT_FALSE(result.is_error);
  ASSERT_EQ(lookup->calls().size(), 1u);
  EXPECT_EQ(lookup->calls()[0], (Json{{"topic", "ATP"}}));

  auto requests = t.engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(request_text(requests[1]).find("<c1:ATP stores energy>"), std::string::npos) << request_text(requests[1]);
  ASSERT_EQ(requests[0].tools.size(), 1u);
  EXPECT_EQ(requests[0].tools[0].name, "lookup");
  EXPECT_FALSE(requests[0].cancel == requests[1].cancel) << "each request gets its own child signal";

  // The first step reached the disk before the second request; the settlement saved last.
  ASSERT_EQ(t.saves.size(), 2u);
  EXPECT_EQ(roles(t.saves[0]), (std::vector<std::string>{"assistant", "toolResult"}));
  EXPECT_TRUE(t.saves[0].turns.empty()) << "the turn's usage is recorded at settlement";
  EXPECT_EQ(roles(t.saves[1]), roles(t.session));
  EXPECT_EQ(run.outcome.turn_usage->steps.size(), 2u);
  EXPECT_EQ(run.outcome.turn_usage->message_id, assistant_at(t.session, 0).id);
  EXPECT_EQ(run.outcome.appended_ids.size(), 3u);
}

TEST(StepLoop, AFailedStepSaveIsLoggedAndTheTurnGoesOn) {
  TurnDriver t;
  t.add_tool("lookup");
  t.save_errors = {"disk full"};
  t.engine->push({done({call("c1", "lookup")}, StopReason::tool_use)});
  t.engine->push({done({call("c2", "lookup")}, StopReason::tool_use)});
  t.engine->push({done({text("Done.")}, StopReason::stop)});
  corvanel::testing::LogCapture log;
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  ASSERT_EQ(t.saves.size(), 3u);
  EXPECT_EQ(roles(t.saves[1]), (std::vector<std::string>{"assistant", "toolResult", "assistant", "toolResult"}));
  EXPECT_NE(log.text().find("saving a finished step failed chat=chat_1 step=1 error=\"disk full\""), std::string::npos);
}

TEST(StepLoop, AQuestionEndsTheTurnAfterTheRestOfItsBatchWithItsResultLeftForTheLearner) {
  TurnDriver t;
  auto quiz = t.add_tool("quiz", ToolKind::learner_interactive);
  auto lookup = t.add_tool("lookup");
  t.engine->push({done({call("q1", "quiz"), call("c2", "lookup")}, StopReason::tool_use)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::question);
  EXPECT_EQ(quiz->calls().size(), 1u);
  EXPECT_EQ(lookup->calls().size(), 1u) << "the calls after a question still run";
  ASSERT_EQ(roles(t.session), (std::vector<std::string>{"assistant", "toolResult"}));
  EXPECT_EQ(result_at(t.session, 1).tool_call_id, "c2");
  EXPECT_EQ(t.engine->requests().size(), 1u);
  EXPECT_EQ(std::get<TurnFinishedEvent>(run.events.back().value).end, TurnEnd::question);
}

TEST(StepLoop, AProblemStoresItsStatementAndStillEndsWithAQuestion) {
  TurnDriver t;
  t.add_tool("problem", ToolKind::learner_interactive)
      ->answer(testing::replies(corvanel::tools::text_reply("Solve 2x = 4.")));
  t.engine->push({done({call("p1", "problem")}, StopReason::tool_use)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::question);
  ASSERT_EQ(roles(t.session), (std::vector<std::string>{"assistant", "toolResult"}));
  EXPECT_EQ(block_text(result_at(t.session, 1).content), "Solve 2x = 4.");
}

// A model that sends a call's arguments as one JSON text: the question runs with the object, and
// the stored call holds that object too, because the interface and grading read the question
// from the stored call and cannot read a string.
TEST(StepLoop, AQuestionSentAsJsonTextIsStoredWithTheArgumentsItRanWith) {
  TurnDriver t;
  auto quiz = t.add_tool("quiz", ToolKind::learner_interactive,
                         testing::object_schema(Json{{"question", {{"type", "string"}}},
                                                     {"options", {{"type", "array"}}}},
                                                Json::array({"question", "options"})));
  const Json sent = Json{{"question", "Which way does water move?"}, {"options", Json::array({"in", "out"})}};
  t.engine->push({done({call("q1", "quiz", Json(sent.dump()))}, StopReason::tool_use)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::question);
  ASSERT_EQ(quiz->calls().size(), 1u);
  EXPECT_EQ(quiz->calls()[0], sent);
  const auto& blocks = assistant_at(t.session, 0).content;
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(std::get<session_ns::ToolCallBlock>(blocks[0]).arguments, sent);
}

TEST(StepLoop, ARefusedQuestionIsStoredAsAnErrorAndTheTurnGoesOn) {
  TurnDriver t;
  t.add_tool("quiz", ToolKind::learner_interactive)
      ->answer(testing::replies(corvanel::tools::error_reply("Give at least two options.")));
  t.engine->push({done({call("q1", "quiz")}, StopReason::tool_use)});
  t.engine->push({done({text("Let me rephrase.")}, StopReason::stop)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  ASSERT_EQ(roles(t.session), (std::vector<std::string>{"assistant", "toolResult", "assistant"}));
  EXPECT_TRUE(result_at(t.session, 1).is_error);
  EXPECT_EQ(t.engine->requests().size(), 2u);
}

TEST(StepLoop, FailedCallsBecomeErrorResultsForTheModelAndTheTurnGoesOn) {
  TurnDriver t;
  t.add_tool("lookup", ToolKind::ordinary,
             testing::object_schema(Json{{"topic", {{"type", "string"}}}}, Json::array({"topic"})));
  t.engine->push({done({call("c1", "lokup"), call("c2", "lookup", Json{{"topic", 3}})}, StopReason::tool_use)});
  t.engine->push({done({text("Sorry.")}, StopReason::stop)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  ASSERT_EQ(roles(t.session), (std::vector<std::string>{"assistant", "toolResult", "toolResult", "assistant"}));
  EXPECT_TRUE(result_at(t.session, 1).is_error);
  EXPECT_EQ(block_text(result_at(t.session, 1).content), "Unknown tool: lokup. It is not in this turn's registry.");
  EXPECT_TRUE(result_at(t.session, 2).is_error);
  EXPECT_EQ(block_text(result_at(t.session, 2).content),
            "Invalid tool input for tool lookup: /topic: 3 is not of type \"string\"");
}

TEST(StepLoop, AToolThatTimesOutAnswersTheTimeOutTextAndTheTurnGoesOn) {
  TurnDriver t;
  t.add_tool("slow")
      ->answer([](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
        base::CancelSignal never;
        co_await never.wait();
        co_return corvanel::tools::text_reply("late");
      })
      .with_timeout(5s);
  t.engine->push({done({call("c1", "slow")}, StopReason::tool_use)});
  t.engine->push({done({text("It took too long.")}, StopReason::stop)});
  auto running = t.start();
  ASSERT_TRUE(t.clock.wait_for_sleepers(1));
  t.clock.advance(5s);
  TurnRun run = t.finish(std::move(running));
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  EXPECT_EQ(block_text(result_at(t.session, 1).content),
            "Tool slow timed out after 5 s; the call was abandoned and its result discarded.");
}

TEST(StepLoop, StopReasonsOtherThanToolUseAndToolUseWithoutCallsComplete) {
  for (StopReason stop : {StopReason::length, StopReason::tool_use, StopReason::stop}) {
    TurnDriver t;
    t.engine->push({done({text("Partial answer")}, stop)});
    TurnRun run = t.drive();
    EXPECT_EQ(run.outcome.end, TurnEnd::completed);
    EXPECT_EQ(assistant_at(t.session, 0).stop_reason, engine::stop_reason_name(stop));
    EXPECT_EQ(t.engine->requests().size(), 1u);
  }
}

TEST(StepLoop, AFailedStepStoresThePartialReplyAndEndsWithTheErrorsReason) {
  struct Case {
    EngineErrorKind kind;
    TurnFinishReason reason;
    const char* stop_reason;
  };
  const Case cases[] = {
      {EngineErrorKind::cancelled, TurnFinishReason::aborted, "aborted"},
      {EngineErrorKind::auth, TurnFinishReason::auth_failed, "error"},
      {EngineErrorKind::rate_limit, TurnFinishReason::rate_limited, "error"},
      {EngineErrorKind::overloaded, TurnFinishReason::overloaded, "error"},
      {EngineErrorKind::invalid_request, TurnFinishReason::invalid_request, "error"},
      {EngineErrorKind::other, TurnFinishReason::error, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(engine::to_string(c.kind));
    TurnDriver t;
    t.engine->push({delta("Half an"), failed({text("Half an")}, c.kind, "the provider said no")});
    TurnRun run = t.drive();
    EXPECT_EQ(run.outcome.end, TurnEnd::failed);
    EXPECT_EQ(run.outcome.failure_text, "the provider said no");
    EXPECT_EQ(run.outcome.failure_reason, c.reason);
    ASSERT_EQ(roles(t.session), std::vector<std::string>{"assistant"});
    const auto& reply = assistant_at(t.session, 0);
    EXPECT_EQ(reply.stop_reason, c.stop_reason);
    EXPECT_EQ(reply.error_message, "the provider said no");
    EXPECT_EQ(block_text(reply.content), "Half an");
    ASSERT_TRUE(run.outcome.turn_usage);
    EXPECT_EQ(run.outcome.turn_usage->steps.at(0).input_tokens, 7u);
    const auto finished = std::get<TurnFinishedEvent>(run.events.back().value);
    EXPECT_EQ(finished.end, TurnEnd::failed);
    EXPECT_EQ(finished.reason, c.reason);
  }
}

// A refusal for the context size: the failed reply keeps what the endpoint named in a record of
// its own, with the model's window as stated and the endpoint's address, and its usage (and
// the turn's) counts only what was served, which is nothing.
TEST(StepLoop, AContextRefusalIsKeptApartFromTheUsageOfTheFailedReply) {
  TurnDriver t;
  t.engine = std::make_shared<corvanel::testing::ScriptedEngine>(
      t.runtime.executor(), engine::EngineDescriptor{"openai-compat", "tiny", "Tiny", "http://127.0.0.1:9/v1"},
      engine::EngineCapabilities{16'384, 4'096, {engine::InputKind::text}, {}});
  engine::EngineError error{"the window is too small", EngineErrorKind::invalid_request,
                            engine::ContextRefusal{8'192, 9'001}};
  t.engine->push({engine::EngineEvent{engine::Failed{engine::EngineReply{}, std::move(error)}}});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::failed);
  ASSERT_EQ(roles(t.session), std::vector<std::string>{"assistant"});
  Json stored = session_ns::stored_message_to_json_value(t.session.messages[0]);
  // The refused request as it was estimated: its instructions and tools at least.
  EXPECT_GT(stored["contextRefusal"].value("estimatedTokens", std::uint64_t{0}), 0u);
  stored["contextRefusal"].erase("estimatedTokens");
  EXPECT_EQ(stored["contextRefusal"].dump(),
            R"({"window":8192,"promptTokens":9001,"statedWindow":16384,"endpoint":"http://127.0.0.1:9/v1"})");
  EXPECT_FALSE(stored.contains("contextWindow"));
  EXPECT_EQ(stored["usage"]["inputTokens"], 0);
  ASSERT_TRUE(run.outcome.turn_usage);
  EXPECT_EQ(run.outcome.turn_usage->steps.at(0).input_tokens, 0u);
  // Any other failure records none.
  TurnDriver other;
  other.engine->push({failed({text("Half")}, EngineErrorKind::other, "cut off")});
  (void)other.drive();
  EXPECT_FALSE(assistant_at(other.session, 0).context_refusal);
}

// A refusal for the context size, before anything of the step reached the learner, is
// answered once per turn: when the turn made room, the step goes once more and the refused
// reply stays before the served one; a second refusal, a refusal after streamed text or a
// turn that made no room ends the turn failed.
TEST(StepLoop, AContextRefusalIsAnsweredOnceByTheTurnsRefit) {
  auto refusal = [](std::optional<std::uint64_t> window, std::vector<engine::EngineEvent> before = {}) {
    engine::EngineError error{"the window is too small", EngineErrorKind::invalid_request,
                              engine::ContextRefusal{window, 9'001}};
    before.push_back(engine::EngineEvent{engine::Failed{engine::EngineReply{}, std::move(error)}});
    return before;
  };
  struct Case {
    std::string name;
    std::vector<std::vector<engine::EngineEvent>> steps;
    bool refits;
    TurnEnd end;
    std::size_t refit_calls;
    std::size_t requests;
  };
  const std::vector<Case> cases{
      {"served once more", {refusal(8'192), {done({text("Served.")}, StopReason::stop)}}, true, TurnEnd::completed, 1,
       2},
      {"refused again", {refusal(8'192), refusal(8'192), {done({text("never")}, StopReason::stop)}}, true,
       TurnEnd::failed, 1, 2},
      {"no room made", {refusal(8'192), {done({text("never")}, StopReason::stop)}}, false, TurnEnd::failed, 1, 1},
      // Planned in the window planning uses (the stated one) instead.
      {"no window named", {refusal(std::nullopt), {done({text("Served.")}, StopReason::stop)}}, true,
       TurnEnd::completed, 1, 2},
      {"text streamed", {refusal(8'192, {delta("Half")}), {done({text("never")}, StopReason::stop)}}, true,
       TurnEnd::failed, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnDriver t;
    for (const auto& step : c.steps) t.engine->push(step);
    std::size_t calls = 0;
    std::size_t seen_messages = 0;
    t.refit = [&calls, &seen_messages, refits = c.refits](session_ns::SessionRecord& session) -> asio::awaitable<RefitAnswer> {
      ++calls;
      seen_messages = session.messages.size();
      RefitAnswer answer;
      answer.again = refits;
      co_return answer;
    };
    TurnRun run = t.drive();
    EXPECT_EQ(run.outcome.end, c.end);
    EXPECT_EQ(calls, c.refit_calls);
    EXPECT_EQ(t.engine->requests().size(), c.requests);
    if (calls > 0) {
      EXPECT_EQ(seen_messages, 1u);  // the refused reply is in the record the refit sees
      EXPECT_TRUE(assistant_at(t.session, 0).context_refusal);
    }
    if (c.end == TurnEnd::completed) {
      EXPECT_FALSE(run.outcome.failure_text);
      ASSERT_EQ(roles(t.session), (std::vector<std::string>{"assistant", "assistant"}));
      EXPECT_EQ(block_text(assistant_at(t.session, 1).content), "Served.");
    } else {
      EXPECT_TRUE(assistant_at(t.session, t.session.messages.size() - 1).context_refusal);
    }
  }
}

// A step whose estimate passes the window the chat is planned in is never sent: the turn fails
// in the words of a window too small, and the failed reply names no window and no count (the
// endpoint said nothing). The refit may still make room; here it makes none.
TEST(StepLoop, AStepWhoseEstimatePassesTheWindowIsNotSent) {
  TurnDriver t;
  t.engine = std::make_shared<corvanel::testing::ScriptedEngine>(
      t.runtime.executor(), engine::EngineDescriptor{"openai-compat", "tiny", "Tiny", "http://127.0.0.1:9/v1"},
      engine::EngineCapabilities{8'192, 4'096, {engine::InputKind::text}, {}});
  t.engine->push({done({text("never")}, StopReason::stop)});
  t.session.messages.emplace_back(
      session_ns::UserMessage{"msg_u1", "paste " + std::string(200'000, 'x'), "2026-01-01T00:00:00.000Z", {}});
  std::size_t refits = 0;
  t.refit = [&refits](session_ns::SessionRecord&) -> asio::awaitable<RefitAnswer> {
    ++refits;
    RefitAnswer answer;
    co_return answer;
  };
  TurnRun run = t.drive();
  EXPECT_TRUE(t.engine->requests().empty());
  EXPECT_EQ(refits, 1u);
  EXPECT_EQ(run.outcome.end, TurnEnd::failed);
  EXPECT_EQ(run.outcome.failure_reason, TurnFinishReason::invalid_request);
  ASSERT_TRUE(run.outcome.failure_text);
  EXPECT_TRUE(run.outcome.failure_text->starts_with("This model's context window of 8,192 tokens is too small"))
      << *run.outcome.failure_text;
  const auto& reply = assistant_at(t.session, 1);
  ASSERT_TRUE(reply.context_refusal);
  EXPECT_FALSE(reply.context_refusal->window);
  EXPECT_FALSE(reply.context_refusal->prompt_tokens);
  EXPECT_EQ(reply.error_message, run.outcome.failure_text);
}

// A step is estimated as the wire carries it: a photograph the read tool returned (a 1 MB JPEG,
// 1.4 MB of base64) costs a page, so the step goes on a 131,072-token window. A step that
// passes the window with the turn's own tool result is not sent, and its words promise no
// summary: a summary folds only the history before the learner's message, and that alone
// would not make room.
TEST(StepLoop, AStepIsEstimatedAsTheWireCarriesItAndOnlyTheHistoryIsPromisedASummary) {
  const std::string earlier =
      R"({"role":"user","id":"u0","content":"What is entropy?"},)"
      R"({"role":"assistant","id":"a0","content":[{"type":"text","text":")" + std::string(8'000, 'e') +
      R"("}],"stopReason":"stop"},)";
  auto turn_with = [&earlier](const std::string& result_content) {
    return "[" + earlier +
           R"({"role":"user","id":"u1","content":"Here are my notes."},)"
           R"({"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"call_1","name":"read","arguments":{"path":"notes.jpg"}}],"stopReason":"toolUse"},)"
           R"({"role":"toolResult","id":"t1","toolCallId":"call_1","toolName":"read","content":)" +
           result_content + R"(,"isError":false}])";
  };
  struct Case {
    const char* name;
    std::string content;
    bool sent;
  };
  const std::vector<Case> cases{
      {"photograph", R"([{"type":"image","mediaType":"image/jpeg","dataBase64":")" + std::string(1'400'000, 'A') + R"("}])",
       true},
      {"long text", R"([{"type":"text","text":")" + std::string(600'000, 'x') + R"("}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnDriver t;
    t.engine = std::make_shared<corvanel::testing::ScriptedEngine>(
        t.runtime.executor(), engine::EngineDescriptor{"openai-compat", "eyes", "Eyes", "http://127.0.0.1:9/v1"},
        engine::EngineCapabilities{131'072, 4'096, {engine::InputKind::text, engine::InputKind::image}, {}});
    t.engine->push({done({text("Your notes look right.")}, StopReason::stop)});
    t.session.messages = corvanel::testing::session_from_messages(turn_with(c.content)).messages;
    TurnRun run = t.drive();
    EXPECT_EQ(t.engine->requests().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(run.outcome.end, c.sent ? TurnEnd::completed : TurnEnd::failed);
    if (c.sent) continue;
    ASSERT_TRUE(run.outcome.failure_text);
    const std::string& told = *run.outcome.failure_text;
    EXPECT_TRUE(told.starts_with("This model's context window of 131,072 tokens is too small")) << told;
    EXPECT_NE(told.find("the chat's history (about 2,0"), std::string::npos) << told;
    EXPECT_EQ(told.find("is being summarised"), std::string::npos) << told;
    EXPECT_NE(told.find("send a shorter message"), std::string::npos) << told;
  }
}

// A refusal whose prompt fits the window it named (Anthropic's "170000 + 64000 > 200000": only
// the reply's room passed) is answered by the step sent again with its reply fitted there in
// the refusal's own count, on a window far from tight, and whatever older served counts said.
TEST(StepLoop, AStepRefusedForItsReplysRoomGoesAgainFittedByTheRefusalsCount) {
  auto question = [](int n, std::size_t bytes) {
    return R"({"role":"user","id":"q)" + std::to_string(n) + R"(","content":")" + std::string(bytes, 'q') + R"("})";
  };
  auto reply = [](int n, std::uint64_t counted) {
    return R"({"role":"assistant","id":"r)" + std::to_string(n) +
           R"(","content":[{"type":"text","text":"Yes."}],"stopReason":"stop","usage":{"inputTokens":)" +
           std::to_string(counted) + "}}";
  };
  // Earlier replies the endpoint counted at some 0.8 of the estimate, and none.
  std::string counted = "[";
  for (int i = 1; i <= 3; ++i) counted += question(i, 40'000) + "," + reply(i, 8'000 * static_cast<std::uint64_t>(i)) + ",";
  struct Case {
    const char* name;
    std::string messages;
  };
  const std::vector<Case> cases{
      {"nothing counted before", "[" + question(9, 640'000) + "]"},
      {"lower counts before", counted + question(9, 520'000) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnDriver t;
    t.engine = std::make_shared<corvanel::testing::ScriptedEngine>(
        t.runtime.executor(), engine::EngineDescriptor{"anthropic", "roomy", "Roomy", ""},
        engine::EngineCapabilities{200'000, 64'000, {engine::InputKind::text}, {}});
    t.session.messages = corvanel::testing::session_from_messages(c.messages).messages;
    engine::EngineError error{"input length and `max_tokens` exceed context limit: 170000 + 64000 > 200000",
                              EngineErrorKind::invalid_request, engine::ContextRefusal{200'000, 170'000}};
    t.engine->push({engine::EngineEvent{engine::Failed{engine::EngineReply{}, std::move(error)}}});
    t.engine->push({done({text("Served.")}, StopReason::stop)});
    // As the turn's refit answers it: the refused reply gives way to its record, out of view.
    t.refit = [](session_ns::SessionRecord& session) -> asio::awaitable<RefitAnswer> {
      auto marker = session_ns::answered_refusal_marker(std::get<session_ns::AssistantMessage>(session.messages.back()));
      session.messages.back() = std::move(marker);
      RefitAnswer answer;
      answer.again = true;
      co_return answer;
    };
    TurnRun run = t.drive();
    EXPECT_EQ(run.outcome.end, TurnEnd::completed);
    const auto requests = t.engine->requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_TRUE(requests[1].counted_prompt_tokens);
    EXPECT_GE(*requests[1].counted_prompt_tokens, 170'000u);
    // The reply the resent request asks for fits beside what the refusal counted.
    EXPECT_LE(170'000 + engine::fit_output_tokens(64'000, 200'000, *requests[1].counted_prompt_tokens), 200'000u);
  }
}

// When the summary that was to make room for a refused step fails, the step's words say so and
// why, instead of promising a summary that is not coming.
TEST(StepLoop, ARefitWhoseSummaryFailedSaysSoInsteadOfPromisingOne) {
  const std::string promised =
      "This model's context window of 8,192 tokens is too small: the tutor needs about 9,000 tokens for its "
      "instructions and tools (about 7,000), the chat's history (about 1,800), this message and a short reply. The "
      "chat's history is being summarised to make room (a long one over several messages): send the message again.";
  TurnDriver t;
  engine::EngineError error{promised, EngineErrorKind::invalid_request, engine::ContextRefusal{8'192, 8'744}};
  t.engine->push({engine::EngineEvent{engine::Failed{engine::EngineReply{}, std::move(error)}}});
  t.refit = [](session_ns::SessionRecord&) -> asio::awaitable<RefitAnswer> {
    RefitAnswer answer;
    answer.summary_failure = "compaction summary failed: the endpoint is unavailable or overloaded: down";
    co_return answer;
  };
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::failed);
  ASSERT_TRUE(run.outcome.failure_text);
  const std::string& told = *run.outcome.failure_text;
  EXPECT_EQ(told.find("is being summarised"), std::string::npos) << told;
  EXPECT_NE(told.find("The summary of the chat's history that was to make room failed (compaction summary failed: the "
                      "endpoint is unavailable or overloaded: down)"),
            std::string::npos)
      << told;
  EXPECT_TRUE(told.starts_with("This model's context window of 8,192 tokens is too small")) << told;
  EXPECT_EQ(assistant_at(t.session, 0).error_message, told);
}

// A refit that kept a summary of the chat's history while the step was not answered (its
// summary reached part of the history, or the step sent again was refused once more, as on a
// first message at a new endpoint): the words ask for the message again, not for another model.
TEST(StepLoop, ARefitThatKeptASummaryAsksForTheMessageAgain) {
  const std::string too_small =
      "This model's context window of 8,192 tokens is too small: the tutor needs about 9,000 tokens for its "
      "instructions and tools (about 8,700), this message and a short reply, so pick another model under Settings → "
      "Models or give the model's server a larger context.";
  for (const bool sent_again : {false, true}) {
    SCOPED_TRACE(sent_again ? "sent again and refused" : "a summary of part of the history");
    TurnDriver t;
    auto refused = [&] {
      engine::EngineError error{too_small, EngineErrorKind::invalid_request, engine::ContextRefusal{8'192, 8'744}};
      return engine::EngineEvent{engine::Failed{engine::EngineReply{}, std::move(error)}};
    };
    t.engine->push({refused()});
    if (sent_again) t.engine->push({refused()});
    t.refit = [sent_again](session_ns::SessionRecord& session) -> asio::awaitable<RefitAnswer> {
      if (sent_again) {
        session.messages.back() =
            session_ns::answered_refusal_marker(std::get<session_ns::AssistantMessage>(session.messages.back()));
      }
      RefitAnswer answer;
      answer.again = sent_again;
      answer.summarised = true;
      co_return answer;
    };
    TurnRun run = t.drive();
    EXPECT_EQ(run.outcome.end, TurnEnd::failed);
    ASSERT_TRUE(run.outcome.failure_text);
    const std::string& told = *run.outcome.failure_text;
    EXPECT_TRUE(told.starts_with("This model's context window of 8,192 tokens is too small")) << told;
    EXPECT_TRUE(told.ends_with("The chat's history was summarised to make room: send the message again.")) << told;
    EXPECT_EQ(told.find("pick another model"), std::string::npos) << told;
  }
}

TEST(StepLoop, AStreamThatEndsWithoutItsFinalEventKeepsWhatTheLearnerSaw) {
  TurnDriver t;
  t.engine->push({engine::EngineEvent{engine::ThinkingDelta{"Hmm. "}}, delta("The answer "), delta("is")});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::failed);
  EXPECT_EQ(run.outcome.failure_text, "the engine stream ended without a terminal event");
  EXPECT_EQ(run.outcome.failure_reason, TurnFinishReason::error);
  ASSERT_EQ(roles(t.session), std::vector<std::string>{"assistant"});
  const auto& kept = assistant_at(t.session, 0);
  EXPECT_EQ(block_text(kept.content), "The answer is");
  ASSERT_EQ(kept.content.size(), 2u);
  EXPECT_EQ(std::get<session_ns::ThinkingBlock>(kept.content[0]).text, "Hmm. ");
  EXPECT_EQ(kept.stop_reason, "error");
  EXPECT_EQ(kept.error_message, "the engine stream ended without a terminal event");
  EXPECT_TRUE(run.outcome.turn_usage);
  ASSERT_EQ(t.saves.size(), 1u);
  EXPECT_EQ(roles(t.saves[0]), std::vector<std::string>{"assistant"});
}

TEST(StepLoop, AStreamThatEndsBeforeAnyTextStoresNothingAndRecordsNoUsage) {
  TurnDriver t;
  t.engine->push({engine::EngineEvent{engine::ContextWindow{50}}});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::failed);
  EXPECT_EQ(run.outcome.failure_reason, TurnFinishReason::error);
  EXPECT_TRUE(t.session.messages.empty());
  EXPECT_FALSE(run.outcome.turn_usage);
  ASSERT_EQ(t.saves.size(), 1u);
  EXPECT_TRUE(t.saves[0].turns.empty());
  EXPECT_TRUE(t.saves[0].updated_at) << "still saved, with its update time";
}

TEST(StepLoop, AnAbortWhileAToolRunsEndsTheCallThenFailsTheNextRequest) {
  TurnDriver t;
  auto started = std::make_shared<std::promise<void>>();
  t.add_tool("stubborn")->answer([started](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    started->set_value();
    base::CancelSignal never;
    co_await never.wait();
    co_return corvanel::tools::text_reply("late");
  });
  t.engine->push({done({call("c1", "stubborn")}, StopReason::tool_use)});
  t.engine->push(corvanel::testing::EngineScript{{}, true});
  auto running = t.start();
  started->get_future().wait();
  t.abort.cancel();
  ASSERT_TRUE(t.clock.wait_for_sleepers(2));  // the time-out and the grace period
  t.clock.advance(250ms);
  TurnRun run = t.finish(std::move(running));
  EXPECT_EQ(run.outcome.end, TurnEnd::failed);
  EXPECT_EQ(run.outcome.failure_reason, TurnFinishReason::aborted);
  EXPECT_EQ(run.outcome.failure_text, "request was aborted");
  ASSERT_EQ(roles(t.session), (std::vector<std::string>{"assistant", "toolResult", "assistant"}));
  EXPECT_EQ(block_text(result_at(t.session, 1).content), "operation aborted");
  EXPECT_TRUE(result_at(t.session, 1).is_error);
  EXPECT_EQ(assistant_at(t.session, 2).stop_reason, "aborted");
}

// A session whose probe concluded (phase 1), for the plan_init rule.
session_ns::SessionRecord probe_concluded_session() {
  using namespace corvanel::testing;
  return session_with({user("u1", "Teach me photosynthesis"),
                       assistant("a1", {tool_call("pd", "probe_done", Json::object())}),
                       tool_result("r1", "pd", "probe_done"), assistant("a2", {text_block("Let's plan.")}, "stop")});
}

TEST(StepLoop, APlanInitThatTellsTheLearnerSomethingEndsTheTurnAfterTheProbe) {
  for (bool says_something : {true, false}) {
    SCOPED_TRACE(says_something);
    TurnDriver t;
    t.session = probe_concluded_session();
    t.session.id = "chat_1";
    t.add_tool("plan_init");
    std::vector<engine::EnginePart> parts;
    if (says_something) parts.push_back(text("Here is our plan."));
    parts.push_back(call("p1", "plan_init"));
    t.engine->push({done(parts, StopReason::tool_use)});
    t.engine->push({done({text("Let's begin.")}, StopReason::stop)});
    TurnRun run = t.drive();
    EXPECT_EQ(run.outcome.end, TurnEnd::completed);
    EXPECT_EQ(run.outcome.plan_call_id, "p1");
    EXPECT_EQ(t.engine->requests().size(), says_something ? 1u : 2u);
  }
}

TEST(StepLoop, APlanInitOutsideTheProbesEndDoesNotEndTheTurn) {
  TurnDriver t;  // a fresh session: still probing, so plan_init alone does not end it
  t.add_tool("plan_init");
  t.engine->push({done({text("Plan made."), call("p1", "plan_init")}, StopReason::tool_use)});
  t.engine->push({done({text("Now the first unit.")}, StopReason::stop)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  EXPECT_EQ(t.engine->requests().size(), 2u);
}

TEST(StepLoop, ASilentProbeDoneContinuesAndTheNextBatchThatSpeaksEndsTheTurn) {
  TurnDriver t;
  t.agent.mode = TurnMode::probe;
  t.add_tool("probe_done")->answer([&t](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    t.agent.tool_context->update([](plan::TurnToolState& state) { state.probe_concluded = true; });
    co_return corvanel::tools::text_reply("Probe concluded.");
  });
  t.add_tool("send_to_user");
  t.engine->push({done({call("pd", "probe_done")}, StopReason::tool_use)});
  t.engine->push({done({call("s1", "send_to_user", Json{{"message", "You know the basics."}})}, StopReason::tool_use)});
  t.engine->push({done({text("unused")}, StopReason::stop)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  EXPECT_EQ(t.engine->requests().size(), 2u);
  EXPECT_TRUE(run.outcome.probe_concluded);
}

TEST(StepLoop, ProseRestatingADeliveryAndThirdPersonTalkAfterTheConclusionAreDropped) {
  TurnDriver t;
  t.agent.mode = TurnMode::probe;
  t.add_tool("probe_done");
  t.add_tool("send_to_user");
  t.add_tool("lookup");
  // The step that concludes loses its text about the learner; the later step repeating the
  // delivery loses that text.
  t.engine->push({done({text("The learner knows the light reactions."), call("pd", "probe_done")},
                       StopReason::tool_use)});
  t.engine->push({done({text("Chlorophyll absorbs red and blue light."),
                        call("s1", "send_to_user", Json{{"message", "Chlorophyll absorbs red and blue light."}})},
                       StopReason::tool_use)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  ASSERT_EQ(roles(t.session), (std::vector<std::string>{"assistant", "toolResult", "assistant", "toolResult"}));
  EXPECT_EQ(block_text(assistant_at(t.session, 0).content), "");
  EXPECT_EQ(block_text(assistant_at(t.session, 2).content), "");
  EXPECT_EQ(assistant_at(t.session, 2).content.size(), 1u) << "the call stays";
}

// A learner's steering note as the inbox holds it.
steer::WakeCargo learner_steer(std::string id, std::string content) {
  steer::WakeCargo cargo;
  cargo.id = std::move(id);
  cargo.custom_type = "learner-steer";
  cargo.content = std::move(content);
  cargo.timestamp = "2026-01-01T00:00:00.000Z";
  return cargo;
}

TEST(StepLoop, InboxNotesEnterBeforeTheFirstRequestAndAfterEachBatch) {
  TurnDriver t;
  steer::WakeCargo early = learner_steer("steer_1", "Keep it short");
  t.inbox->push(early);
  steer::WakeCargo during = early;
  during.id = "steer_2";
  during.content = "Use an example";
  steer::WakeCargo late = early;
  late.id = "steer_3";
  late.content = "Too late";
  auto inbox = t.inbox;
  t.add_tool("lookup")->answer([inbox, during](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    inbox->push(during);
    co_return corvanel::tools::text_reply("found");
  });
  t.add_tool("quiz", ToolKind::learner_interactive)
      ->answer([inbox, late](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
        inbox->push(late);
        co_return corvanel::tools::text_reply("posed");
      });
  t.engine->push({done({call("c1", "lookup")}, StopReason::tool_use)});
  t.engine->push({done({call("q1", "quiz")}, StopReason::tool_use)});
  TurnRun run = t.drive();

  EXPECT_EQ(run.outcome.end, TurnEnd::question);
  ASSERT_EQ(roles(t.session), (std::vector<std::string>{"user", "assistant", "toolResult", "user", "assistant"}));
  auto requests = t.engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_text(requests[0]), "[Keep it short]");
  EXPECT_NE(request_text(requests[1]).find("<c1:found>[Use an example]"), std::string::npos)
      << request_text(requests[1]);
  // The note that came with the question stays in the inbox for the next turn.
  EXPECT_EQ(run.outcome.acknowledged_note_ids, (std::vector<std::string>{"steer_1", "steer_2"}));
  EXPECT_EQ(t.inbox->take_all().size(), 1u);
  EXPECT_EQ(run.outcome.appended_ids.front(), "steer_1");
}

// A first request made before the turn goes as made while the transcript is as it was made
// from; a note taken in at the start changes it, and the step makes its own. Later steps always do.
TEST(StepLoop, AFirstRequestMadeAheadGoesOnlyWhileTheTranscriptIsAsItWasMadeFrom) {
  for (const bool note : {false, true}) {
    SCOPED_TRACE(note ? "a note waits" : "no note");
    TurnDriver t;
    t.session.messages.emplace_back(session_ns::UserMessage{"msg_u1", "What is light?", "2026-01-01T00:00:00.000Z", {}});
    t.add_tool("lookup");
    t.first_step = prepare_first_step(t.agent, *t.engine, t.session, std::nullopt);
    EXPECT_EQ(t.first_step->messages, 1u);
    EXPECT_EQ(t.first_step->request.system, "You teach.");
    ASSERT_EQ(t.first_step->request.tools.size(), 1u);
    t.first_step->request.encoded = engine::EncodedBody{t.engine.get(), "made ahead"};
    if (note) t.inbox->push(learner_steer("steer_1", "Keep it short"));
    t.engine->push({done({call("c1", "lookup")}, StopReason::tool_use)});
    t.engine->push({done({text("A wave.")}, StopReason::stop)});
    t.drive();

    auto requests = t.engine->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].encoded.has_value(), !note);
    EXPECT_EQ(request_text(requests[0]).find("[Keep it short]") != std::string::npos, note);
    EXPECT_EQ(requests[0].system, "You teach.");
    EXPECT_FALSE(requests[1].encoded);
    EXPECT_EQ(requests[1].messages.size(), requests[0].messages.size() + 2);
  }
}

TEST(StepLoop, JobDispatchCallsGoToTheDispatcher) {
  TurnDriver t;
  t.add_tool("research", ToolKind::job_dispatch);
  t.engine->push({done({call("j1", "research")}, StopReason::tool_use)});
  t.engine->push({done({text("I started the research.")}, StopReason::stop)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  // No dispatcher in this turn: the model is told so.
  EXPECT_TRUE(result_at(t.session, 1).is_error);
  EXPECT_TRUE(block_text(result_at(t.session, 1).content).starts_with("The research tool is unavailable"));
}

class CountingDispatcher final : public jobs::JobDispatcher {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> dispatch(std::string, std::string, std::string,
                                                                           Json) const override {
    ++calls;
    co_return std::string("job_1");
  }
  mutable std::atomic<int> calls{0};
};

// The learner's stop during a batch keeps the batch's later job calls from starting paid work:
// each answers the turn's abort, and the dispatcher is never asked.
TEST(StepLoop, JobCallsAfterTheTurnsStopDispatchNothing) {
  TurnDriver t;
  auto dispatcher = std::make_shared<CountingDispatcher>();
  t.dispatcher = dispatcher;
  t.add_tool("research", ToolKind::job_dispatch);
  t.add_tool("stop")->answer([abort = t.abort](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    abort.cancel();
    co_return corvanel::tools::text_reply("stopped");
  });
  t.engine->push({done({call("j0", "research"), call("s1", "stop"), call("j1", "research"), call("j2", "research")},
                       StopReason::tool_use)});
  t.engine->push(corvanel::testing::EngineScript{{}, true});
  auto running = t.start();
  for (int i = 0; i < 100 && t.clock.sleepers() == 0 && running.wait_for(10ms) != std::future_status::ready; ++i) {
  }
  if (running.wait_for(0ms) != std::future_status::ready) t.clock.advance(250ms);  // a stop's grace, if waited
  TurnRun run = t.finish(std::move(running));
  EXPECT_EQ(dispatcher->calls.load(), 1);  // the call before the stop keeps its job
  EXPECT_FALSE(result_at(t.session, 1).is_error);
  for (std::size_t i : {3u, 4u}) {
    EXPECT_TRUE(result_at(t.session, i).is_error) << i;
    EXPECT_EQ(block_text(result_at(t.session, i).content), "operation aborted") << i;
  }
}

// One reply that asks for more tool calls than a reply may make: the first ones run, each
// of the rest is answered with an error for the model without running, and the turn goes on.
TEST(StepLoop, ToolCallsOfOneReplyPastTheBoundAreAnsweredWithoutRunning) {
  TurnDriver t;
  auto lookup = t.add_tool("lookup");
  const std::size_t asked = kMaxToolCallsPerReply + 8;
  std::vector<engine::EnginePart> calls;
  for (std::size_t i = 0; i < asked; ++i) calls.push_back(call("c" + std::to_string(i), "lookup"));
  t.engine->push({done(std::move(calls), StopReason::tool_use)});
  t.engine->push({done({text("Done.")}, StopReason::stop)});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  EXPECT_EQ(lookup->calls().size(), kMaxToolCallsPerReply);
  ASSERT_EQ(t.session.messages.size(), asked + 2);
  for (std::size_t i = 0; i < asked; ++i) {
    const auto& result = result_at(t.session, i + 1);
    EXPECT_EQ(result.tool_call_id, "c" + std::to_string(i));
    EXPECT_EQ(result.is_error, i >= kMaxToolCallsPerReply) << i;
    EXPECT_EQ(block_text(result.content), i < kMaxToolCallsPerReply ? "ok" : too_many_tool_calls_text(asked)) << i;
  }
  EXPECT_EQ(too_many_tool_calls_text(5000),
            "Not run: this reply asked for 5000 tool calls, and one reply may make at most 32 (the first 32 ran). Ask "
            "for the rest in your next reply.");
  EXPECT_EQ(t.engine->requests().size(), 2u);
}

// The learner's stop during a batch runs none of the batch's later calls: each is answered as
// aborted at once, whatever tools they name, and the next request fails the turn.
TEST(StepLoop, AnAbortDuringABatchRunsNoneOfItsLaterCalls) {
  TurnDriver t;
  auto lookup = t.add_tool("lookup");
  t.add_tool("stop")->answer([abort = t.abort](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    abort.cancel();
    co_return corvanel::tools::text_reply("stopped");
  });
  std::vector<engine::EnginePart> calls{call("c0", "lookup"), call("s", "stop")};
  for (int i = 1; i <= 5; ++i) calls.push_back(call("c" + std::to_string(i), "lookup"));
  t.engine->push({done(std::move(calls), StopReason::tool_use)});
  t.engine->push(corvanel::testing::EngineScript{{}, true});
  TurnRun run = t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::failed);
  EXPECT_EQ(run.outcome.failure_reason, TurnFinishReason::aborted);
  EXPECT_EQ(lookup->calls().size(), 1u) << "only the call before the stop ran";
  EXPECT_EQ(block_text(result_at(t.session, 2).content), "stopped");
  for (std::size_t i = 3; i <= 7; ++i) {
    EXPECT_TRUE(result_at(t.session, i).is_error) << i;
    EXPECT_EQ(block_text(result_at(t.session, i).content), "operation aborted") << i;
  }
}

TEST(StepLoop, TimingEventsNameTheStepsAndTheirOutcome) {
  TurnDriver t;
  t.add_tool("lookup");
  t.engine->push({done({call("c1", "lookup")}, StopReason::tool_use)});
  t.engine->push({done({text("ok")}, StopReason::stop)});
  corvanel::testing::LogCapture log;
  t.drive();
  const std::string text = log.text();
  EXPECT_NE(text.find("corvanel::timing debug turn.start chat=chat_1 agent=Teacher record_messages=0 "
                      "system_prompt_bytes=10 tools=1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("turn.step.request chat=chat_1 step=1 wire_messages=0 replay_bytes=2 replay_tokens_est=0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("outcome=toolUse tool_calls=[lookup] input_tokens=100 cache_read_tokens=5 "
                      "cache_write_tokens=1 output_tokens=20"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("turn.step.request chat=chat_1 step=2"), std::string::npos);
  EXPECT_NE(text.find("turn.tool chat=chat_1 tool=lookup tool_ms="), std::string::npos);
  EXPECT_NE(text.find("turn.end chat=chat_1 agent=Teacher steps=2 end=Completed plan_authored=false turn_ms="),
            std::string::npos)
      << text;
}

// A chat whose tutor read `count` photos in one step: the learner's message, the reply asking
// for them, and a `read` result for each, as the tool stores it in attach mode.
std::string photos_read(std::size_t count) {
  std::string messages = R"([{"role":"user","id":"u1","content":"Here is my working."},)"
                         R"({"role":"assistant","id":"a1","content":[)";
  for (std::size_t i = 1; i <= count; ++i) {
    messages += std::string(i > 1 ? "," : "") + R"({"type":"toolCall","id":"call_)" + std::to_string(i) +
                R"(","name":"read","arguments":{"path":"p)" + std::to_string(i) + R"(.png"}})";
  }
  messages += R"(],"stopReason":"toolUse"})";
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    messages += R"(,{"role":"toolResult","id":"t)" + n + R"(","toolCallId":"call_)" + n +
                R"(","toolName":"read","content":[{"type":"text","text":"p)" + n +
                R"(.png: image (image/png, 73 bytes) attached."},{"type":"image","mediaType":"image/png","dataBase64":"iVBORw0KGgo)" +
                n + R"("}],"details":{"path":"p)" + n + R"(.png","image":"image/png","bytes":73},"isError":false})";
  }
  return messages + "]";
}

// Per tool result of a request: its images, or "note" when it went as the omit mode's note.
std::vector<std::string> result_images_of(const engine::EngineRequest& request) {
  std::vector<std::string> out;
  for (const auto& message : request.messages) {
    for (const auto& part : message.parts) {
      const auto* result = std::get_if<engine::ToolResultPart>(&part);
      if (result == nullptr) continue;
      std::string seen;
      for (const auto& item : result->content) {
        if (const auto* image = std::get_if<engine::ToolResultImage>(&item)) seen += image->data;
        if (const auto* text = std::get_if<engine::ToolResultText>(&item);
            text && text->text == corvanel::tools::fs::omitted_image_text("p" + result->tool_call_id.substr(5) + ".png",
                                                                          "image/png")) {
          seen += "note";
        }
      }
      out.push_back(seen);
    }
  }
  return out;
}

engine::EngineEvent images_refused(std::string message) {
  engine::Failed failed;
  failed.error = engine::EngineError{std::move(message), EngineErrorKind::overloaded};
  failed.error.images_refused = true;
  return engine::EngineEvent{std::move(failed)};
}

// A text-only model behind a custom endpoint refuses the photo the tutor read: the step goes
// once more with the image as the omit mode's note and is answered, no error shown; the chat
// then knows the model takes no images (its later requests and the `read` tool's mode), until
// the learner changes the model or its settings.
TEST(StepLoop, AModelThatRefusesImagesGetsTheStepOnceMoreWithNotesAndTheChatRemembers) {
  const engine::EngineDescriptor local{"openai-compat", "local", "Local", "http://127.0.0.1:9/v1"};
  const engine::EngineCapabilities seeing{32'768, 4'096, {engine::InputKind::text, engine::InputKind::image}, {}};
  TurnDriver t;
  t.engine = std::make_shared<corvanel::testing::ScriptedEngine>(t.runtime.executor(), local, seeing);
  t.engine->push({images_refused("the endpoint is unavailable or overloaded: image input is not supported - hint: if "
                                 "this is unexpected, you may need to provide the mmproj")});
  t.engine->push({done({text("I see your working.")}, StopReason::stop)});
  t.session.messages = corvanel::testing::session_from_messages(photos_read(1)).messages;
  EXPECT_TRUE(model_takes_images(t.session, *t.engine));
  TurnRun run = t.drive();

  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  const auto requests = t.engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(result_images_of(requests[0]), std::vector<std::string>{"iVBORw0KGgo1"});
  EXPECT_EQ(result_images_of(requests[1]), std::vector<std::string>{"note"});
  for (const auto& message : t.session.messages) {
    if (const auto* reply = std::get_if<session_ns::AssistantMessage>(&message)) {
      EXPECT_FALSE(reply->error_message);
    }
  }
  EXPECT_FALSE(model_takes_images(t.session, *t.engine));

  // Another model, or the same one under other settings, is tried with images again.
  const corvanel::testing::ScriptedEngine other(t.runtime.executor(), {"openai-compat", "vision", "Vision", local.endpoint},
                                                seeing);
  EXPECT_TRUE(model_takes_images(t.session, other));
  engine::EngineCapabilities resized = seeing;
  resized.context_window = 65'536;
  const corvanel::testing::ScriptedEngine reset(t.runtime.executor(), local, resized);
  EXPECT_TRUE(model_takes_images(t.session, reset));
  // A reply of another model since (the learner switched and came back) lets it lapse too.
  session_ns::AssistantMessage elsewhere;
  elsewhere.id = "r9";
  elsewhere.provider = "openai-compat";
  elsewhere.model = "vision";
  elsewhere.stated_window = seeing.context_window;
  session_ns::SessionRecord switched = t.session;
  switched.messages.emplace_back(elsewhere);
  EXPECT_TRUE(model_takes_images(switched, *t.engine));
}

// A step holding more images than its window takes goes with its oldest as the omit mode's
// note, the newest kept, so that the message is answered rather than not sent: at 16,384 with
// some 7,300 tokens of instructions, three photos fit, eight do not.
TEST(StepLoop, AStepsOldestImagesGoAsNotesWhenTheyCannotAllFitTheWindow) {
  for (const std::size_t photos : {std::size_t{3}, std::size_t{8}}) {
    SCOPED_TRACE(photos);
    TurnDriver t;
    t.agent.system_prompt = std::string(29'200, 'i');
    t.engine = std::make_shared<corvanel::testing::ScriptedEngine>(
        t.runtime.executor(), engine::EngineDescriptor{"openai-compat", "eyes", "Eyes", "http://127.0.0.1:9/v1"},
        engine::EngineCapabilities{16'384, 4'096, {engine::InputKind::text, engine::InputKind::image}, {}});
    t.engine->push({done({text("Your working is right.")}, StopReason::stop)});
    t.session.messages = corvanel::testing::session_from_messages(photos_read(photos)).messages;
    TurnRun run = t.drive();
    EXPECT_EQ(run.outcome.end, TurnEnd::completed) << run.outcome.failure_text.value_or("");
    const auto requests = t.engine->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<std::string> seen = result_images_of(requests[0]);
    ASSERT_EQ(seen.size(), photos);
    const auto notes = static_cast<std::size_t>(std::ranges::count(seen, std::string("note")));
    if (photos == 3) {
      EXPECT_EQ(notes, 0u);
    } else {
      EXPECT_GT(notes, 0u);
    }
    for (std::size_t i = 0; i < photos; ++i) {
      // The oldest go first: notes, then the images as read.
      EXPECT_EQ(seen[i], i < notes ? "note" : "iVBORw0KGgo" + std::to_string(i + 1));
    }
    const engine::RequestShares shares = engine::request_shares(requests[0]);
    EXPECT_LE(shares.instructions + shares.history + shares.message + engine::kReplyFloorTokens, 16'384u);
  }
}

}  // namespace
}  // namespace corvanel::agents::turn
