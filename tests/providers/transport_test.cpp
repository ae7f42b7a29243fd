#include "providers/transport.h"

#include "providers/anthropic/anthropic_wire.h"
#include "providers/chatgpt/responses_wire.h"
#include "providers/engine_factory.h"
#include "providers/openai/chat_wire.h"
#include "providers/tool_wire.h"

#include "providers/chatgpt_fixture.h"
#include "base/async/runtime.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/wire_order.h"

#include <gtest/gtest.h>

#include <set>

namespace corvanel::providers {
namespace {

using namespace engine;

TEST(Transport, ErrorTexts) {
  using K = net::ClientErrorKind;
  struct Case {
    net::ClientError error;
    TransportPhase phase;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{K::connect, "could not connect to https://api.example.com", "Connection refused"}, TransportPhase::sending,
       "could not connect to the server"},
      {{K::tls, "TLS handshake with https://x failed", "certificate verify failed"}, TransportPhase::sending,
       "could not connect to the server"},
      {{K::timeout, "timed out", ""}, TransportPhase::streaming, "the connection timed out"},
      {{K::network, "connection to https://x broke", "Connection reset by peer"}, TransportPhase::sending,
       "error sending request (Connection reset by peer)"},
      {{K::network, "connection to https://x broke", ""}, TransportPhase::streaming, "request or response body error"},
      {{K::protocol, "bad answer from https://x", ""}, TransportPhase::streaming, "error decoding response body"},
      {{K::redirect_refused, "redirect to https://y/path refused", ""}, TransportPhase::sending, "error following redirect"},
  };
  for (const auto& c : cases) {
    const std::string text = transport_error_text(c.error, c.phase);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find("https://"), std::string::npos);
  }
}

TEST(Transport, SanitizeLogToken) {
  EXPECT_EQ(sanitize_log_token("invalid_grant-2.x", 64), "invalid_grant-2.x");
  EXPECT_EQ(sanitize_log_token("bad grant! \n\x1b[31m", 64), "badgrant31m");
  EXPECT_EQ(sanitize_log_token(std::string(100, 'a'), 64), std::string(64, 'a'));
  EXPECT_EQ(sanitize_log_token("\xC3\xA9\xC3\xA9", 64), "");
  EXPECT_EQ(sanitize_log_token("abc", 0), "");
}

TEST(Transport, CredentialHeadersAreRedacted) {
  net::ClientRequest request("POST", "https://api.anthropic.com/v1/messages");
  request.headers.add("X-Api-Key", "sk-ant-secret");
  request.headers.add("authorization", "Bearer sk-secret");
  request.headers.add("accept", "text/event-stream");
  const std::string text = describe_request(request);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Api-Key: [redacted]"), std::string::npos);
  EXPECT_NE(text.find("accept: text/event-stream"), std::string::npos);
}

TEST(Transport, BaseUrlsAndFrames) {
  EXPECT_EQ(join_base_url("http://h:1/v1//", "/chat/completions"), "http://h:1/v1/chat/completions");
  EXPECT_EQ(join_base_url("http://h", "/v1/messages"), "http://h/v1/messages");
  EXPECT_TRUE(parse_frame_json(" {\"a\":1}\n"));
  for (const char* bad : {"", "{} {}", "nope"}) {
    EXPECT_EQ(parse_frame_json(bad).error(), (EngineError{"the stream sent malformed data (not JSON)", EngineErrorKind::other}));
  }
}

TEST(ToolWire, ThreeShapesAndTheNamespace) {
  const std::vector<ToolDefinition> tools = {
      {"quiz", "", Json::parse(R"({"$schema":"x","type":"object","properties":{"n":{"type":"integer","format":"int32"}},"additionalProperties":false})")},
      {"quiz", "again", nullptr}};
  EXPECT_EQ(encode_tools_anthropic(tools).dump(),
            R"([{"name":"quiz","description":"","input_schema":{"$schema":"x","type":"object","properties":{"n":{"type":"integer","format":"int32"}},"additionalProperties":false}},)"
            R"({"name":"quiz","description":"again","input_schema":null}])");
  EXPECT_EQ(encode_tools_chat_completions({tools[1]}).dump(),
            R"([{"type":"function","function":{"name":"quiz","description":"again","parameters":null}}])");
  EXPECT_EQ(responses_tool_namespace({tools[1]}).dump(),
            R"([{"type":"namespace","name":"Corvanel","description":"Tools in the Corvanel namespace.",)"
            R"("tools":[{"type":"function","name":"quiz","description":"again","parameters":null}]}])");
  EXPECT_TRUE(encode_tools_anthropic({}).empty());

  const Json other = "Other";
  const Json ours = "Corvanel";
  EXPECT_EQ(strip_tool_namespace("Corvanel.quiz", nullptr), "quiz");
  EXPECT_EQ(strip_tool_namespace("Corvanel__quiz", &ours), "quiz");
  EXPECT_EQ(strip_tool_namespace("Corvanel.quiz", &other), "Corvanel.quiz");
  for (const char* whole : {"Corvanel", "Corvanel.", "Corvanel__", "quiz"}) EXPECT_EQ(strip_tool_namespace(whole, nullptr), whole);
}

