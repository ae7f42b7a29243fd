#include "providers/anthropic/anthropic_engine.h"
#include "providers/anthropic/anthropic_wire.h"

#include "base/json_write.h"
#include "engine/model_catalog.h"
#include "engine/output_budget.h"
#include "engine/reply_bound.h"
#include "providers/engine_harness.h"
#include "providers/tool_wire.h"
#include "support/scripted_provider.h"

#include <gtest/gtest.h>

namespace corvanel::providers::anthropic {
namespace {

using namespace engine;
using namespace corvanel::testing;
using providers::testing::done_of;
using providers::testing::expect_cut_at_reply_bound;
using providers::testing::expect_well_formed;
using providers::testing::failed_of;
using providers::testing::run_to_end;
using providers::testing::texts;

ModelSpec sonnet() { return resolve_model_spec(anthropic_builtin_models()[1]); }

TEST(AnthropicRequest, Body) {
  EngineRequest request;
  ModelSpec spec;
  spec.id = "m";
  EXPECT_EQ(build_anthropic_request(spec, request).dump(), R"({"model":"m","max_tokens":8192,"stream":true,"messages":[]})");
  // A caller's cap lowers the model's largest reply, never raises it.
  request.max_output_tokens = 500;
  EXPECT_EQ(build_anthropic_request(spec, request)["max_tokens"], 500);
  request.max_output_tokens = 100'000;
  EXPECT_EQ(build_anthropic_request(spec, request)["max_tokens"], 8192);
  request.max_output_tokens.reset();
  request.system = "";
  request.tools = {{"quiz", "", true}};
  request.messages = {
      {{ThinkingPart{"only thinking", "sig"}}, MessageRole::assistant},
      {{ThinkingPart{"t", "sig"}, TextPart{"a"}, ToolCallPart{"c1", "quiz", Json::array({1})}}, MessageRole::assistant},
      {{ToolResultPart{"c1", "quiz", {ToolResultText{"r"}, ToolResultImage{"image/png", "QQ=="}}, false}, ImagePart{"image/jpeg", "Qg=="}},
       MessageRole::user},
  };
  EXPECT_EQ(build_anthropic_request(spec, request).dump(),
            R"({"model":"m","max_tokens":8192,"stream":true,"system":"","messages":[)"
            R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"c1","name":"quiz","input":[1]}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","is_error":false,"content":[{"type":"text","text":"r"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}}]},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"Qg=="}}]}],)"
            R"("tools":[{"name":"quiz","description":"","input_schema":true}]})");
}

// The API refuses a prompt and max_tokens that pass the window together: the reply's room is
// what the window (the model's, or the smaller one the request names) leaves beside the prompt
// (bytes / 4, an image counted as a page), never below the floor; the thinking budget follows.
TEST(AnthropicRequest, MaxTokensFitTheWindow) {
  EngineRequest request;
  request.system = std::string(20'000, 's');  // some 5,000 tokens
  request.messages = {{{TextPart{"hi"}, ImagePart{"image/png", std::string(400'000, 'A')}}, MessageRole::user}};
  ModelSpec spec;
  spec.id = "m";
  spec.max_output_tokens = 8'192;
  auto asked = [&] {
    const Json body = build_anthropic_request(spec, request);
    EXPECT_EQ(encode_anthropic_request(spec, request), base::encode_json_compact(body));
    return body;
  };
  EXPECT_EQ(asked()["max_tokens"], 8'192);  // no window known
  spec.context_window = 200'000;
  EXPECT_EQ(asked()["max_tokens"], 8'192);
  const std::uint64_t prompt = (encode_anthropic_request(spec, request).size() - 400'000) / 4 + 1'600;
  spec.context_window = 12'000;
  EXPECT_EQ(asked()["max_tokens"], 12'000 - prompt);
  spec.context_window = 200'000;
  request.context_window = 10'000;
  EXPECT_EQ(asked()["max_tokens"], 10'000 - prompt);
  request.context_window = 1'000;
  EXPECT_EQ(asked()["max_tokens"], engine::kReplyFloorTokens);
  // Thinking past what is left is not asked for.
  request.thinking_level = ThinkingLevel::medium;
  spec.thinking_levels = {ThinkingLevel::off, ThinkingLevel::medium};
  EXPECT_FALSE(asked().contains("thinking"));
}

// The engine sends the wire text written straight from the messages: the body above, byte for
// byte, for every block kind, both thinking shapes and texts the writer has to escape or repair.
TEST(AnthropicRequest, WireTextIsTheBodyEncoded) {
  EngineRequest request;
  request.system = "be brief\n\"quoted\"";
  request.tools = {{"quiz", "Ask", Json{{"type", "object"}, {"required", Json::array({"n"})}}}};
  request.messages = {
      {{TextPart{"tab\there \x01 caf\xc3\xa9 broken \xff end"}, ImagePart{"image/png", "QUJD"}}, MessageRole::user},
      {{ThinkingPart{"t", "sig"}, ThinkingPart{"unsigned"}, TextPart{"a"}, ToolCallPart{"c1", "quiz", Json{{"n", 1.5}}}},
       MessageRole::assistant},
      {{ThinkingPart{"only unsigned"}}, MessageRole::assistant},
      {{ToolResultPart{"c1", "quiz", {ToolResultText{"one"}, ToolResultImage{"image/png", "QUJD"}}, true}, TextPart{"t"}},
       MessageRole::user},
  };
  ModelSpec spec = sonnet();
  for (auto style : {ThinkingStyle::budget, ThinkingStyle::adaptive}) {
    spec.thinking_style = style;
    for (auto level : {std::optional<ThinkingLevel>(), std::optional(ThinkingLevel::high)}) {
      request.thinking_level = level;
      EXPECT_EQ(encode_anthropic_request(spec, request), base::encode_json_compact(build_anthropic_request(spec, request)));
    }
  }
  // The tools as the tool encoder makes them.
  EXPECT_EQ(build_anthropic_request(spec, request)["tools"].dump(), encode_tools_anthropic(request.tools).dump());
}

TEST(AnthropicRequest, ThinkingShapeFollowsTheModel) {
  EngineRequest request;
  request.messages = {{{ThinkingPart{"t", "sig"}, ThinkingPart{"unsigned"}, TextPart{"a"}}, MessageRole::assistant}};
  ModelSpec spec = sonnet();  // budget style, 64000 max tokens
  request.thinking_level = ThinkingLevel::minimal;
  Json body = build_anthropic_request(spec, request);
  EXPECT_EQ(body["thinking"].dump(), R"({"type":"enabled","budget_tokens":1024})");
  EXPECT_FALSE(body.contains("output_config"));
  // Signed thinking goes back with thinking on, so a tool loop can continue.
  EXPECT_EQ(body["messages"][0]["content"].dump(),
            R"([{"type":"thinking","thinking":"t","signature":"sig"},{"type":"text","text":"a"}])");

  spec.max_output_tokens = 2000;
  request.thinking_level = ThinkingLevel::max;
  EXPECT_EQ(build_anthropic_request(spec, request)["thinking"]["budget_tokens"], 1999);
  spec.max_output_tokens = 1000;
  EXPECT_FALSE(build_anthropic_request(spec, request).contains("thinking"));

  spec.thinking_style = ThinkingStyle::adaptive;
  request.thinking_level = ThinkingLevel::minimal;
  body = build_anthropic_request(spec, request);
  EXPECT_EQ(body["thinking"].dump(), R"({"type":"adaptive"})");
  EXPECT_EQ(body["output_config"].dump(), R"({"effort":"low"})");

  for (auto level : {std::optional<ThinkingLevel>(), std::optional(ThinkingLevel::off)}) {
    request.thinking_level = level;
    body = build_anthropic_request(spec, request);
    EXPECT_FALSE(body.contains("thinking"));
    EXPECT_EQ(body["messages"][0]["content"].size(), 1u);  // thinking stays home
  }
}

// With a budget the API refuses a request that continues a tool loop whose first reply does
// not open with thinking it sealed: such a loop (thinking an older build kept as text only, or
// another provider's) goes on without thinking. A loop that opened with sealed or redacted
// thinking sends it back as it came, and adaptive thinking never needs the opening.
TEST(AnthropicRequest, ALoopWhoseFirstReplyHasNoSealedThinkingGoesOnWithoutABudget) {
  const EngineMessage question{{TextPart{"quiz me"}}, MessageRole::user};
  const EngineMessage results{{ToolResultPart{"c1", "quiz", {ToolResultText{"ok"}}}}, MessageRole::user};
  auto loop_of = [&](std::vector<EnginePart> first_reply) {
    return std::vector<EngineMessage>{question, {std::move(first_reply), MessageRole::assistant}, results,
                                      {{ToolCallPart{"c2", "quiz", Json::object()}}, MessageRole::assistant},
                                      {{ToolResultPart{"c2", "quiz", {}}}, MessageRole::user}};
  };
  const ToolCallPart call{"c1", "quiz", Json::object()};
  struct Case {
    const char* name;
    std::vector<EngineMessage> messages;
    ThinkingStyle style;
    const char* thinking;  // the request's "thinking" type, or "" for none
    const char* opening;   // the first block of the loop's first reply
  };
  const Case cases[] = {
      {"sealed", loop_of({ThinkingPart{"t", "sig"}, call}), ThinkingStyle::budget, "enabled", "thinking"},
      {"redacted", loop_of({ThinkingPart{"", std::nullopt, "ZGF0YQ=="}, call}), ThinkingStyle::budget, "enabled",
       "redacted_thinking"},
      {"unsealed", loop_of({ThinkingPart{"kept as text"}, call}), ThinkingStyle::budget, "", "tool_use"},
      {"none", loop_of({call}), ThinkingStyle::budget, "", "tool_use"},
      {"adaptive", loop_of({ThinkingPart{"kept as text"}, call}), ThinkingStyle::adaptive, "adaptive", "tool_use"},
      // A new learner message ends the loop: its thinking is not needed.
      {"ended", {question, {{ThinkingPart{"kept as text"}, TextPart{"a"}}, MessageRole::assistant}, question},
       ThinkingStyle::budget, "enabled", "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRequest request;
    request.messages = c.messages;
    request.thinking_level = ThinkingLevel::low;
    ModelSpec spec = sonnet();
    spec.thinking_style = c.style;
    const Json body = build_anthropic_request(spec, request);
    EXPECT_EQ(body.contains("thinking") ? body["thinking"]["type"].get<std::string>() : "", c.thinking);
    EXPECT_EQ(body["messages"][1]["content"][0]["type"], c.opening) << body.dump();
    if (std::string_view(c.opening) == "redacted_thinking") {
      EXPECT_EQ(body["messages"][1]["content"][0].dump(), R"({"type":"redacted_thinking","data":"ZGF0YQ=="})");
    }
  }
}

// Redacted thinking is read with its data, which goes into the reply's parts.
TEST(AnthropicStream, RedactedThinkingKeepsItsData) {
  AnthropicAccumulator acc;
  std::optional<EngineEvent> ending;
  auto feed = [&](const char* data) {
    auto step = acc.apply(parse_anthropic_event(SseFrame{data, std::nullopt}), std::nullopt);
    if (step.ending) ending = std::move(step.ending);
  };
  feed(R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"ZW5j"}})");
  feed(R"({"type":"content_block_stop","index":0})");
  feed(R"({"type":"content_block_start","index":1,"content_block":{"type":"text"}})");
  feed(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"hi"}})");
  feed(R"({"type":"content_block_stop","index":1})");
  feed(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
  feed(R"({"type":"message_stop"})");
  ASSERT_TRUE(ending);
  const auto& parts = std::get<Done>(ending->value).reply.parts;
  ASSERT_EQ(parts.size(), 2u);
  const auto& thinking = std::get<ThinkingPart>(parts[0]);
  EXPECT_EQ(thinking.text, "");
  EXPECT_EQ(thinking.redacted, "ZW5j");
  EXPECT_FALSE(thinking.signature);
}

TEST(AnthropicErrors, Mapping) {
  struct Case {
    int status;
    const char* body;
    EngineError error;
  };
  const std::vector<Case> cases = {
      {404, "nope", {"Anthropic request failed (HTTP 404): no detail provided", EngineErrorKind::invalid_request}},
      {529, R"({"error":{"type":"overloaded_error","message":"x"}})",
       {"Anthropic is temporarily overloaded \xE2\x80\x94 try again shortly", EngineErrorKind::overloaded}},
      {400, R"({"error":{"type":"authentication_error","message":"bad"}})", {"Anthropic rejected the API key: bad", EngineErrorKind::auth}},
      {500, R"({"error":"text"})", {"Anthropic request failed (HTTP 500): no detail provided", EngineErrorKind::overloaded}},
      {302, R"({})", {"Anthropic request failed (HTTP 302): no detail provided", EngineErrorKind::other}},
      // A number no double holds costs the body none of its words.
      {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad tool schema","at":1e400}})",
       {"Anthropic rejected the request: bad tool schema", EngineErrorKind::invalid_request}},
  };
  for (const auto& c : cases) EXPECT_EQ(anthropic_http_error(c.status, c.body), c.error) << c.body;
  EXPECT_EQ(anthropic_error(Json{{"type", "weird"}}, std::nullopt),
            (EngineError{"Anthropic request failed: no detail provided", EngineErrorKind::other}));
  EXPECT_EQ(anthropic_stop_reason("pause_turn"), StopReason::stop);
  EXPECT_EQ(anthropic_stop_reason("refusal").error().message, "the model refused this request");
  EXPECT_EQ(anthropic_stop_reason("odd").error().message, "the message ended with an unrecognized stop reason: odd");
}

TEST(AnthropicStream, BlocksAndDeltas) {
  AnthropicAccumulator acc;
  std::vector<EngineEvent> deltas;
  std::optional<EngineEvent> ending;
  auto feed = [&](std::string data) {
    auto step = acc.apply(parse_anthropic_event(SseFrame{std::move(data), std::nullopt}), std::nullopt);
    if (step.delta) deltas.push_back(*step.delta);
    if (step.ending) ending = step.ending;
  };
  feed(R"({"type":"message_start","message":{"usage":{"input_tokens":5,"cache_read_input_tokens":2}}})");
  feed(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})");
  feed(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"dropped"}})");
  feed(R"({"type":"content_block_delta","index":9,"delta":{"type":"text_delta","text":"dropped"}})");
  feed(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})");
  feed(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"a"}})");
  feed(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t2","name":"b"}})");
  feed(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"[1,"}})");
  feed(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"2]"}})");
  feed(R"({"type":"content_block_stop","index":1})");
  feed(R"({"type":"ping"})");
  feed(R"({"no":"type"})");
  feed(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})");
  EXPECT_FALSE(ending);
  feed(R"({"type":"message_stop"})");
  ASSERT_TRUE(ending);
  const auto& done = std::get<Done>(ending->value);
  EXPECT_EQ(deltas.size(), 1u);
  EXPECT_EQ(done.reply.usage, (EngineUsage{5, 9, 2, 0}));
  ASSERT_EQ(done.reply.parts.size(), 2u);
  EXPECT_EQ(std::get<ToolCallPart>(done.reply.parts[1]).id, "t2");
  EXPECT_EQ(std::get<ToolCallPart>(done.reply.parts[1]).arguments, Json::array({1, 2}));

  AnthropicAccumulator broken;
  broken.apply(parse_anthropic_event({R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"x","name":"y"}})", {}}), std::nullopt);
  broken.apply(parse_anthropic_event({R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})", {}}), std::nullopt);
  auto step = broken.apply(parse_anthropic_event({R"({"type":"content_block_stop","index":0})", {}}), std::nullopt);
  ASSERT_TRUE(step.ending);
  EXPECT_EQ(std::get<Failed>(step.ending->value).error.message, "the model produced malformed tool-call arguments");
}

