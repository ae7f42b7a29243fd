/*
 * Checks the chat completions wire in both directions. On the way out, an EngineRequest and a
 * ModelSpec become a body, either a Json tree from build_chat_completions_request or text from
 * encode_chat_completions_request, and several tests hold the two to the same bytes. On the way
 * in, parse_chat_completions_chunk turns the data of one stream event into a ChatChunk, an
 * EndMarker or an EngineError. ChatCompletionsAccumulator gathers the chunks in arrival order,
 * appends deltas to the caller's vector and ends, through finish or failed, in a Done or Failed
 * event.
 */
#include "providers/openai/chat_wire.h"

#include "base/json_write.h"
#include "engine/output_budget.h"
#include "providers/tool_wire.h"
#include "providers/wire_turns.h"

#include <gtest/gtest.h>

namespace corvanel::providers::openai {
namespace {

using namespace engine;

// With nullopt the body has no max_tokens key; with 4096 it says "max_tokens":4096, unless a
// context window lowers it.
ModelSpec spec_with_max(std::optional<std::uint64_t> max) {
  ModelSpec spec;
  spec.id = "m1";
  spec.label = "m1";
  spec.max_output_tokens = max;
  return spec;
}

EngineMessage user(std::vector<EnginePart> parts) { return {std::move(parts), MessageRole::user}; }
EngineMessage assistant(std::vector<EnginePart> parts) { return {std::move(parts), MessageRole::assistant}; }

// Compares whole dumps, so the order of the keys is checked as well as their values: Json keeps
// insertion order, and messages stands after the options and before tools.
TEST(ChatRequest, KeysInOrder) {
  EngineRequest request;
  EXPECT_EQ(build_chat_completions_request(spec_with_max(std::nullopt), request).dump(),
            R"({"model":"m1","stream":true,"stream_options":{"include_usage":true},"messages":[]})");
  // A system prompt that is set but empty still makes a system message, while the unset one above
  // leaves messages empty.
  request.system = "";
  request.tools = {{"quiz", "Ask", Json{{"type", "object"}, {"additionalProperties", false}}}};
  request.thinking_level = ThinkingLevel::xhigh;
  EXPECT_EQ(build_chat_completions_request(spec_with_max(4096), request).dump(),
            R"({"model":"m1","stream":true,"stream_options":{"include_usage":true},"max_tokens":4096,)"
            R"("messages":[{"role":"system","content":""}],"tools":[{"type":"function","function":{"name":"quiz",)"
            R"("description":"Ask","parameters":{"type":"object","additionalProperties":false}}}],"reasoning_effort":"high"})");
  // A null effort stands for a key that must be missing: off sends no reasoning_effort at all. The
  // top levels share one value, so max goes out as "high" just as xhigh does above.
  for (auto [level, effort] : std::vector<std::pair<ThinkingLevel, const char*>>{
           {ThinkingLevel::off, nullptr}, {ThinkingLevel::minimal, "minimal"}, {ThinkingLevel::max, "high"}}) {
    request.thinking_level = level;
    Json body = build_chat_completions_request(spec_with_max(1), request);
    // The missing case asks contains, because operator[] on a non-const Json would add the key as
    // null instead of showing that it is absent.
    if (effort) EXPECT_EQ(body["reasoning_effort"], effort);
    else EXPECT_FALSE(body.contains("reasoning_effort"));
  }
}

TEST(ChatRequest, Messages) {
  EngineRequest request;
  // The three assistant messages become one: thinking is left out, "a" and "b" join to "ab", and
  // c1 and c2 share one tool_calls list. Results turn into tool messages ahead of the user's own
  // content, so that they directly follow the calls they answer. Two result texts join with a
  // newline, an empty result is "", and the error flag on c1 does not show. The user texts and
  // images then fill one array of four entries.
  request.messages = {
      assistant({ThinkingPart{"hm"}}),
      assistant({TextPart{"a"}, ThinkingPart{"x"}, TextPart{"b"}, ToolCallPart{"c1", "quiz", Json{{"n", 1}}}}),
      assistant({ToolCallPart{"c2", "quiz", Json::object()}}),
      user({ToolResultPart{"c1", "quiz", {ToolResultText{"one"}, ToolResultText{"two"}}, true},
            ToolResultPart{"c2", "quiz", {}, false}, TextPart{"next"}}),
      user({TextPart{"t"}, ImagePart{"image/png", "QUJD"}}),
      user({ImagePart{"image/png", "QUJD"}}),
  };
  Json messages = build_chat_completions_request(spec_with_max(1), request)["messages"];
  // Consecutive messages of one role go as one: many local chat templates refuse two in a row.
  EXPECT_EQ(messages.dump(),
            R"([{"role":"assistant","content":"ab","tool_calls":[{"id":"c1","type":"function","function":{"name":"quiz","arguments":"{\"n\":1}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"quiz","arguments":"{}"}}]},)"
            R"({"role":"tool","tool_call_id":"c1","content":"one\ntwo"},{"role":"tool","tool_call_id":"c2","content":""},)"
            R"({"role":"user","content":[{"type":"text","text":"next"},{"type":"text","text":"t"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]}])");
}

// An assistant message's content is its texts joined, whichever of them are empty; null when
// they are all empty and it calls a tool; no message at all with neither.
TEST(ChatRequest, AssistantContentIsItsTextsJoined) {
  const Json call = Json{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "quiz"}, {"arguments", "{}"}}}};
  struct Case {
    std::vector<EnginePart> parts;
    std::string messages;
  };
  // Text is joined wherever it stands: "a", "" and "c" give "ac" across the thinking part, and
  // "after" becomes the content although it follows the call. A lone empty text yields no message,
  // but beside a call the message has to stay to carry it, with null content.
  const std::vector<Case> cases = {
      {{TextPart{"only"}}, R"([{"role":"assistant","content":"only"}])"},
      {{TextPart{""}, TextPart{"b"}}, R"([{"role":"assistant","content":"b"}])"},
      {{TextPart{"a"}, TextPart{""}, ThinkingPart{"x"}, TextPart{"c"}}, R"([{"role":"assistant","content":"ac"}])"},
      {{TextPart{""}}, "[]"},
      {{TextPart{""}, ToolCallPart{"c1", "quiz", Json::object()}},
       R"([{"role":"assistant","content":null,"tool_calls":[)" + call.dump() + "]}]"},
      {{ToolCallPart{"c1", "quiz", Json::object()}, TextPart{"after"}},
       R"([{"role":"assistant","content":"after","tool_calls":[)" + call.dump() + "]}]"},
  };
  for (const Case& c : cases) {
    EngineRequest request;
    request.messages = {assistant(c.parts)};
    const ModelSpec spec = spec_with_max(std::nullopt);
    EXPECT_EQ(build_chat_completions_request(spec, request)["messages"].dump(), c.messages);
    EXPECT_EQ(encode_chat_completions_request(spec, request),
              base::encode_json_compact(build_chat_completions_request(spec, request)));
  }
}

