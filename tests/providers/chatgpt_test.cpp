#include "providers/chatgpt/chatgpt_engine.h"
#include "providers/chatgpt/catalog.h"
#include "providers/chatgpt/chatgpt_models.h"
#include "providers/chatgpt/responses_wire.h"

#include "base/json_write.h"
#include "engine/reply_bound.h"
#include "providers/chatgpt_fixture.h"
#include "providers/engine_harness.h"
#include "providers/tool_wire.h"
#include "providers/wire_turns.h"
#include "support/fake_http_server.h"
#include "support/scripted_provider.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace corvanel::providers::chatgpt {
namespace {

using namespace engine;
using namespace corvanel::testing;
using providers::testing::done_of;
using providers::testing::expect_cut_at_reply_bound;
using providers::testing::expect_well_formed;
using providers::testing::failed_of;
using providers::testing::run_to_end;
using providers::testing::texts;

TEST(ResponsesRequest, Body) {
  EngineRequest request;
  EXPECT_EQ(build_responses_request("gpt-5", request).dump(), R"({"model":"gpt-5","store":false,"stream":true,"input":[]})");
  request.system = "";
  request.thinking_level = ThinkingLevel::max;
  request.tools = {{"quiz", "Ask", Json::object()}};
  request.messages = {
      {{TextPart{"A"}, ToolCallPart{"c1", "quiz", Json::object()}, ThinkingPart{"t"}, TextPart{"B"}}, MessageRole::assistant},
      {{ToolResultPart{"c1", "quiz", {ToolResultText{"x"}, ToolResultText{"y"}, ToolResultImage{"image/png", "QQ=="}}},
        TextPart{"next"}, ImagePart{"image/png", "QQ=="}},
       MessageRole::user},
  };
  EXPECT_EQ(build_responses_request("gpt-5", request).dump(),
            R"({"model":"gpt-5","store":false,"stream":true,"instructions":"","reasoning":{"effort":"max"},"input":[)"
            R"({"type":"function_call","call_id":"c1","name":"quiz","namespace":"Corvanel","arguments":"{}"},)"
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"AB"}]},)"
            R"({"type":"function_call_output","call_id":"c1","output":"x\ny\n)" +
                std::string(kResultImageFollowsText) +
                R"("},{"type":"message","role":"user","content":[)"
                R"({"type":"input_image","image_url":"data:image/png;base64,QQ=="},{"type":"input_text","text":"next"},)"
                R"({"type":"input_image","image_url":"data:image/png;base64,QQ=="}]}],)"
                R"("tools":[{"type":"namespace","name":"Corvanel","description":"Tools in the Corvanel namespace.",)"
                R"("tools":[{"type":"function","name":"quiz","description":"Ask","parameters":{}}]}]})");
}

// The engine sends the wire text written straight from the messages: the body above, byte for
// byte, also for texts the writer has to escape or repair and for a message of tool results only.
TEST(ResponsesRequest, WireTextIsTheBodyEncoded) {
  EngineRequest request;
  request.system = "be brief\n\"quoted\"";
  request.tools = {{"quiz", "Ask", Json{{"type", "object"}, {"required", Json::array({"n"})}}}};
  request.messages = {
      {{TextPart{"tab\there \x01 caf\xc3\xa9 broken \xff end"}, ImagePart{"image/png", "QUJD"}}, MessageRole::user},
      {{ToolCallPart{"c1", "quiz", Json{{"n", 1.5}, {"s", "\u00e9"}}}}, MessageRole::assistant},
      {{ToolResultPart{"c1", "quiz", {ToolResultText{"one"}}, false}}, MessageRole::user},
      {{ThinkingPart{"t"}}, MessageRole::assistant},
  };
  for (auto level : {std::optional<ThinkingLevel>(), std::optional(ThinkingLevel::low)}) {
    request.thinking_level = level;
    EXPECT_EQ(encode_responses_request("gpt-5", request), base::encode_json_compact(build_responses_request("gpt-5", request)));
  }
  EXPECT_EQ(build_responses_request("gpt-5", request)["tools"].dump(), responses_tool_namespace(request.tools).dump());
}

