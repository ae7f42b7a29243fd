#include "agents/subagents/agent_loop.h"

#include "agents/turn/fake_tool.h"
#include "base/async/runtime.h"
#include "loop_script.h"
#include "store/session/store.h"
#include "store/session/transcript_measures.h"
#include "support/session_records.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace corvanel::agents::subagents {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvanel::testing::EngineScript;
using corvanel::testing::ScriptedEngine;
using engine::EngineErrorKind;
using engine::EngineEvent;
using engine::StopReason;
using testing::failed_call;
using testing::last_results;
using testing::step;
using testing::tool_call;
using turn::testing::FakeTool;
using turn::testing::object_schema;

std::string describe(const LoopOutcome& outcome) {
  if (const auto* finished = std::get_if<Finished>(&outcome)) return "finished:" + finished->text;
  if (const auto* out = std::get_if<OutOfTurns>(&outcome)) return "out:" + out->last_words.value_or("-");
  if (std::holds_alternative<Aborted>(outcome)) return "aborted";
  return "failed:" + std::get<Failed>(outcome).message;
}

// What the callbacks saw, in order.
struct Reports {
  std::mutex mutex;
  std::vector<std::pair<std::string, store::session::CallUsage>> usage;
  std::vector<std::pair<std::string, Json>> calls;
};

// A loop over a scripted engine and fake tools, with what its callbacks saw.
struct LoopHarness {
  std::shared_ptr<FakeTool> add(std::string name, Json schema = object_schema()) {
    auto tool = std::make_shared<FakeTool>(std::move(name), corvanel::tools::ToolKind::ordinary, std::move(schema));
    corvanel::tools::register_tool(registry_, tool);
    return tool;
  }

  std::future<LoopOutcome> start(std::uint64_t limit, std::optional<engine::ThinkingLevel> thinking = std::nullopt,
                                 const base::Clock* clock = &base::real_clock()) {
    LoopCallbacks callbacks;
    callbacks.on_usage = [this](std::string label, store::session::CallUsage usage) -> asio::awaitable<void> {
      std::lock_guard lock(reports_.mutex);
      reports_.usage.emplace_back(std::move(label), std::move(usage));
      co_return;
    };
    callbacks.on_tool_call = [this](std::string name, Json arguments) -> asio::awaitable<void> {
      std::lock_guard lock(reports_.mutex);
      reports_.calls.emplace_back(std::move(name), std::move(arguments));
      co_return;
    };
    AgentLoopRequest request{.first_message = "Question: why?",
                             .engine = engine_,
                             .system_prompt = "# Test agent",
                             .registry = &registry_,
                             .cancel = cancel_,
                             .callbacks = std::move(callbacks),
                             .step_limit = limit,
                             .thinking_level = thinking,
                             .clock = clock,
                             .window = window_};
    return asio::co_spawn(rt_.next_strand(), run_agent_loop(std::move(request)), asio::use_future);
  }
  LoopOutcome run(std::uint64_t limit) { return start(limit).get(); }