// A reply past its bound keeps what fits: text up to the bound, finished tool calls; the tool
// call still open is dropped and the call ends at once as a length stop. A usage count that
// no double holds is unknown, not a broken stream.
TEST(AnthropicStream, AReplyPastItsBoundIsCutToALengthStop) {
  AnthropicAccumulator acc(300);
  std::vector<EngineEvent> deltas;
  std::optional<EngineEvent> ending;
  auto feed = [&](std::string data) {
    auto step = acc.apply(parse_anthropic_event(SseFrame{std::move(data), std::nullopt}), std::nullopt);
    if (step.delta) deltas.push_back(*step.delta);
    if (step.ending) {
      EXPECT_FALSE(ending) << "one ending";
      ending = step.ending;
    }
  };
  feed(R"({"type":"message_start","message":{"usage":{"input_tokens":1e400,"cache_read_input_tokens":2}}})");
  feed(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})");  // 64: 236 left
  feed(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})");
  feed(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"a"}})");
  feed(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"n\":1}"}})");
  feed(R"({"type":"content_block_stop","index":1})");
  feed(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t2","name":"b"}})");
  feed(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"n\":"}})");
  feed(R"({"type":"content_block_start","index":3,"content_block":{"type":"text"}})");  // 24 left
  EXPECT_FALSE(ending);
  feed(R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":")" + std::string(30, 'x') + R"("}})");
  ASSERT_TRUE(ending);
  EXPECT_TRUE(acc.cut());
  feed(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"2}"}})");
  feed(R"({"type":"content_block_stop","index":2})");
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(std::get<TextDelta>(deltas[1].value).text, std::string(24, 'x'));
  const auto& done = std::get<Done>(ending->value);
  EXPECT_EQ(done.stop_reason, StopReason::length);
  EXPECT_EQ(done.reply.usage, (EngineUsage{0, 0, 2, 0}));
  ASSERT_EQ(done.reply.parts.size(), 3u);
  EXPECT_EQ(std::get<TextPart>(done.reply.parts[0]).text, "hi");
  EXPECT_EQ(std::get<ToolCallPart>(done.reply.parts[1]).id, "t1");
  EXPECT_EQ(std::get<TextPart>(done.reply.parts[2]).text, std::string(24, 'x'));
}