TEST(ResponsesRequest, ThinkingLevelFitsTheModel) {
  using L = ThinkingLevel;
  const std::vector<L> mid = {L::low, L::medium, L::high};
  EXPECT_EQ(fit_thinking_level(L::xhigh, mid), L::high);
  EXPECT_EQ(fit_thinking_level(L::minimal, mid), L::low);
  EXPECT_EQ(fit_thinking_level(L::off, mid), L::low);
  EXPECT_EQ(fit_thinking_level(L::max, std::vector<L>{L::off, L::minimal, L::low, L::medium, L::high}), L::high);
  EXPECT_EQ(fit_thinking_level(L::high, std::vector<L>{L::off}), std::nullopt);
  EXPECT_EQ(fit_thinking_level(std::nullopt, mid), std::nullopt);
  EXPECT_EQ(fit_thinking_level(L::medium, std::vector<L>{L::low, L::high}), L::low);
}

TEST(ResponsesStream, Events) {
  auto parse = [](std::optional<std::string> name, std::string data) { return parse_responses_event(SseFrame{std::move(data), std::move(name)}); };
  EXPECT_TRUE(std::holds_alternative<ResponsesIgnored>(*parse(std::nullopt, R"({"type":"response.output_text.delta","delta":"x"})")));
  EXPECT_TRUE(std::holds_alternative<ResponsesIgnored>(*parse("response.output_text.delta", R"({"delta":""})")));
  EXPECT_TRUE(std::holds_alternative<ResponsesIgnored>(*parse("response.output_text.delta", R"({"delta":5})")));
  EXPECT_EQ(std::get<ResponsesThinkingDelta>(*parse("response.reasoning_summary_text.delta", R"({"delta":"hm"})")).text, "hm");
  auto call = std::get<ResponsesFunctionCall>(*parse("response.output_item.done", R"({"item":{"type":"function_call","call_id":"c","name":"Corvanel.quiz"}})"));
  EXPECT_EQ(call.name, "quiz");
  EXPECT_EQ(call.arguments, "");
  EXPECT_TRUE(std::holds_alternative<ResponsesIgnored>(*parse("response.output_item.done", R"({"item":{"type":"message"}})")));
  auto done = std::get<ResponsesCompleted>(*parse("response.completed",
      R"({"response":{"error":null,"usage":{"input_tokens":-1,"output_tokens":7,"input_tokens_details":{"cached_tokens":2}}}})"));
  EXPECT_EQ(done.input_tokens, 0u);
  EXPECT_EQ(done.output_tokens, 7u);
  EXPECT_EQ(done.cached_tokens, 2u);
  EXPECT_EQ(std::get<ResponsesStopped>(*parse("response.completed", R"({"response":{"error":{}}})")).failure, ChatGptFailure::request_failed);
  EXPECT_EQ(std::get<ResponsesStopped>(*parse("response.incomplete", "not read")).failure, ChatGptFailure::incomplete);
  EXPECT_EQ(parse("response.completed", "{} x").error().message, "the stream sent malformed data (not JSON)");
}

TEST(ResponsesErrors, TextsNameTheUsagePageSetting) {
  EngineError limit = chatgpt_failure_error(chatgpt_status_failure(429), "https://usage.example/page");
  EXPECT_EQ(limit.message,
            "The ChatGPT plan's usage limit was reached \xE2\x80\x94 see https://usage.example/page. No API key was used as a fallback.");
  EXPECT_EQ(limit.kind, EngineErrorKind::rate_limit);
  EXPECT_EQ(chatgpt_failure_error(chatgpt_status_failure(402), "").kind, EngineErrorKind::other);
  EXPECT_EQ(chatgpt_failure_error(chatgpt_status_failure(500), "").kind, EngineErrorKind::other);
  EXPECT_EQ(chatgpt_transport_error(aborted_request_error()).message, "The request was cancelled or the connection closed.");
  EngineError auth{"x", EngineErrorKind::auth};
  EXPECT_EQ(chatgpt_transport_error(auth), auth);
}

class ChatGptEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChatGptEndpoints endpoints;
    endpoints.issuer = token_endpoint.url("");
    endpoints.api_base = provider.base_url() + "/v1/";
    endpoints.usage_page = "https://usage.example/page";
    manager = chatgpt::testing::make_test_manager(rt.executor(), endpoints, dir / "chatgpt-credentials.json");
    connect("plan-token", far_future());
  }
  // A new sign-in of the account, which drops the catalogue; the fetch then lists gpt-5 again.
  void connect(std::string access_token, std::uint64_t expires_at_ms) {
    chatgpt::testing::connect_test_account(*manager, std::move(access_token), expires_at_ms);
    chatgpt::testing::set_test_catalog(*manager, {{"gpt-5", "GPT-5", 272000, std::vector{ThinkingLevel::low, ThinkingLevel::high},
                                                   ChatGptCatalogEntry::Inputs::text_and_image}});
  }
  static std::uint64_t far_future() { return 4'000'000'000'000ull; }
  EnginePtr engine(bool background = false, std::string model = "gpt-5") {
    ModelSpec spec;
    spec.id = std::move(model);
    spec.label = "GPT-5";
    spec.thinking_levels = {ThinkingLevel::low, ThinkingLevel::high};
    return *build_chatgpt_engine(rt.executor(), manager, spec, background);
  }
  EngineRequest hello() {
    EngineRequest request;
    request.messages = {{{TextPart{"hi"}}, MessageRole::user}};
    request.thinking_level = ThinkingLevel::max;
    return request;
  }
  base::Runtime rt{2};
  ScriptedProviderServer provider;
  // The account service refuses every refresh.
  static boost::asio::awaitable<void> refuse_refresh(FakeExchange& ex) {
    std::string body = R"({"error":"invalid_grant"})";
    co_await ex.respond(400, std::move(body));
  }
  FakeHttpServer token_endpoint{refuse_refresh};
  TempDir dir;
  ChatGptManagerPtr manager;
};

TEST_F(ChatGptEngineTest, StreamsUnderTheAccountsToken) {
  ScriptedTurn turn{.thinking = {"a", "b"}, .text = {"Hel", "lo"}, .tool_calls = {{"c1", "Corvanel.quiz", {"{\"n\":1}"}}},
                    .input_tokens = 9, .output_tokens = 4, .cache_read_tokens = 1};
  provider.push(sse_response(random_cuts(responses_stream(turn), 4, 9)));
  auto events = run_to_end(rt, *engine(), hello());
  expect_well_formed(events);
  const Done* done = done_of(events);
  ASSERT_NE(done, nullptr) << failed_of(events).error.message;
  EXPECT_EQ(texts(events), "Hello");
  EXPECT_EQ(done->stop_reason, StopReason::tool_use);
  EXPECT_EQ(done->reply.usage, (EngineUsage{9, 4, 1, 0}));
  EXPECT_FALSE(done->reply.cost);
  ASSERT_EQ(done->reply.parts.size(), 3u);
  EXPECT_EQ(std::get<ToolCallPart>(done->reply.parts[2]).name, "quiz");
  auto request = provider.requests().at(0);
  EXPECT_EQ(request.target, "/v1/responses");
  EXPECT_EQ(request.header("authorization"), "Bearer plan-token");
  EXPECT_EQ(Json::parse(request.body)["reasoning"]["effort"], "high");  // max fitted to the model
}