// A chat keeps the ids its calls were made with, from whichever wire made them; each request
// sends ids its own wire takes (Anthropic: letters, digits, `_` and `-`; chat completions: at
// most 40 characters; responses: at most 64), a call and its result under one id, distinct
// calls under distinct ids, and an id that fits as it is.
TEST(ToolWire, EachWireSendsIdsItTakes) {
  const std::vector<std::string> stored = {"functions.lookup:0", "functions_lookup_0", "functions.lookup:1",
                                           "toolu_" + std::string(44, 'x'), "call_" + std::string(70, 'y') + ".z"};
  EngineRequest request;
  request.messages.push_back({{TextPart{"Look it up."}}, MessageRole::user});
  EngineMessage calls{{TextPart{""}}, MessageRole::assistant};  // opened with an empty text block
  EngineMessage results{{}, MessageRole::user};
  for (const auto& id : stored) {
    calls.parts.emplace_back(ToolCallPart{id, "lookup", Json::object()});
    results.parts.emplace_back(ToolResultPart{id, "lookup", {ToolResultText{"ok"}, ToolResultText{""}}, false});
  }
  request.messages.push_back(std::move(calls));
  request.messages.push_back(std::move(results));
  ModelSpec spec;
  spec.id = "m";

  struct Sent {
    std::vector<std::string> calls, results;
  };
  auto collect = [](const Json& items, const char* call_type, const char* call_key, const char* result_type,
                    const char* result_key, Sent& sent) {
    for (const Json& item : items) {
      if (item.value("type", "") == call_type) sent.calls.push_back(item[call_key]);
      if (item.value("type", "") == result_type) sent.results.push_back(item[result_key]);
    }
  };
  const Json anthropic = Json::parse(anthropic::encode_anthropic_request(spec, request));
  const Json chat = Json::parse(openai::encode_chat_completions_request(spec, request));
  const Json responses = Json::parse(chatgpt::encode_responses_request("m", request));
  EXPECT_EQ(testing::anthropic_order_fault(anthropic), std::nullopt) << anthropic.dump();
  EXPECT_EQ(testing::chat_completions_order_fault(chat), std::nullopt) << chat.dump();
  EXPECT_EQ(testing::responses_order_fault(responses), std::nullopt) << responses.dump();

  Sent on_anthropic, on_chat, on_responses;
  for (const Json& message : anthropic["messages"]) collect(message["content"], "tool_use", "id", "tool_result", "tool_use_id", on_anthropic);
  for (const Json& message : chat["messages"]) {
    if (message.contains("tool_calls")) {
      for (const Json& call : message["tool_calls"]) on_chat.calls.push_back(call["id"]);
    }
    if (message["role"] == "tool") on_chat.results.push_back(message["tool_call_id"]);
  }
  collect(responses["input"], "function_call", "call_id", "function_call_output", "call_id", on_responses);
  for (const auto* sent : {&on_anthropic, &on_chat, &on_responses}) {
    EXPECT_EQ(sent->calls, sent->results);
    EXPECT_EQ(std::set<std::string>(sent->calls.begin(), sent->calls.end()).size(), stored.size());
  }
  EXPECT_EQ(on_anthropic.calls[1], "functions_lookup_0");
  EXPECT_EQ(on_anthropic.calls[3], stored[3]);
  EXPECT_EQ(on_chat.calls[0], "functions.lookup:0");
  EXPECT_NE(on_chat.calls[3], stored[3]);
  EXPECT_EQ(on_responses.calls[3], stored[3]);
  // Made alike every time: a request sent again sends the same ids.
  EXPECT_EQ(Json::parse(anthropic::encode_anthropic_request(spec, request)), anthropic);
}