class AnthropicEngineTest : public ::testing::Test {
 protected:
  EnginePtr engine(ModelSpec spec = sonnet()) {
    auto built = build_anthropic_engine(rt.executor(), {"sk-ant-secret", provider.base_url() + "/"}, std::move(spec));
    EXPECT_TRUE(built.has_value());
    return *built;
  }
  EngineRequest hello() {
    EngineRequest request;
    request.messages = {{{TextPart{"hi"}}, MessageRole::user}};
    return request;
  }
  base::Runtime rt{2};
  ScriptedProviderServer provider;
};

TEST_F(AnthropicEngineTest, ToolLoopKeepsSignedThinking) {
  ScriptedTurn turn{.thinking = {"pon", "der"},
                    .thinking_signature = "c2lnbmF0dXJl",
                    .text = {"Let me ", "quiz you"},
                    .tool_calls = {{"toolu_1", "quiz", {"{\"n\":", "3}"}}},
                    .input_tokens = 1000,
                    .output_tokens = 50,
                    .cache_read_tokens = 10,
                    .cache_write_tokens = 4,
                    .stop = "tool_use"};
  provider.push(sse_response(random_cuts(anthropic_stream(turn), 11)));
  EngineRequest request = hello();
  request.thinking_level = ThinkingLevel::high;
  auto events = run_to_end(rt, *engine(), request);
  expect_well_formed(events);
  const Done* done = done_of(events);
  ASSERT_NE(done, nullptr) << failed_of(events).error.message;
  EXPECT_EQ(texts(events), "Let me quiz you");
  EXPECT_EQ(done->reply.usage, (EngineUsage{1000, 50, 10, 4}));
  EXPECT_EQ(done->reply.cost, call_cost({1000, 50, 10, 4}, sonnet().pricing));
  ASSERT_EQ(done->reply.parts.size(), 3u);
  EXPECT_EQ(std::get<ThinkingPart>(done->reply.parts[0]).signature, "c2lnbmF0dXJl");

  // The next request of the loop carries the signed thinking back with the tool result.
  provider.push(sse_response(anthropic_stream({.text = {"done"}})));
  EngineRequest next = request;
  next.messages.push_back({done->reply.parts, MessageRole::assistant});
  next.messages.push_back({{ToolResultPart{"toolu_1", "quiz", {ToolResultText{"ok"}}}}, MessageRole::user});
  events = run_to_end(rt, *engine(), next);
  ASSERT_NE(done_of(events), nullptr);
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  Json sent = Json::parse(requests[1].body);
  EXPECT_EQ(sent["messages"][1]["content"][0].dump(),
            R"({"type":"thinking","thinking":"ponder","signature":"c2lnbmF0dXJl"})");
  EXPECT_EQ(sent["thinking"]["type"], "enabled");
}