// A service that streams far past the model's output limit: cut at its bound, a length stop
// with what came; the function call it sends afterwards is never read. A usage count that no
// double holds is unknown.
TEST_F(ChatGptEngineTest, AReplyFarPastTheModelsLimitIsCutAtItsBound) {
  ModelSpec spec;
  spec.id = "gpt-5";
  spec.label = "GPT-5";
  spec.max_output_tokens = 1000;
  const std::string piece = std::string(500, 'a') + "\xE2\x80\x94";
  provider.push(sse_response(responses_stream(
      {.text = {piece}, .tool_calls = {{"c_late", "Corvanel.quiz", {"{}"}}}, .text_repeats = 200})));
  auto events = run_to_end(rt, **build_chatgpt_engine(rt.executor(), manager, spec, false), hello());
  expect_cut_at_reply_bound(events, 1000);

  provider.push(sse_response(responses_stream({.text = {"ok"}, .output_tokens = 5, .input_tokens_literal = "1e400"})));
  events = run_to_end(rt, *engine(), hello());
  ASSERT_NE(done_of(events), nullptr) << failed_of(events).error.message;
  EXPECT_EQ(done_of(events)->reply.usage, (EngineUsage{0, 5, 0, 0}));
}

// A completed reply's stream is read to its end, so the next call goes over the same connection.
TEST_F(ChatGptEngineTest, TheNextCallReusesTheConnectionOfACompletedReply) {
  auto gpt = engine();
  for (int n = 0; n < 3; ++n) {
    provider.push(sse_response(responses_stream({.text = {"ok"}})));
    ASSERT_NE(done_of(run_to_end(rt, *gpt, hello())), nullptr);
  }
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_EQ(request.connection, requests[0].connection);
}

// Half a surrogate pair in a delta's escapes is one character that cannot be: U+FFFD, and the
// rest of the reply stands.
TEST_F(ChatGptEngineTest, ALoneSurrogateInADeltaIsReplacedAndTheReplyKept) {
  const std::string stream = with_escapes_for(responses_stream({.text = {"a", "LONE", "b"}}), "LONE", R"(\ud83d)");
  ASSERT_NE(stream.find(R"(\ud83d)"), std::string::npos);
  provider.push(sse_response(stream));
  auto events = run_to_end(rt, *engine(), hello());
  ASSERT_NE(done_of(events), nullptr) << failed_of(events).error.message;
  EXPECT_EQ(texts(events), "a\xEF\xBF\xBD" "b");
}

TEST_F(ChatGptEngineTest, TextThatIsNotUtf8StillMakesTheCall) {
  provider.push(sse_response(responses_stream({.text = {"ok"}})));
  EngineRequest request = hello();
  request.messages = {{{TextPart{"cut \xE2\x80"}}, MessageRole::user}};
  auto events = run_to_end(rt, *engine(), std::move(request));
  expect_well_formed(events);
  ASSERT_NE(done_of(events), nullptr) << failed_of(events).error.message;
  EXPECT_EQ(Json::parse(provider.requests().at(0).body)["input"][0]["content"][0]["text"], "cut \xEF\xBF\xBD");
}