  // Blocks until the engine has been asked `n` times.
  void wait_for_requests(std::size_t n) {
    for (int i = 0; i < 1000 && engine_->requests().size() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(engine_->requests().size(), n);
  }

  base::ManualClock clock_;
  corvanel::tools::ToolRegistry registry_;
  base::CancelSignal cancel_;
  Reports reports_;
  base::Runtime rt_{2, 1};
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>(rt_.executor());
  turn::ChatWindowPtr window_;
};

class AgentLoop : public ::testing::Test, public LoopHarness {};

struct LoopEndingCase {
  const char* name;
  std::vector<EngineScript> scripts;
  std::uint64_t limit;
  std::string outcome;
  std::size_t requests;
  std::size_t usage_reports;
  std::size_t tool_calls;
};

TEST(AgentLoopEndings, EachEndingAsTheModelAndTheLimitDecide) {
  const auto echo = [] { return tool_call("c1", "echo", Json::object()); };
  const std::vector<LoopEndingCase> cases = {
      {"text only", {{{corvanel::testing::done_with_text("The answer.")}}}, 12, "finished:The answer.", 1, 1, 0},
      {"blank final answer kept as is", {{{corvanel::testing::done_with_text(" \n ")}}}, 12, "finished: \n ", 1, 1, 0},
      {"calls under another stop reason", {{{step({echo()}, "Here.", StopReason::stop)}}}, 12, "finished:Here.", 1, 1, 0},
      {"tool use without calls", {{{step({}, "Hm.")}}}, 12, "finished:Hm.", 1, 1, 0},
      {"model failure", {{{failed_call("overloaded", EngineErrorKind::overloaded)}}}, 12, "failed:overloaded", 1, 1, 0},
      {"failure after a tool step",
       {{{step({echo()})}}, {{failed_call("boom", EngineErrorKind::other)}}},
       12, "failed:boom", 2, 2, 1},
      {"cancelled model call", {{{failed_call("request was aborted", EngineErrorKind::cancelled)}}}, 12, "aborted", 1, 0, 0},
      {"stream closed early", {{{EngineEvent{engine::Started{}}}}}, 12, "failed:the engine stream ended abruptly", 1, 0, 0},
      {"limit zero", {}, 0, "out:-", 0, 0, 0},
      {"limit reached with last words",
       {{{step({echo()}, "first")}}, {{step({echo()}, "second")}}, {{step({echo()}, " \t")}}},
       3, "out:second", 3, 3, 3},
      {"limit reached with blank texts", {{{step({echo()})}}, {{step({echo()}, "  ")}}}, 2, "out:-", 2, 2, 2},
  };
  for (const LoopEndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness f;
    f.add("echo");
    for (const auto& script : c.scripts) f.engine_->push(script);
    EXPECT_EQ(describe(f.run(c.limit)), c.outcome);
    EXPECT_EQ(f.engine_->requests().size(), c.requests);
    EXPECT_EQ(f.reports_.usage.size(), c.usage_reports);
    EXPECT_EQ(f.reports_.calls.size(), c.tool_calls);
  }
}

// A model stated at 2,000,000 tokens on an endpoint that holds 8,192, in a chat whose turns
// plan in what that endpoint's refusals named.
class AgentLoopInAWindow : public AgentLoop {
 protected:
  static constexpr std::uint64_t kStated = 2'000'000;
  static constexpr std::uint64_t kServed = 8'192;
  static constexpr const char* kEndpoint = "http://127.0.0.1:9";