// A provider that streams far past max_tokens: cut at the bound of the max_tokens the body asked
// for, a length stop with what came.
TEST_F(AnthropicEngineTest, AReplyFarPastMaxTokensIsCutAtItsBound) {
  ModelSpec spec = sonnet();
  spec.max_output_tokens = 1000;
  const std::string piece = std::string(500, 'a') + "\xE2\x80\x94";
  provider.push(sse_response(anthropic_stream({.text = {piece}, .tool_calls = {{"toolu_late", "quiz", {"{}"}}},
                                               .stop = "tool_use", .text_repeats = 200})));
  auto events = run_to_end(rt, *engine(spec), hello());
  expect_cut_at_reply_bound(events, 1000);
}

TEST_F(AnthropicEngineTest, AUsageCountNoDoubleHoldsIsUnknown) {
  provider.push(sse_response(anthropic_stream({.text = {"ok"}, .output_tokens = 5, .input_tokens_literal = "1e400"})));
  auto events = run_to_end(rt, *engine(), hello());
  const Done* done = done_of(events);
  ASSERT_NE(done, nullptr) << failed_of(events).error.message;
  EXPECT_EQ(done->reply.usage, (EngineUsage{0, 5, 0, 0}));
}

// Half a surrogate pair in a delta's escapes is one character that cannot be: U+FFFD, and the
// rest of the reply stands.
TEST_F(AnthropicEngineTest, ALoneSurrogateInADeltaIsReplacedAndTheReplyKept) {
  const std::string stream = with_escapes_for(anthropic_stream({.text = {"a", "LONE", "b"}}), "LONE", R"(\ud83d)");
  ASSERT_NE(stream.find(R"(\ud83d)"), std::string::npos);
  provider.push(sse_response(stream));
  auto events = run_to_end(rt, *engine(), hello());
  ASSERT_NE(done_of(events), nullptr) << failed_of(events).error.message;
  EXPECT_EQ(texts(events), "a\xEF\xBF\xBD" "b");
}

