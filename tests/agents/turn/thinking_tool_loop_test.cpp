// Whole tool-using turns with thinking on, through the Anthropic engine, against a fake of the
// Messages API that checks the thinking a request sends back as the API does: the thinking and
// redacted thinking it gave, unchanged under their seals, and with a thinking budget the tool
// loop's first reply opening with its thinking. A refused step ends the turn failed.
#include "providers/anthropic/anthropic_engine.h"
#include "store/session/record_json.h"
#include "support/fake_http_server.h"
#include "support/scripted_provider.h"
#include "support/transcripts.h"
#include "support/wire_order.h"
#include "turn_driver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <set>

namespace corvanel::agents::turn {
namespace {

using json = nlohmann::ordered_json;
namespace session_ns = store::session;
using corvanel::testing::ScriptedToolCall;
using corvanel::testing::ScriptedTurn;
using corvanel::testing::sse_event;

// The fake's seal over a thinking text: what a signature of the API proves, valid only for the
// model that made it.
std::string seal(std::string_view text, std::string_view model = "claude-test") {
  return "sig-" + std::to_string(std::hash<std::string>{}(std::string(model) + '\n' + std::string(text)));
}

// One answer of the fake: a scripted turn (its thinking sealed), or redacted thinking and calls.
struct FakeReply {
  ScriptedTurn turn;
  std::optional<std::string> redacted;
};

// The redacted form of a reply: a redacted thinking block, then its calls.
std::string redacted_stream(const std::string& data, const std::vector<ScriptedToolCall>& calls) {
  std::string out = sse_event(R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})");
  out += sse_event(json{{"type", "content_block_start"}, {"index", 0},
                        {"content_block", {{"type", "redacted_thinking"}, {"data", data}}}}.dump());
  out += sse_event(R"({"type":"content_block_stop","index":0})");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const json block{{"type", "tool_use"}, {"id", calls[i].id}, {"name", calls[i].name}, {"input", json::object()}};
    out += sse_event(json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}}.dump());
    for (const auto& piece : calls[i].argument_pieces) {
      out += sse_event(json{{"type", "content_block_delta"}, {"index", index},
                            {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}.dump());
    }
    out += sse_event(json{{"type", "content_block_stop"}, {"index", index}}.dump());
  }
  out += sse_event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})");
  out += sse_event(R"({"type":"message_stop"})");
  return out;
}

class StrictAnthropic {
 public:
  StrictAnthropic() : server_([this](corvanel::testing::FakeExchange& ex) { return serve(ex); }) {}
  void push(FakeReply reply) {
    std::lock_guard hold(mutex_);
    replies_.push_back(std::move(reply));
  }
  std::string base_url() const { return server_.url("/"); }
  std::vector<std::string> refusals() const {
    std::lock_guard hold(mutex_);
    return refusals_;
  }
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& request : server_.requests()) out.push_back(json::parse(request.body));
    return out;
  }

 private:
  bool genuine(const json& block, const std::string& model) const {
    if (block.value("type", "") == "redacted_thinking") {
      const auto made = issued_data_.find(block.value("data", ""));
      return made != issued_data_.end() && made->second == model;
    }
    return block.value("signature", "") == seal(block.value("thinking", ""), model);
  }
  boost::asio::awaitable<void> serve(corvanel::testing::FakeExchange& ex) {
    std::string stream;
    std::optional<std::string> refusal;
    {
      std::lock_guard hold(mutex_);
      const json body = json::parse(ex.request().body);
      const std::string model = body.value("model", "");
      refusal = corvanel::testing::anthropic_thinking_fault(
          body, [this, &model](const json& block) { return genuine(block, model); });
      if (!refusal) refusal = corvanel::testing::anthropic_order_fault(body);
      if (refusal) {
        refusals_.push_back(*refusal);
      } else if (replies_.empty()) {
        refusal = "no reply left";
      } else {
        FakeReply reply = std::move(replies_.front());
        replies_.pop_front();
        if (reply.redacted) {
          issued_data_[*reply.redacted] = model;
          stream = redacted_stream(*reply.redacted, reply.turn.tool_calls);
        } else {
          std::string thinking;
          for (const auto& piece : reply.turn.thinking) thinking += piece;
          reply.turn.thinking_signature = seal(thinking, model);
          stream = corvanel::testing::anthropic_stream(reply.turn);
        }
      }
    }
    if (refusal) {
      const json error{{"type", "invalid_request_error"}, {"message", *refusal}};
      const std::string body = json{{"type", "error"}, {"error", error}}.dump();
      // Locals: see base/async/runtime.h.
      corvanel::testing::FakeHeaders headers{{"Content-Type", "application/json"}};
      co_await ex.respond(400, body, std::move(headers));
      co_return;
    }
    corvanel::testing::FakeHeaders headers{{"Content-Type", "text/event-stream"}};
    co_await ex.start_chunks(200, std::move(headers));
    co_await ex.chunk(stream);
    co_await ex.end_chunks();
  }

  mutable std::mutex mutex_;
  std::deque<FakeReply> replies_;
  std::vector<std::string> refusals_;
  std::map<std::string, std::string> issued_data_;  // data: the model it was given to
  corvanel::testing::FakeHttpServer server_;
};