TEST_F(ChatGptEngineTest, Failures) {
  struct Case {
    ScriptedResponse response;
    std::string message;
    EngineErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({error_response(429, std::string(1'000'000, 'x')),
                   "The ChatGPT plan's usage limit was reached \xE2\x80\x94 see https://usage.example/page. No API key was used as a fallback.",
                   EngineErrorKind::rate_limit});
  cases.push_back({error_response(401, "{}"), "ChatGPT session expired \xE2\x80\x94 reconnect your account. No API key was used as a fallback.",
                   EngineErrorKind::auth});
  cases.push_back({sse_response(responses_stream({.text = {"part"}, .final_event = false})),
                   "The response ended before completing \xE2\x80\x94 retry when ready.", EngineErrorKind::other});
  cases.push_back({sse_response(sse_event("{}", "response.failed")),
                   "The ChatGPT request failed. Check your connection and plan usage, then retry. No API key was used as a fallback.",
                   EngineErrorKind::other});
  for (auto& c : cases) {
    provider.push(std::move(c.response));
    auto events = run_to_end(rt, *engine(), hello());
    expect_well_formed(events);
    EXPECT_EQ(failed_of(events).error.message, c.message);
    EXPECT_EQ(failed_of(events).error.kind, c.kind);
  }
}

// The plan's texts are the system's own: a service that echoes the tokens it was sent (or
// the refresh token) in its error body or stream adds nothing of them to a failure.
TEST_F(ChatGptEngineTest, EchoedTokensNeverLeaveTheEngine) {
  const std::string echo = R"({"error":{"message":"bad token Bearer plan-token, refresh-1"}})";
  std::vector<ScriptedResponse> responses;
  responses.push_back(ScriptedResponse{401, {{"Content-Type", "application/json"}}, cut_at(echo, {echo.find("plan-token") + 4})});
  responses.push_back(error_response(400, echo));
  responses.push_back(sse_response(sse_event(echo, "error")));
  for (auto& response : responses) {
    provider.push(std::move(response));
    auto events = run_to_end(rt, *engine(), hello());
    expect_well_formed(events);
    EXPECT_EQ(failed_of(events).error.message.find("plan-token"), std::string::npos) << failed_of(events).error.message;
    EXPECT_EQ(failed_of(events).error.message.find("refresh-1"), std::string::npos) << failed_of(events).error.message;
  }
}

TEST_F(ChatGptEngineTest, RefusalsBeforeSending) {
  auto message = [&](EnginePtr e) { return failed_of(run_to_end(rt, *e, hello())).error.message; };
  EXPECT_EQ(message(engine(false, "gpt-unknown")),
            "The ChatGPT model list is unavailable. Retry the connection and choose an available model explicitly. No API key was used as a fallback.");
  manager->with_state([](ChatGptState& s) { s.record.background_consent = false; });
  EXPECT_EQ(message(engine(true)),
            "Background use of the ChatGPT plan is off. Turn it on in settings, or pick an API-key model explicitly.");
  connect("sk-not-a-plan-token", far_future());
  EXPECT_EQ(message(engine()), "The ChatGPT credential lease is stale. Retry the request.");
  connect("plan-token", 1000);  // the refresh is refused: the session is over
  EXPECT_EQ(message(engine()), "ChatGPT session expired \xE2\x80\x94 reconnect your account. No API key was used as a fallback.");
  EXPECT_EQ(token_endpoint.requests().size(), 1u);
  connect("plan-token", far_future());
  manager->with_state([&](ChatGptState& s) {
    s.record.account.reset();
    manager->invalidate_chatgpt_catalog(s);
  });
  EXPECT_EQ(message(engine()),
            "The ChatGPT model list is unavailable. Retry the connection and choose an available model explicitly. No API key was used as a fallback.");
  EXPECT_TRUE(provider.requests().empty());
}

TEST_F(ChatGptEngineTest, AccountChangeStopsARunningRequest) {
  provider.push(sse_response({ScriptedPiece{sse_event(R"({"delta":"a"})", "response.output_text.delta")}}, StreamEnd::hang));
  auto events = engine()->run(hello());
  auto read = [](EngineEvents events, ChatGptManagerPtr manager) -> boost::asio::awaitable<std::vector<EngineEvent>> {
    std::vector<EngineEvent> out;
    while (auto e = co_await events.receive()) {
      if (std::holds_alternative<TextDelta>(e->value)) chatgpt::testing::connect_test_account(*manager, "other", 4'000'000'000'000ull);
      out.push_back(std::move(*e));
    }
    co_return out;
  };
  auto got = rt.block_on(read(std::move(events), manager));
  expect_well_formed(got);
  EXPECT_EQ(failed_of(got).error,
            (EngineError{"The request was cancelled or the connection closed.", EngineErrorKind::cancelled}));
}

// The catalogue fetch holds the manager's exchange lock across its model list request (up to
// the account client's 15 s). A turn's request takes no part in that lock: it streams its
// answer while the list is still unanswered.
TEST_F(ChatGptEngineTest, ATurnsRequestDoesNotWaitForAModelListInFlight) {
  provider.push(ScriptedResponse{.silent = true});  // the model list: no answer until the client goes
  auto listing = boost::asio::co_spawn(rt.next_strand(), refresh_chatgpt_catalog(manager), boost::asio::use_future);
  auto models_asked = [&] {
    for (const auto& request : provider.requests()) {
      if (request.target == "/v1/models") return true;
    }
    return false;
  };
  // Bounded only so that a list that is never asked for fails here rather than at the suite's timeout.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !models_asked() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!models_asked()) {
    connect("plan-token", far_future());  // ends the fetch, so that the test can end
    (void)listing.wait_for(std::chrono::minutes(1));
    FAIL() << "the model list was never asked for";
  }

  provider.push(sse_response(responses_stream(ScriptedTurn{.text = {"Hi"}})));
  auto events = run_to_end(rt, *engine(), hello());
  const Done* done = done_of(events);
  ASSERT_NE(done, nullptr) << failed_of(events).error.message;
  EXPECT_EQ(texts(events), "Hi");
  EXPECT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the turn waited for the model list";

  connect("plan-token", far_future());  // a new sign-in ends the fetch in flight
  EXPECT_EQ(listing.get(), ChatGptErrorKind::Catalog);
}

}  // namespace
}  // namespace corvanel::providers::chatgpt