// The body is sized from an estimate: a request far larger than it (long tool arguments, big
// schemas) is still written whole.
TEST(ChatRequest, BodiesPastTheirEstimateAreWrittenWhole) {
  EngineRequest request;
  // The body comes to about 900,000 bytes: two such strings in the arguments make 600,000, the
  // schema's descriptions 200 times 500, and the user's 100,000 quotes double to 200,000 once they
  // are escaped with a backslash.
  const std::string long_text(300'000, 'q');
  Json schema = Json::object();
  for (int i = 0; i < 200; ++i) schema["p" + std::to_string(i)] = {{"type", "string"}, {"description", long_text.substr(0, 500)}};
  request.tools = {{"quiz", "Ask", schema}};
  request.messages = {assistant({ToolCallPart{"c1", "quiz", Json{{"n", Json::array({long_text, long_text})}}}}),
                      user({TextPart{std::string(100'000, '"')}})};
  const ModelSpec spec = spec_with_max(std::nullopt);
  EXPECT_EQ(encode_chat_completions_request(spec, request),
            base::encode_json_compact(build_chat_completions_request(spec, request)));
}

TEST(ChatRequest, ImageInAToolResultGoesInTheUserMessageAfterIt) {
  EngineRequest request;
  // The tool message's content is a plain string, so a fixed note takes the image's place there,
  // joined to "see" by a newline as a second result text would be, and the image itself goes into
  // a user message.
  request.messages = {user({ToolResultPart{"c1", "shot", {ToolResultText{"see"}, ToolResultImage{"image/png", "QUJD"}}}})};
  Json messages = build_chat_completions_request(spec_with_max(1), request)["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[0]["content"], "see\n" + std::string(kResultImageFollowsText));
  EXPECT_EQ(messages[1].dump(),
            R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]})");
}

// The engine sends the wire text written straight from the messages; it must be the body
// above, byte for byte, also for texts the writer has to escape or repair.
TEST(ChatRequest, WireTextIsTheBodyEncoded) {
  EngineRequest request;
  request.system = "be brief\n\"quoted\"";
  request.tools = {{"quiz", "Ask", Json{{"type", "object"}, {"required", Json::array({"n"})}}}};
  request.thinking_level = ThinkingLevel::low;
  // The first text mixes a tab, a control character, valid UTF-8 and a byte that cannot occur in
  // UTF-8. The spaces after its hex escapes matter in the source: such an escape takes in all the
  // hex digits that follow, so \xff set right before "end" would swallow the e. The last message
  // has no parts and yields no message in either form.
  request.messages = {
      user({TextPart{"tab\there \x01 caf\xc3\xa9 broken \xff end"}}),
      assistant({TextPart{"a"}, ToolCallPart{"c1", "quiz", Json{{"n", 1.5}, {"s", "\u00e9"}}}}),
      user({ToolResultPart{"c1", "quiz", {ToolResultText{"one"}, ToolResultImage{"image/png", "QUJD"}}, false},
            TextPart{"t"}, ImagePart{"image/png", "QUJD"}}),
      assistant({}),
  };
  for (auto max : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{8192}}) {
    const ModelSpec spec = spec_with_max(max);
    // Compared through encode_json_compact and not dump(), which by default throws on bytes that
    // are not UTF-8, such as the \xff above.
    EXPECT_EQ(encode_chat_completions_request(spec, request),
              base::encode_json_compact(build_chat_completions_request(spec, request)));
  }
}

// The tools are written straight from their definitions: the list the tool encoder makes.
TEST(ChatRequest, ToolsAreTheEncodedToolList) {
  EngineRequest request;
  request.messages = {user({TextPart{"q"}})};
  request.tools = {{"quiz", "Ask \"one\"", Json{{"type", "object"}, {"required", Json::array({"n"})}}},
                   {"note", "", Json{{"type", "object"}, {"properties", Json::object()}}}};
  const Json body = build_chat_completions_request(spec_with_max(std::nullopt), request);
  EXPECT_EQ(body["tools"].dump(), encode_tools_chat_completions(request.tools).dump());
  EXPECT_EQ(encode_chat_completions_request(spec_with_max(std::nullopt), request), base::encode_json_compact(body));
}

TEST(ChatChunk, Reading) {
  // Whitespace around the marker is ignored, but its case counts: [done] is read as JSON below and
  // fails.
  EXPECT_TRUE(std::holds_alternative<EndMarker>(parse_chat_completions_chunk(" \n[DONE]\n ")));
  for (const char* malformed : {"[done]", "", "{", "{} x"}) {
    auto result = parse_chat_completions_chunk(malformed);
    ASSERT_TRUE(std::holds_alternative<EngineError>(result)) << malformed;
    EXPECT_EQ(std::get<EngineError>(result).message, "the stream sent malformed data (not JSON)");
  }
  auto chunk = std::get<ChatChunk>(parse_chat_completions_chunk(
      R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":-1,"prompt_tokens_details":{"cached_tokens":2}}})"));
  EXPECT_TRUE(chunk.usage_present);
  EXPECT_EQ(chunk.prompt_tokens, 5u);
  EXPECT_EQ(chunk.completion_tokens, 0u);
  EXPECT_EQ(chunk.cached_tokens, 2u);
  EXPECT_FALSE(std::get<ChatChunk>(parse_chat_completions_chunk(R"({"usage":null})")).usage_present);

  // Fields sent empty are mostly treated as not sent. Empty content and an empty id read as
  // absent, so an id from an earlier chunk is not replaced by nothing, and a call without an index
  // reads as 0 here. An empty finish_reason stays "", which chat_finish_reason refuses as
  // unrecognized.
  chunk = std::get<ChatChunk>(parse_chat_completions_chunk(
      R"({"choices":[{"delta":{"content":"","reasoning_content":null,"reasoning":"r",)"
      R"("tool_calls":[{"id":"a","function":{"name":"f","arguments":"{"}},{"index":5,"id":"","function":{"arguments":""}}]},)"
      R"("finish_reason":""}]})"));
  EXPECT_FALSE(chunk.content);
  EXPECT_FALSE(chunk.reasoning);  // reasoning_content is present, so reasoning is not read
  ASSERT_EQ(chunk.tool_calls.size(), 2u);
  EXPECT_EQ(chunk.tool_calls[0].index, 0u);
  EXPECT_EQ(chunk.tool_calls[0].id, "a");
  EXPECT_EQ(chunk.tool_calls[1].index, 5u);
  EXPECT_FALSE(chunk.tool_calls[1].id);
  EXPECT_EQ(chunk.finish_reason, "");
  EXPECT_EQ(std::get<ChatChunk>(parse_chat_completions_chunk(R"({"choices":[{"delta":{"reasoning":"r"}}]})")).reasoning, "r");
  EXPECT_EQ(std::get<EngineError>(parse_chat_completions_chunk(R"({"error":null})")),
            (EngineError{"the endpoint reported an error: no detail provided", EngineErrorKind::other}));
}

TEST(ChatErrors, FinishReasonsAndStatuses) {
  // function_call means tool use, as tool_calls does in the accumulator test. A missing reason and
  // an empty one are different failures: the first says that the stream stopped early, the second
  // that it ended in a word not known here.
  EXPECT_EQ(chat_finish_reason("stop"), StopReason::stop);
  EXPECT_EQ(chat_finish_reason("length"), StopReason::length);
  EXPECT_EQ(chat_finish_reason("function_call"), StopReason::tool_use);
  EXPECT_EQ(chat_finish_reason(std::nullopt).error().message, "the stream ended without a finished message");
  EXPECT_EQ(chat_finish_reason("content_filter").error().message, "the endpoint filtered the response content");
  EXPECT_EQ(chat_finish_reason("").error().message, "the message ended with an unrecognized finish reason: ");

  struct Case {
    int status;
    const char* body;
    EngineError error;
  };
  // The status picks the kind, except that the code insufficient_quota turns a 400 into a rate
  // limit. The detail comes from error.message: a body that is not JSON, or whose error is a plain
  // string, gives "no detail provided", while an empty message is quoted as it is. A status
  // outside the known groups, such as 302, is named in the text.
  const std::vector<Case> cases = {
      {401, "not json", {"the endpoint rejected the API key: no detail provided", EngineErrorKind::auth}},
      {503, R"({"error":{"message":"down"}})", {"the endpoint is unavailable or overloaded: down", EngineErrorKind::overloaded}},
      {404, R"({"error":"x"})", {"the endpoint rejected the request: no detail provided", EngineErrorKind::invalid_request}},
      {302, "", {"the endpoint request failed (HTTP 302): no detail provided", EngineErrorKind::other}},
      {400, R"({"error":{"message":"q","code":"insufficient_quota"}})", {"the endpoint's rate limit hit: q", EngineErrorKind::rate_limit}},
      {429, R"({"error":{"message":""}})", {"the endpoint's rate limit hit: ", EngineErrorKind::rate_limit}},
      // Numbers no double holds and half a surrogate pair cost the body none of its words.
      {400, R"({"error":{"message":"bad tool schema","param":1e400}})",
       {"the endpoint rejected the request: bad tool schema", EngineErrorKind::invalid_request}},
      {503, R"({"error":{"message":"warming up"},"retry_after":-1e999})",
       {"the endpoint is unavailable or overloaded: warming up", EngineErrorKind::overloaded}},
      {422, R"({"error":{"message":"odd \ud800 name"}})",
       {"the endpoint rejected the request: odd \xEF\xBF\xBD name", EngineErrorKind::invalid_request}},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_http_error(c.status, c.body), c.error) << c.status;
}

TEST(ChatAccumulator, AssemblesTheReply) {
  ChatCompletionsAccumulator acc;
  std::vector<EngineEvent> deltas;
  // std::get throws when the data parses to an EndMarker or an EngineError, which fails the test.
  // The same deltas vector is passed throughout and keeps growing.
  auto apply = [&](const char* data) { acc.apply(std::get<ChatChunk>(parse_chat_completions_chunk(data)), deltas); };
  apply(R"({"choices":[{"delta":{"reasoning_content":"think "}}]})");
  apply(R"({"choices":[{"delta":{"content":"Hel"}}]})");
  apply(R"({"choices":[{"delta":{"reasoning_content":"more","content":"lo"}}]})");
  // Calls are ordered by index, not by arrival: index 1 comes first here, yet index 0 stands
  // before it in the reply.
  apply(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":""}}]}}]})");
  apply(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{\"a\""}}]}}]})");
  // Later pieces carry just the index, and their arguments are appended: {"a" and :1} make
  // {"a":1}.
  apply(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})");
  apply(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
  // A null reason after a real one must not erase it, or the reply would end as a stream without a
  // finished message.
  apply(R"({"choices":[{"delta":{},"finish_reason":null}]})");
  // The prompt's count includes its cached tokens; the usage counts them apart, each once.
  apply(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":2}}})");
  // Four deltas come from three chunks: "think ", "Hel", and then "more" and "lo" out of one
  // chunk. The tool-call chunks add none.
  EXPECT_EQ(deltas.size(), 4u);
  EngineEvent end = acc.finish(ModelPricing{1e6, 1e6, 0, 0});
  ASSERT_TRUE(std::holds_alternative<Done>(end.value));
  const auto& done = std::get<Done>(end.value);
  EXPECT_EQ(done.stop_reason, StopReason::tool_use);
  // Of the 12 prompt tokens 2 were cached, which leaves 10 as input. With both rates at 1e6, the
  // 10 + 3 tokens cost 13,000,000; charging the cached ones as input too would give 15,000,000.
  EXPECT_EQ(done.reply.usage, (EngineUsage{10, 3, 2, 0}));
  EXPECT_EQ(done.reply.cost, 13'000'000u);
  ASSERT_EQ(done.reply.parts.size(), 4u);
  EXPECT_EQ(std::get<ThinkingPart>(done.reply.parts[0]).text, "think more");
  EXPECT_EQ(std::get<TextPart>(done.reply.parts[1]).text, "Hello");
  // No chunk gave this call an id, so one is made from its index, because a tool result has to
  // name the call it answers.
  EXPECT_EQ(std::get<ToolCallPart>(done.reply.parts[2]).id, "call_0");
  EXPECT_EQ(std::get<ToolCallPart>(done.reply.parts[2]).arguments, (Json{{"a", 1}}));
  EXPECT_EQ(std::get<ToolCallPart>(done.reply.parts[3]).arguments, Json::object());
}