engine::ModelSpec budget_model(std::string id = "claude-test") {
  engine::ModelSpec spec;
  spec.id = std::move(id);
  spec.label = "Claude Test";
  spec.context_window = 200'000;
  spec.max_output_tokens = 16'000;
  spec.thinking_levels = {store::ThinkingLevel::off, store::ThinkingLevel::low, store::ThinkingLevel::high};
  spec.thinking_style = engine::ThinkingStyle::budget;
  return spec;
}

ScriptedToolCall lookup_call(std::string id) { return {std::move(id), "lookup", {"{\"topic\":", "\"ATP\"}"}}; }

struct Loop {
  testing::TurnDriver t;
  StrictAnthropic api;
  std::shared_ptr<testing::FakeTool> lookup;

  explicit Loop(std::vector<Json> messages = {corvanel::testing::user("u1", "Quiz me on ATP")}) {
    lookup = t.add_tool("lookup", corvanel::tools::ToolKind::ordinary,
                        testing::object_schema(Json{{"topic", {{"type", "string"}}}}, Json::array({"topic"})));
    lookup->answer(testing::replies(corvanel::tools::text_reply("ATP stores energy", Json::object())));
    lookup->answer(testing::replies(corvanel::tools::text_reply("It is made in mitochondria", Json::object())));
    t.session = corvanel::testing::session_with(std::move(messages));
    t.session.id = "chat_1";
    auto built = providers::anthropic::build_anthropic_engine(t.runtime.executor(), {"sk-ant-test", api.base_url()},
                                                              budget_model());
    EXPECT_TRUE(built.has_value());
    if (built) t.real_engine = *built;
    t.thinking_level = store::ThinkingLevel::low;
  }
  // The chat's model changed by the learner: the same API, another model.
  void serve_with(const std::string& model) {
    auto built = providers::anthropic::build_anthropic_engine(t.runtime.executor(), {"sk-ant-test", api.base_url()},
                                                              budget_model(model));
    ASSERT_TRUE(built.has_value());
    t.real_engine = *built;
  }
  const session_ns::AssistantMessage& last_reply() const {
    for (auto it = t.session.messages.rbegin(); it != t.session.messages.rend(); ++it) {
      if (const auto* reply = std::get_if<session_ns::AssistantMessage>(&*it)) return *reply;
    }
    throw std::runtime_error("no reply");
  }
};

std::string reply_text(const session_ns::AssistantMessage& reply) {
  std::string out;
  for (const auto& block : reply.content) {
    if (const auto* text = std::get_if<session_ns::TextBlock>(&block)) out += text->text;
  }
  return out;
}