// The tests' fake providers refuse what the hosted APIs refuse (support/wire_order.h), in
// their words; a body each API takes passes.
TEST(WireOrder, RefusesWhatTheHostedApisRefuse) {
  enum Checker { chat, messages, responses };
  struct Case {
    Checker checker;
    const char* body;
    const char* refusal;  // the opening of the fault; empty: taken
  };
  const Case cases[] = {
      {chat, R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a"}]},{"role":"tool","tool_call_id":"a"},{"role":"user"}]})", ""},
      {chat, R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a"}]},{"role":"user"}]})", "An assistant message with 'tool_calls'"},
      {chat, R"({"messages":[{"role":"user"},{"role":"tool","tool_call_id":"a"}]})", "Invalid parameter: messages with role 'tool'"},
      {chat, R"({"messages":[{"role":"assistant","tool_calls":[{"id":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}]}]})",
       "Invalid 'messages[0].tool_calls[0].id': string too long"},
      {messages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"},{"type":"text","text":"t"}]}]})",
       ""},
      {messages, R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"}]},{"role":"user","content":[{"type":"text","text":"t"}]}]})",
       "messages: `tool_use` ids were found without `tool_result` blocks immediately after: a"},
      {messages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"}]},{"role":"user","content":[{"type":"text","text":"t"},{"type":"tool_result","tool_use_id":"a"}]}]})",
       "messages.1: Did not find 1 `tool_result` block(s) at the beginning"},
      {messages, R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]}]})",
       "messages: unexpected `tool_use_id` found in `tool_result` blocks: a"},
      {messages, R"({"messages":[{"role":"assistant","content":[{"type":"text","text":""},{"type":"tool_use","id":"a"}]}]})",
       "messages: text content blocks must be non-empty"},
      {messages, R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"functions.lookup:0"}]}]})",
       "messages.0.content.0.tool_use.id: String should match pattern"},
      {messages,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"a"}]}]})",
       "messages.0.content.1: `tool_use` ids must be unique"},
      {messages, R"({"messages":[{"role":"user","content":[]}]})", "messages.0: all messages must have non-empty content"},
      {responses, R"({"input":[{"type":"function_call","call_id":"a"},{"type":"message"},{"type":"function_call_output","call_id":"a"}]})", ""},
      {responses, R"({"input":[{"type":"function_call","call_id":"a"},{"type":"message"}]})", "No tool output found for function call a."},
      {responses, R"({"input":[{"type":"function_call_output","call_id":"a"}]})", "No tool call found for function call output with call_id a."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Json body = Json::parse(c.body);
    const auto fault = c.checker == chat       ? testing::chat_completions_order_fault(body)
                       : c.checker == messages ? testing::anthropic_order_fault(body)
                                               : testing::responses_order_fault(body);
    if (std::string_view(c.refusal).empty()) {
      EXPECT_EQ(fault, std::nullopt);
    } else {
      ASSERT_TRUE(fault);
      EXPECT_TRUE(fault->starts_with(c.refusal)) << *fault;
    }
  }
}