// A reply past its bound keeps what fits: the text up to the bound and the calls whose
// arguments came whole; the rest is dropped, and the reply is a length stop whatever finish
// reason follows.
TEST(ChatAccumulator, AReplyPastItsBoundIsCutToALengthStop) {
  ChatCompletionsAccumulator acc(300);
  std::vector<EngineEvent> deltas;
  auto apply = [&](const char* data) { acc.apply(std::get<ChatChunk>(parse_chat_completions_chunk(data)), deltas); };
  apply(R"({"choices":[{"delta":{"content":"Hello"}}]})");  // 64 for the part, 5: 231 left
  // Costs 64 for the part, 1 for the id, 1 for the name and 7 for the arguments: 231 - 73 leaves
  // 158.
  apply(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"n\":1}"}}]}}]})");
  // Costs 64 + 1 + 1 + 5 = 71, which leaves 87. The arguments are still unfinished, so the call
  // can be kept only if the rest arrives before the cut.
  apply(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{\"n\":"}}]}}]})");
  EXPECT_FALSE(acc.cut());  // 87 left
  // 100 bytes meet 87 free ones: 87 are kept, 13 are dropped, and the reply counts as cut from
  // here on.
  const std::string flood = R"({"choices":[{"delta":{"content":")" + std::string(100, 'x') + R"("}}]})";
  apply(flood.c_str());
  EXPECT_TRUE(acc.cut());
  // All of this comes too late. Were the 2} still joined, call b would be whole and kept, and the
  // finish reason would claim tool use for a reply that lost part of its text.
  apply(R"({"choices":[{"delta":{"content":"more","tool_calls":[{"index":1,"function":{"arguments":"2}"}}]},"finish_reason":"tool_calls"}]})");
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(std::get<TextDelta>(deltas[1].value).text, std::string(87, 'x'));

  EngineEvent end = acc.finish(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Done>(end.value));
  const auto& done = std::get<Done>(end.value);
  EXPECT_EQ(done.stop_reason, StopReason::length);
  EXPECT_EQ(done.reply.stop_reason, StopReason::length);
  ASSERT_EQ(done.reply.parts.size(), 2u);
  EXPECT_EQ(std::get<TextPart>(done.reply.parts[0]).text, "Hello" + std::string(87, 'x'));
  EXPECT_EQ(std::get<ToolCallPart>(done.reply.parts[1]).id, "a");
  EXPECT_EQ(std::get<ToolCallPart>(done.reply.parts[1]).arguments, (Json{{"n", 1}}));
}