TEST(ThinkingToolLoop, EachStepSendsTheLoopsSealedThinkingBackUnchanged) {
  Loop loop;
  loop.api.push({ScriptedTurn{.thinking = {"The learner ", "wants ATP."}, .text = {"Let me check."},
                              .tool_calls = {lookup_call("toolu_1")}, .stop = "tool_use"}});
  // Without interleaved thinking the later steps of a loop think no more.
  loop.api.push({ScriptedTurn{.tool_calls = {lookup_call("toolu_2")}, .stop = "tool_use"}});
  loop.api.push({ScriptedTurn{.text = {"ATP stores energy."}}});
  testing::TurnRun run = loop.t.drive();

  EXPECT_TRUE(loop.api.refusals().empty()) << loop.api.refusals().front();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  EXPECT_EQ(reply_text(loop.last_reply()), "ATP stores energy.");
  const auto bodies = loop.api.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& body : bodies) EXPECT_EQ(body["thinking"]["type"], "enabled") << body.dump();
  const std::string thought = "The learner wants ATP.";
  const json sealed{{"type", "thinking"}, {"thinking", thought}, {"signature", seal(thought)}};
  EXPECT_EQ(bodies[2]["messages"][1]["content"][0].dump(), sealed.dump());

  // The seal is stored with the thinking, so that a later step built from the record has it.
  const auto& first = std::get<session_ns::AssistantMessage>(loop.t.session.messages.at(1));
  const auto& thinking = std::get<session_ns::ThinkingBlock>(first.content.at(0));
  EXPECT_EQ(thinking.text, "The learner wants ATP.");
  EXPECT_EQ(thinking.signature, seal("The learner wants ATP."));
}

TEST(ThinkingToolLoop, RedactedThinkingGoesBackAsItCame) {
  Loop loop;
  loop.api.push({ScriptedTurn{.tool_calls = {lookup_call("toolu_1")}}, "RW5jcnlwdGVk"});
  loop.api.push({ScriptedTurn{.text = {"Done."}}});
  testing::TurnRun run = loop.t.drive();

  EXPECT_TRUE(loop.api.refusals().empty()) << loop.api.refusals().front();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  const auto bodies = loop.api.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["messages"][1]["content"][0].dump(), R"({"type":"redacted_thinking","data":"RW5jcnlwdGVk"})");
  // Stored as thinking without text, its data beside it.
  const Json stored = session_ns::stored_message_to_json_value(loop.t.session.messages.at(1));
  EXPECT_EQ(stored["content"][0].dump(), R"({"type":"thinking","text":"","redacted":"RW5jcnlwdGVk"})");
}

// A record an older build wrote kept thinking as text only: a loop it left open goes on without
// thinking (the API refuses it with a budget and no opening thinking, and takes it without), and
// a later turn thinks again.
TEST(ThinkingToolLoop, AnOlderRecordsUnsignedThinkingIsNeverSentAndItsLoopStillAnswered) {
  Loop loop({corvanel::testing::user("u1", "Quiz me on ATP"),
             corvanel::testing::assistant("a1", {Json{{"type", "thinking"}, {"text", "An older build's thoughts"}},
                                                 corvanel::testing::tool_call("c1", "lookup", Json{{"topic", "ATP"}})}),
             corvanel::testing::tool_result("r1", "c1", "lookup")});
  loop.api.push({ScriptedTurn{.text = {"Answered."}}});
  testing::TurnRun run = loop.t.drive();

  EXPECT_TRUE(loop.api.refusals().empty()) << loop.api.refusals().front();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  EXPECT_EQ(reply_text(loop.last_reply()), "Answered.");
  const auto bodies = loop.api.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("thinking")) << bodies[0].dump();
  EXPECT_EQ(bodies[0].dump().find("An older build's thoughts"), std::string::npos);

  // The next message opens a loop of its own, with thinking.
  loop.t.session.messages.emplace_back(session_ns::UserMessage{.id = "u2", .content = "And ADP?"});
  loop.api.push({ScriptedTurn{.thinking = {"ADP next."}, .tool_calls = {lookup_call("toolu_2")}, .stop = "tool_use"}});
  loop.api.push({ScriptedTurn{.text = {"ADP has two."}}});
  run = loop.t.drive();
  EXPECT_TRUE(loop.api.refusals().empty()) << loop.api.refusals().front();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  const auto later = loop.api.bodies();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2]["thinking"]["type"], "enabled");
  EXPECT_EQ(later[2].dump().find("An older build's thoughts"), std::string::npos);
}