namespace corvanel::providers::chatgpt {
namespace {

using engine::ThinkingLevel;
using Inputs = ChatGptCatalogEntry::Inputs;

TEST(ChatGptModels, ProfilesAndEntries) {
  struct Case {
    ChatGptCatalogEntry entry;
    std::optional<std::uint64_t> context, max_output;
    std::size_t levels;
    bool image, known;
  };
  const std::vector<Case> cases = {
      {{"gpt-5-codex", "GPT-5 Codex"}, 400'000, 128'000, 5, true, true},
      {{"gpt-6.1-x", "x"}, 475'000, std::nullopt, 5, true, true},
      {{"gpt-6x", "x"}, 258'400, std::nullopt, 5, true, true},
      {{"GPT-5", "x"}, 32'000, std::nullopt, 1, false, false},
      {{"my-o3", "x"}, 32'000, std::nullopt, 1, false, false},
      {{"new", "x", 64'000, std::vector<ThinkingLevel>{}, Inputs::text_only}, 64'000, std::nullopt, 1, false, true},
      {{"new", "x", 0, std::nullopt, Inputs::text_and_image}, 0, std::nullopt, 1, true, false},
      {{"o3-pro", "x", std::nullopt, std::vector{ThinkingLevel::low, ThinkingLevel::high}, Inputs::unstated}, 200'000, 100'000, 2, true, true},
  };
  for (const auto& c : cases) {
    auto info = chatgpt_model_info(c.entry);
    EXPECT_EQ(info.spec.context_window, c.context) << c.entry.slug;
    EXPECT_EQ(info.spec.max_output_tokens, c.max_output) << c.entry.slug;
    EXPECT_EQ(info.spec.thinking_levels.size(), c.levels) << c.entry.slug;
    EXPECT_EQ(info.spec.inputs.size() == 2, c.image) << c.entry.slug;
    EXPECT_EQ(info.capabilities_known, c.known) << c.entry.slug;
    EXPECT_FALSE(info.spec.pricing);
  }
  auto row = chatgpt_model_row({"gpt-4o-mini", "GPT-4o mini"});
  EXPECT_EQ(row.provider, "chatgpt-subscription");
  EXPECT_FALSE(row.reasoning);
  EXPECT_TRUE(row.image);
}

}  // namespace
}  // namespace corvanel::providers::chatgpt