TEST(EngineSource, FactoryRefusalsAndModelList) {
  std::optional<std::string> anthropic_key;
  std::optional<Json> custom;
  bool claude = false;
  EngineSourceConfig config;
  boost::asio::io_context io;
  config.executor = io.get_executor();
  config.read_api_key = [&](std::string_view name) -> std::expected<std::optional<std::string>, std::string> {
    if (name == "ANTHROPIC_API_KEY") return anthropic_key;
    return std::nullopt;
  };
  config.custom_provider = [&] { return custom; };
  config.claude_connected = [&] { return claude; };
  auto source = make_default_engine_source(config);

  auto refusal = [&](std::string provider, std::string model) {
    auto engine = source->open_engine({std::move(provider), std::move(model)});
    return engine ? std::string("engine") : engine.error();
  };
  EXPECT_EQ(refusal("anthropic-api", "claude-opus-4"), "unknown Anthropic model claude-opus-4");
  EXPECT_EQ(refusal("anthropic-api", "claude-sonnet-4-5"), "the Anthropic API key is missing");
  EXPECT_EQ(refusal("openai-compat", "m1"), "no custom endpoint is configured");
  EXPECT_EQ(refusal("Anthropic-api", "x"), "unknown provider Anthropic-api");
  EXPECT_EQ(refusal("chatgpt-subscription", "gpt"), "the ChatGPT connection is not configured");
  EXPECT_TRUE(source->list_models().empty());

  anthropic_key = "";
  EXPECT_EQ(refusal("anthropic-api", "claude-sonnet-4-5"), "engine");  // the factory does not check the length
  EXPECT_FALSE(source->provider_is_configured("anthropic-api"));
  custom = Json::parse(R"({"baseUrl":"http://127.0.0.1:9","authMode":"apiKey","models":["m1"]})");
  EXPECT_TRUE(source->provider_is_configured("openai-compat"));
  EXPECT_EQ(refusal("openai-compat", "m2"), "m2 is not offered by the custom endpoint");
  auto engine = source->open_engine({"openai-compat", "m1"});
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->describe().provider, "openai-compat");
  EXPECT_EQ((*engine)->capabilities().context_window, 8192u);

  anthropic_key = "sk";
  claude = true;
  auto rows = source->list_models();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].id, "claude-opus-4-1");
  EXPECT_EQ(rows[3].id, "opus");
  EXPECT_EQ(rows[6].id, "m1");

  corvanel::testing::TempDir dir;
  auto manager = chatgpt::testing::make_test_manager(io.get_executor(), {}, dir / "chatgpt-credentials.json");
  config.chatgpt = manager;
  source = make_default_engine_source(config);
  EXPECT_FALSE(source->provider_is_configured("chatgpt-subscription"));
  EXPECT_EQ(refusal("chatgpt-subscription", "gpt-5"), "gpt-5 is not in the live account catalog");
  chatgpt::testing::connect_test_account(*manager, "token", 4'000'000'000'000ull);
  chatgpt::testing::set_test_catalog(*manager, {{"gpt-5", "GPT-5"}});
  EXPECT_TRUE(source->provider_is_configured("chatgpt-subscription"));
  EXPECT_EQ(refusal("chatgpt-subscription", "gpt-5"), "engine");
  EXPECT_EQ(source->list_models().size(), 8u);
  EXPECT_EQ((*source->open_background_engine({"chatgpt-subscription", "gpt-5"}))->pricing(), std::nullopt);
}

// A save between two reads of the section must not pair one section's address with the other's
// key: the engine is made from one read, with the key bound to that read's binding id.
TEST(EngineSource, TheCustomKeyIsTheOneOfTheSectionItsAddressCameFrom) {
  corvanel::testing::FakeHttpServer endpoint([](corvanel::testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(401, "{}");
  });
  const Json sections[] = {
      Json{{"baseUrl", endpoint.url("/a")}, {"authMode", "apiKey"}, {"models", {"m1"}}, {"credentialBindingId", "bind_a"}},
      Json{{"baseUrl", endpoint.url("/b")}, {"authMode", "apiKey"}, {"models", {"m1"}}, {"credentialBindingId", "bind_b"}}};
  auto key_for = [](std::string_view id) -> std::optional<std::string> {
    if (id == "bind_a") return "ka";
    if (id == "bind_b") return "kb";
    return std::nullopt;
  };
  base::Runtime runtime{1};
  std::size_t reads = 0;
  EngineSourceConfig config;
  config.executor = runtime.executor();
  // Every read of the section finds the other endpoint, as if a save came in between; the
  // stored key is the one the latest section names.
  config.custom_provider = [&]() -> std::optional<Json> { return sections[reads++ % 2]; };
  config.read_api_key = [&](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
    return key_for(sections[(reads + 1) % 2]["credentialBindingId"].get<std::string>());
  };
  config.read_custom_api_key = [&](std::string_view id) -> std::expected<std::optional<std::string>, std::string> {
    return key_for(id);
  };
  auto source = make_default_engine_source(config);
  auto engine = source->open_engine({"openai-compat", "m1"});
  ASSERT_TRUE(engine) << engine.error();
  EngineRequest request;
  request.model = "m1";
  request.messages.push_back({{TextPart{"hello"}}, MessageRole::user});
  auto drain = [](EnginePtr engine, EngineRequest request) -> boost::asio::awaitable<void> {
    auto events = engine->run(std::move(request));
    while (auto event = co_await events.receive()) {
      if (event->is_terminal()) break;
    }
  };
  runtime.block_on(drain(*engine, std::move(request)));
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  const bool to_a = requests[0].target.starts_with("/a/");
  EXPECT_EQ(requests[0].header("Authorization"), std::string(to_a ? "Bearer ka" : "Bearer kb")) << requests[0].target;
}

}  // namespace
}  // namespace corvanel::providers