// A usage count that no double holds is valid JSON: an unknown count, not a broken stream.
TEST(ChatChunk, AUsageCountNoDoubleHoldsIsUnknown) {
  auto chunk = parse_chat_completions_chunk(
      R"({"choices":[],"usage":{"prompt_tokens":1e400,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":-1e999}}})");
  // The message after << is evaluated only when the check fails, which is when the variant can
  // hold an EngineError; on success that std::get would throw.
  ASSERT_TRUE(std::holds_alternative<ChatChunk>(chunk)) << std::get<EngineError>(chunk).message;
  const auto& read = std::get<ChatChunk>(chunk);
  EXPECT_TRUE(read.usage_present);
  EXPECT_EQ(read.prompt_tokens, 0u);
  EXPECT_EQ(read.completion_tokens, 3u);
  EXPECT_EQ(read.cached_tokens, 0u);
}

TEST(ChatAccumulator, MalformedArgumentsKeepTextAndUsage) {
  ChatCompletionsAccumulator acc;
  std::vector<EngineEvent> deltas;
  // One chunk brings text, a call, the finish reason and the usage together, so usage has to be
  // read even where choices is not empty. The arguments break off inside a string and do not
  // parse.
  acc.apply(std::get<ChatChunk>(parse_chat_completions_chunk(
                R"({"choices":[{"delta":{"content":"text","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"cut"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})")),
            deltas);
  EngineEvent end = acc.finish(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Failed>(end.value));
  const auto& failed = std::get<Failed>(end.value);
  EXPECT_EQ(failed.error.message, "the model produced malformed tool-call arguments");
  // Only the text is left: a call whose arguments cannot be parsed is not handed on. The tokens
  // were spent all the same, so the usage is still reported.
  ASSERT_EQ(failed.reply.parts.size(), 1u);
  EXPECT_EQ(std::get<TextPart>(failed.reply.parts[0]).text, "text");
  EXPECT_EQ(failed.reply.usage, (EngineUsage{4, 2, 0, 0}));

  ChatCompletionsAccumulator empty_calls;
  empty_calls.apply(std::get<ChatChunk>(parse_chat_completions_chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})")),
                    deltas);
  EXPECT_EQ(std::get<Failed>(empty_calls.finish(std::nullopt).value).error.message,
            "the message ended in tool calls but carried none");
}