  AgentLoopInAWindow() {
    engine_ = std::make_shared<ScriptedEngine>(
        rt_.executor(), engine::EngineDescriptor{"openai-compat", "m", "M", kEndpoint},
        engine::EngineCapabilities{kStated, 4'096, {engine::InputKind::text}, {}});
    add("echo");
  }
  void open_chat(bool window_known) {
    auto record = corvanel::testing::session_with({corvanel::testing::user("u1", "Why?")});
    record.id = "chat_loop";
    if (window_known) {
      record.messages.emplace_back(store::session::answered_refusal_marker(
          corvanel::testing::context_refused_reply("openai-compat", "m", kServed, 9'000, kStated, kEndpoint)));
    }
    ASSERT_TRUE(chats->save_session(record));
    window_ = std::make_shared<turn::ChatWindow>(chats, record.id, record);
  }
  std::optional<std::uint64_t> stored_window() const {
    return store::session::named_context_window(**chats->load_session("chat_loop"),
                                                {"openai-compat", "m", kEndpoint, kStated});
  }
  static EngineEvent refused(std::uint64_t prompt) {
    engine::EngineError error{"This model's maximum context length is 8192 tokens. However, you requested 11096 tokens (" +
                                  std::to_string(prompt) + " in the messages, 4096 in the completion).",
                              EngineErrorKind::invalid_request, engine::ContextRefusal{kServed, prompt}};
    return EngineEvent{engine::Failed{{}, std::move(error)}};
  }

  corvanel::testing::TempDir dir;
  std::shared_ptr<store::session::ChatStore> chats = std::make_shared<store::session::ChatStore>(dir.path());
};

TEST_F(AgentLoopInAWindow, EveryCallFitsTheWindowTheChatLearned) {
  open_chat(true);
  engine_->push({step({tool_call("c1", "echo")})});
  engine_->push({corvanel::testing::done_with_text("Done.")});
  EXPECT_EQ(describe(run(12)), "finished:Done.");
  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request.context_window, kServed);
}

TEST_F(AgentLoopInAWindow, ARefusalIsSentAgainInTheWindowItNamedWhichTheChatAndTheLaterCallsKeep) {
  open_chat(false);
  engine_->push({refused(7'000)});
  engine_->push({step({tool_call("c1", "echo")})});
  engine_->push({corvanel::testing::done_with_text("Done.")});
  EXPECT_EQ(describe(run(12)), "finished:Done.");
  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].context_window, std::nullopt);
  EXPECT_EQ(requests[1].context_window, kServed);
  EXPECT_EQ(requests[1].counted_prompt_tokens, 7'000u);
  EXPECT_EQ(requests[2].context_window, kServed);
  EXPECT_EQ(stored_window(), kServed);
}

TEST_F(AgentLoopInAWindow, ARefusalLeavingNoRoomForAReplyIsTheLoopsFailure) {
  open_chat(false);
  engine_->push({refused(8'100)});
  EXPECT_TRUE(describe(run(12)).starts_with("failed:This model's maximum context length"));
  EXPECT_EQ(engine_->requests().size(), 1u);
  EXPECT_EQ(stored_window(), kServed);  // the chat plans in it all the same
}

TEST_F(AgentLoop, UsageCarriesTheFourCountersUnderTheProviderAndModel) {
  engine_->push({step({tool_call("c1", "echo", Json::object())}, "", StopReason::tool_use, {100, 20, 3, 4})});
  engine_->push({failed_call("bad request", EngineErrorKind::invalid_request, {9, 1, 0, 0})});
  add("echo");
  EXPECT_EQ(describe(run(12)), "failed:bad request");
  ASSERT_EQ(reports_.usage.size(), 2u);
  EXPECT_EQ(reports_.usage[0].first, "scripted:scripted-model");
  EXPECT_EQ(base::to_json_value(reports_.usage[0].second),
            (Json{{"inputTokens", 100}, {"outputTokens", 20}, {"cacheReadTokens", 3}, {"cacheWriteTokens", 4}}));
  EXPECT_EQ(base::to_json_value(reports_.usage[1].second),
            (Json{{"inputTokens", 9}, {"outputTokens", 1}, {"cacheReadTokens", 0}, {"cacheWriteTokens", 0}}));
}

TEST_F(AgentLoop, ToolCallsRunOneAtATimeAndTheirResultsComeBackInOneMessage) {
  std::mutex log_mutex;
  std::vector<std::string> log;
  auto note = [&](std::string line) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(line));
  };
  add("slow")->answer([&](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    note("slow started");
    co_await base::real_clock().sleep_for(20ms);
    note("slow finished");
    Json details = Json::object();
    details["shown"] = "to the learner only";
    co_return corvanel::tools::text_reply("slow done", std::move(details));
  });
  add("lookup", object_schema(Json{{"topic", {{"type", "string"}}}}, Json::array({"topic"})))
      ->answer([&](Json arguments, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
        note("lookup started");
        co_return corvanel::tools::error_reply("nothing on " + arguments["topic"].get<std::string>());
      });
  engine_->push({step({tool_call("c1", "slow", Json::object()), tool_call("c2", "lookup", Json("{\"topic\": \"cells\"}")),
                       tool_call("c3", "missing", Json::object()), tool_call("c4", "lookup", Json{{"topic", 3}})},
                      "Let me look.")});
  engine_->push({corvanel::testing::done_with_text("Done.")});

  EXPECT_EQ(describe(start(12, engine::ThinkingLevel::low).get()), "finished:Done.");
  EXPECT_EQ(log, (std::vector<std::string>{"slow started", "slow finished", "lookup started"}));

  const auto requests = engine_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const engine::EngineRequest& second = requests[1];
  EXPECT_EQ(second.model, "scripted-model");
  EXPECT_EQ(second.system, "# Test agent");
  EXPECT_EQ(second.thinking_level, engine::ThinkingLevel::low);
  EXPECT_TRUE(second.cancel == cancel_);
  ASSERT_EQ(second.tools.size(), 2u);
  EXPECT_EQ(second.tools[0].name, "slow");
  ASSERT_EQ(second.messages.size(), 3u);
  EXPECT_EQ(std::get<engine::TextPart>(second.messages[0].parts.at(0)).text, "Question: why?");
  EXPECT_EQ(second.messages[1].role, engine::MessageRole::assistant);
  EXPECT_EQ(second.messages[1].parts.size(), 5u);
  EXPECT_EQ(second.messages[2].role, engine::MessageRole::user);
  const std::vector<std::string> results = last_results(second);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], "c1 slow: slow done");  // the details stay out of the model's view
  EXPECT_EQ(results[1], "c2 lookup error: nothing on cells");
  EXPECT_EQ(results[2], "c3 missing error: Unknown tool: missing. It is not in this turn's registry.");
  EXPECT_TRUE(results[3].starts_with("c4 lookup error: Invalid tool input for tool lookup: ")) << results[3];
  // The observer sees the arguments exactly as the model sent them, before any repair.
  ASSERT_EQ(reports_.calls.size(), 4u);
  EXPECT_EQ(reports_.calls[1], (std::pair<std::string, Json>{"lookup", Json("{\"topic\": \"cells\"}")}));
  EXPECT_EQ(reports_.calls[2].first, "missing");
}

TEST_F(AgentLoop, AToolThatOutlivesItsTimeOutAnswersTheTimeOutText) {
  add("stuck")->with_timeout(40s).answer([](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    co_await base::CancelSignal{}.wait();  // never answers
    co_return corvanel::tools::text_reply("unreachable");
  });
  engine_->push({step({tool_call("c1", "stuck", Json::object())})});
  engine_->push({corvanel::testing::done_with_text("Gave up on it.")});
  auto outcome = start(12, std::nullopt, &clock_);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(40s);
  EXPECT_EQ(describe(outcome.get()), "finished:Gave up on it.");
  EXPECT_EQ(last_results(engine_->requests().at(1)),
            (std::vector<std::string>{
                "c1 stuck error: Tool stuck timed out after 40 s; the call was abandoned and its result discarded."}));
}

TEST_F(AgentLoop, CancellingWhileToolsRunStillAnswersTheBatchThenEndsAborted) {
  add("first")->answer([this](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    cancel_.cancel();  // the learner aborts while this call runs; it still finishes in its grace
    co_return corvanel::tools::text_reply("kept");
  });
  auto second = add("second");
  second->answer([](Json, base::CancelSignal) -> asio::awaitable<corvanel::tools::ToolReply> {
    co_await base::CancelSignal{}.wait();
    co_return corvanel::tools::text_reply("unreachable");
  });
  engine_->push({step({tool_call("c1", "first", Json::object()), tool_call("c2", "second", Json::object())})});
  EXPECT_EQ(describe(run(12)), "aborted");
  EXPECT_EQ(engine_->requests().size(), 1u);
  EXPECT_EQ(second->calls().size(), 1u);  // started although the signal was already set
  EXPECT_EQ(reports_.calls.size(), 2u);
}

TEST_F(AgentLoop, CancellingDuringAModelCallEndsAbortedWithoutUsage) {
  engine_->push(EngineScript{{}, true});
  auto outcome = start(12);
  wait_for_requests(1);
  cancel_.cancel();
  EXPECT_EQ(describe(outcome.get()), "aborted");
  EXPECT_TRUE(reports_.usage.empty());
}

}  // namespace
}  // namespace corvanel::agents::subagents