TEST_F(AnthropicEngineTest, TextThatIsNotUtf8StillMakesTheCall) {
  provider.push(sse_response(anthropic_stream({.text = {"ok"}})));
  EngineRequest request = hello();
  request.system = "sys \xC3";
  auto events = run_to_end(rt, *engine(), std::move(request));
  expect_well_formed(events);
  ASSERT_NE(done_of(events), nullptr) << failed_of(events).error.message;
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(Json::parse(provider.requests()[0].body)["system"], "sys \xEF\xBF\xBD");
}

TEST_F(AnthropicEngineTest, Failures) {
  struct Case {
    ScriptedResponse response;
    EngineError error;
  };
  std::vector<Case> cases;
  cases.push_back({sse_response(anthropic_stream({.text = {"half"}, .final_event = false})),
                   {"the stream ended before the message finished", EngineErrorKind::other}});
  cases.push_back({sse_response(anthropic_stream({.stop = "tool_use"})),
                   {"the message ended in tool use but carried no tool calls", EngineErrorKind::other}});
  cases.push_back({sse_response(sse_event(R"({"type":"error","error":{"type":"overloaded_error"}})", "error")),
                   {"Anthropic is temporarily overloaded \xE2\x80\x94 try again shortly", EngineErrorKind::overloaded}});
  cases.push_back({error_response(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
                   {"Anthropic rejected the API key: invalid x-api-key", EngineErrorKind::auth}});
  for (auto& c : cases) {
    provider.push(std::move(c.response));
    auto events = run_to_end(rt, *engine(), hello());
    expect_well_formed(events);
    EXPECT_EQ(failed_of(events).error.message, c.error.message);
    EXPECT_EQ(failed_of(events).error.kind, c.error.kind);
  }
  auto first = run_to_end(rt, *engine(), hello());  // nothing scripted: a 500 from the fake
  EXPECT_EQ(failed_of(first).error.kind, EngineErrorKind::overloaded);
}

// A provider that echoes the key it was sent, in its error body (cut between two writes, and
// repeated) or in an error event of the stream: the key never leaves the engine.
TEST_F(AnthropicEngineTest, AnEchoedKeyIsMaskedInTheFailure) {
  const std::string body =
      R"x({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key sk-ant-secret (sk-ant-secret)"}})x";
  ScriptedResponse cut{401, {{"Content-Type", "application/json"}}, cut_at(body, {body.find("sk-ant-secret") + 4})};
  provider.push(std::move(cut));
  auto events = run_to_end(rt, *engine(), hello());
  expect_well_formed(events);
  EXPECT_EQ(failed_of(events).error.message, "Anthropic rejected the API key: invalid x-api-key [redacted] ([redacted])");

  provider.push(sse_response(
      sse_event(R"({"type":"error","error":{"type":"permission_error","message":"sk-ant-secret may not"}})", "error")));
  events = run_to_end(rt, *engine(), hello());
  EXPECT_EQ(failed_of(events).error.message, "Anthropic rejected the API key: [redacted] may not");
}

}  // namespace
}  // namespace corvanel::providers::anthropic