// A reply that streamed two whole calls and then failed (the connection dropped, an error
// event) keeps both, as the other wires keep theirs, so that the transcript closes them; the
// call still streaming its arguments is dropped.
TEST(ChatAccumulator, AFailedReplyKeepsItsCompleteCalls) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> kept;
  };
  // A call whose arguments parse is kept. One with no arguments yet is ambiguous: a in the third
  // case is kept because another call began after it, while b, the last one, is dropped since its
  // arguments may still have been on their way.
  const std::vector<Case> cases{
      {"two whole calls",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"read","arguments":"{\"path\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"x.png\"}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"ls","arguments":"{}"}}]}}]})"},
       {"a", "b"}},
      {"the last still streaming",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"read","arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"read","arguments":"{\"pa"}}]}}]})"},
       {"a"}},
      {"a call without arguments yet, then another",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"ls"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"find"}}]}}]})"},
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatCompletionsAccumulator acc;
    std::vector<EngineEvent> deltas;
    for (const auto& chunk : c.chunks) acc.apply(std::get<ChatChunk>(parse_chat_completions_chunk(chunk)), deltas);
    EngineEvent end = acc.failed({"the connection dropped", EngineErrorKind::other}, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Failed>(end.value));
    std::vector<std::string> kept;
    for (const auto& part : std::get<Failed>(end.value).reply.parts) {
      if (const auto* call = std::get_if<ToolCallPart>(&part)) kept.push_back(call->id);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace corvanel::providers::openai

namespace corvanel::providers::openai {
namespace {

// A request never asks for more than the window leaves after its prompt (the body's bytes / 4,
// an image counted as a page), and never for less than the floor; both forms agree.
TEST(ChatRequest, MaxTokensFitTheWindowDownToTheFloor) {
  EngineRequest request;
  request.system = std::string(20'000, 's');  // some 5,000 tokens
  auto spec = [](std::optional<std::uint64_t> window, std::uint64_t max) {
    ModelSpec s = spec_with_max(max);
    s.context_window = window;
    return s;
  };
  // Captures request by reference, so later changes to it reach the next calls. The limit is read
  // from the tree once the text form has been found equal.
  auto asked = [&](const ModelSpec& s) {
    const Json body = build_chat_completions_request(s, request);
    EXPECT_EQ(encode_chat_completions_request(s, request), base::encode_json_compact(body));
    return body["max_tokens"].get<std::uint64_t>();
  };
  // The estimate comes from the encoded body itself: 20,000 characters of system text and 130
  // bytes around them make 20,130 / 4 = 5,032 tokens.
  const std::uint64_t prompt = encode_chat_completions_request(spec(std::nullopt, 4096), request).size() / 4;
  EXPECT_EQ(asked(spec(std::nullopt, 4096)), 4096u);
  EXPECT_EQ(asked(spec(200'000, 4096)), 4096u);  // a large window: the model's own
  // 8,192 - 5,032 leaves 3,160, less than the model's 4,096.
  EXPECT_EQ(asked(spec(8'192, 4096)), 8'192 - prompt);
  // Just 100 tokens are left, below the floor of 256, so the floor is asked for.
  EXPECT_EQ(asked(spec(prompt + 100, 4096)), engine::kReplyFloorTokens);  // no room: the floor
  EXPECT_EQ(asked(spec(1'000, 4096)), engine::kReplyFloorTokens);         // the prompt alone overflows
  // The floor itself yields to the model's limit: 256 would be more than the 100 it allows.
  EXPECT_EQ(asked(spec(1'000, 100)), 100u);  // never above the model's own
  request.max_output_tokens = 300;            // a caller's cap
  EXPECT_EQ(asked(spec(200'000, 4096)), 300u);
  EXPECT_EQ(asked(spec(1'000, 4096)), 256u);
  request.max_output_tokens.reset();
  // The caller's count of the prompt in the endpoint's tokens, more than the estimate or less (a
  // tokenizer sparser than 4 bytes a token leaves the reply the room it counts).
  request.counted_prompt_tokens = prompt + 700;
  // The given count replaces the estimate: 8,192 - 5,732 is 2,460.
  EXPECT_EQ(asked(spec(8'192, 4096)), 8'192 - prompt - 700);
  request.counted_prompt_tokens = prompt / 2;
  // Counting 2,516 instead of 5,032 leaves 6,032 - 2,516 = 3,516, still under 4,096.
  EXPECT_EQ(asked(spec(prompt + 1'000, 4096)), prompt + 1'000 - prompt / 2);
  request.counted_prompt_tokens.reset();
  // A window the request names (one the endpoint named in a refusal) smaller than the stated one.
  request.context_window = 8'192;
  EXPECT_EQ(asked(spec(32'768, 4096)), 8'192 - prompt);
  EXPECT_EQ(asked(spec(std::nullopt, 4096)), 8'192 - prompt);
  EXPECT_EQ(asked(spec(6'000, 4096)), 6'000 - prompt);  // the stated one when it is smaller still
  request.context_window.reset();

  // An image's data is not its cost: one picture counts as 1,600 tokens.
  request.messages.push_back(user({TextPart{"look"}, ImagePart{"image/png", std::string(400'000, 'A')}}));
  // Takes the 400,000 data bytes out before dividing and adds 1,600 for the picture. Divided like
  // text, the data alone would count as 100,000 tokens and push this 10,000 window down to the
  // floor.
  const std::uint64_t with_image =
      (encode_chat_completions_request(spec(std::nullopt, 4096), request).size() - 400'000) / 4 + 1'600;
  EXPECT_EQ(asked(spec(10'000, 4096)), 10'000 - with_image);
}

}  // namespace
}  // namespace corvanel::providers::openai