// A signature is valid only for the model that made it: after a tool loop with thinking on one
// model, a message on another and one back on the first are each answered, no request refused
// by the fake that binds each seal to its model. Each model gets back only its own thinking.
TEST(ThinkingToolLoop, ThinkingGoesBackOnlyToTheModelThatMadeIt) {
  Loop loop;
  loop.lookup->answer(testing::replies(corvanel::tools::text_reply("ADP has two phosphates", Json::object())));
  loop.api.push({ScriptedTurn{.thinking = {"First model thinks."}, .tool_calls = {lookup_call("toolu_1")}, .stop = "tool_use"}});
  loop.api.push({ScriptedTurn{.text = {"ATP stores energy."}}});
  testing::TurnRun run = loop.t.drive();
  ASSERT_EQ(run.outcome.end, TurnEnd::completed);

  loop.serve_with("claude-other");
  loop.t.session.messages.emplace_back(session_ns::UserMessage{.id = "u2", .content = "And ADP?"});
  loop.api.push({ScriptedTurn{.thinking = {"Second model thinks."}, .tool_calls = {lookup_call("toolu_2")}, .stop = "tool_use"}});
  loop.api.push({ScriptedTurn{.text = {"ADP has two."}}});
  run = loop.t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed) << run.outcome.failure_text.value_or("");

  loop.serve_with("claude-test");
  loop.t.session.messages.emplace_back(session_ns::UserMessage{.id = "u3", .content = "And AMP?"});
  loop.api.push({ScriptedTurn{.thinking = {"First model again."}, .tool_calls = {lookup_call("toolu_3")}, .stop = "tool_use"}});
  loop.api.push({ScriptedTurn{.text = {"AMP has one."}}});
  run = loop.t.drive();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed) << run.outcome.failure_text.value_or("");

  EXPECT_TRUE(loop.api.refusals().empty()) << loop.api.refusals().front();
  const auto bodies = loop.api.bodies();
  ASSERT_EQ(bodies.size(), 6u);
  for (const auto& body : bodies) {
    const std::string text = body.dump();
    const std::string model = body["model"];
    EXPECT_EQ(body["thinking"]["type"], "enabled") << text;
    // The other model's thinking goes back to neither as a sealed block.
    if (model == "claude-other") {
      EXPECT_EQ(text.find(seal("First model thinks.")), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find(seal("Second model thinks.", "claude-other")), std::string::npos) << text;
    }
  }
  EXPECT_NE(bodies[3].dump().find(seal("Second model thinks.", "claude-other")), std::string::npos);
  EXPECT_NE(bodies[5].dump().find(seal("First model again.")), std::string::npos);
}

// A loop left open on one model and continued on another goes on with no thinking budget for
// that request, as a loop an older build stored does, and is answered.
TEST(ThinkingToolLoop, ALoopContinuedOnAnotherModelGoesOnWithoutThinking) {
  Loop loop({corvanel::testing::user("u1", "Quiz me on ATP"),
             Json{{"role", "assistant"}, {"id", "a1"}, {"provider", "anthropic-api"}, {"model", "claude-test"},
                  {"content", Json::array({Json{{"type", "thinking"}, {"text", "Sealed for the first."},
                                                {"signature", seal("Sealed for the first.")}},
                                           corvanel::testing::tool_call("c1", "lookup", Json{{"topic", "ATP"}})})},
                  {"stopReason", "toolUse"}},
             corvanel::testing::tool_result("r1", "c1", "lookup")});
  loop.serve_with("claude-other");
  loop.api.push({ScriptedTurn{.text = {"Answered."}}});
  testing::TurnRun run = loop.t.drive();
  EXPECT_TRUE(loop.api.refusals().empty()) << loop.api.refusals().front();
  EXPECT_EQ(run.outcome.end, TurnEnd::completed);
  const auto bodies = loop.api.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("thinking")) << bodies[0].dump();
  EXPECT_EQ(bodies[0].dump().find("Sealed for the first."), std::string::npos) << bodies[0].dump();
}

}  // namespace
}  // namespace corvanel::agents::turn
