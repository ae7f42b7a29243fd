#include "providers/openai/openai_compat_engine.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/unicode.h"
#include "engine/reply_bound.h"
#include "providers/engine_harness.h"
#include "providers/transport.h"
#include "support/scripted_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvanel::providers::openai {
namespace {

using namespace engine;
using namespace corvanel::testing;
using providers::testing::done_of;
using providers::testing::expect_cut_at_reply_bound;
using providers::testing::expect_well_formed;
using providers::testing::failed_of;
using providers::testing::run_to_end;
using providers::testing::texts;

class OpenAiCompatEngineTest : public ::testing::Test {
 protected:
  EnginePtr engine(std::optional<std::string> key = std::nullopt, StreamSettings stream = {}, std::string suffix = "//") {
    ModelSpec spec;
    spec.id = "m1";
    spec.label = "Model one";
    spec.max_output_tokens = 4096;
    auto built = build_openai_compat_engine(rt.executor(), {provider.base_url() + suffix, std::move(key)}, spec, stream);
    EXPECT_TRUE(built.has_value());
    return *built;
  }
  EngineRequest hello() {
    EngineRequest request;
    request.model = "ignored";
    request.messages = {{{TextPart{"hi"}}, MessageRole::user}};
    return request;
  }

  base::Runtime rt{2};
  ScriptedProviderServer provider;
};

TEST_F(OpenAiCompatEngineTest, StreamsTextThinkingToolCallsAndUsageWhateverTheCuts) {
  ScriptedTurn turn{.thinking = {"let me ", "see"},
                    .text = {"Hel", "lo \xE2\x80\x94 w", "orld"},
                    .tool_calls = {{"call_a", "quiz", {"{\"topic\":", "\"cells\"}"}}},
                    .input_tokens = 12,
                    .output_tokens = 7,
                    .cache_read_tokens = 3,
                    .stop = "tool_use"};
  const std::string body = chat_completions_stream(turn);
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    provider.push(sse_response(random_cuts(body, seed, seed == 1 ? 1 : 23)));
    auto events = run_to_end(rt, *engine("sk-test"), hello());
    expect_well_formed(events);
    EXPECT_EQ(texts(events), "Hello \xE2\x80\x94 world");
    const Done* done = done_of(events);
    ASSERT_NE(done, nullptr) << failed_of(events).error.message;
    EXPECT_EQ(done->stop_reason, StopReason::tool_use);
    EXPECT_EQ(done->reply.usage, (EngineUsage{12, 7, 3, 0}));
    EXPECT_FALSE(done->reply.cost);
    ASSERT_EQ(done->reply.parts.size(), 3u);
    EXPECT_EQ(std::get<ThinkingPart>(done->reply.parts[0]).text, "let me see");
    EXPECT_EQ(std::get<ToolCallPart>(done->reply.parts[2]).arguments, (Json{{"topic", "cells"}}));
  }
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
  EXPECT_EQ(requests[0].header("user-agent"), "corvanel/0.1.0");
  EXPECT_EQ(Json::parse(requests[0].body)["model"], "m1");
}

// A body made ahead is what the call would have encoded, and the call sends it as made; an
// engine that did not make it encodes the request itself, and none is made for another model id.
TEST_F(OpenAiCompatEngineTest, ABodyMadeAheadIsSentOnlyByTheEngineThatMadeIt) {
  auto maker = engine();
  auto other = engine();
  EXPECT_FALSE(maker->encode_ahead(hello()));  // "ignored" is not the engine's model
  EngineRequest request = hello();
  request.model = "m1";
  auto encoded = maker->encode_ahead(request);
  ASSERT_TRUE(encoded);

  provider.push(sse_response(chat_completions_stream({.text = {"ok"}})));
  ASSERT_NE(done_of(run_to_end(rt, *maker, request)), nullptr);
  const std::string encoded_by_the_call = provider.requests().back().body;
  EXPECT_EQ(encoded->body, encoded_by_the_call);

  // The messages change after the body was made: the maker still sends what it made.
  request.messages = {{{TextPart{"changed"}}, MessageRole::user}};
  request.encoded = encoded;
  for (const auto* sender : {maker.get(), other.get()}) {
    provider.push(sse_response(chat_completions_stream({.text = {"ok"}})));
    ASSERT_NE(done_of(run_to_end(rt, *sender, request)), nullptr);
    const std::string sent = provider.requests().back().body;
    EXPECT_EQ(sent == encoded_by_the_call, sender == maker.get());
    EXPECT_EQ(sent.find("changed") != std::string::npos, sender == other.get());
  }
}

// Engines given one client keep its connection for the next call once a stream ended: with its
// end marker (the body's end read after it) or with the body alone.
TEST_F(OpenAiCompatEngineTest, EnginesOfOneClientSendTheirCallsOverTheConnectionTheLastKept) {
  auto client = new_provider_http_client(rt.executor());
  ASSERT_TRUE(client);
  ModelSpec spec;
  spec.id = "m1";
  auto first = build_openai_compat_engine(rt.executor(), {provider.base_url(), std::nullopt}, spec, {}, &*client);
  auto second = build_openai_compat_engine(rt.executor(), {provider.base_url(), std::nullopt}, spec, {}, &*client);
  ASSERT_TRUE(first && second);
  for (const bool marker : {true, false, true}) {
    provider.push(sse_response(chat_completions_stream({.text = {"ok"}, .final_event = marker})));
    ASSERT_NE(done_of(run_to_end(rt, **first, hello())), nullptr);
    provider.push(sse_response(chat_completions_stream({.text = {"ok"}, .final_event = marker})));
    ASSERT_NE(done_of(run_to_end(rt, **second, hello())), nullptr);
  }
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& request : requests) EXPECT_EQ(request.connection, requests[0].connection);
}

TEST_F(OpenAiCompatEngineTest, KeylessEndpointAndEndWithoutMarker) {
  provider.push(sse_response(chat_completions_stream({.text = {"ok"}, .final_event = false})));
  auto events = run_to_end(rt, *engine(), hello());
  ASSERT_NE(done_of(events), nullptr);
  EXPECT_FALSE(provider.requests()[0].header("authorization"));

  ScriptedTurn cut_short{.text = {"partial"}};
  std::string body = sse_event(R"({"choices":[{"delta":{"content":"partial"}}]})");
  provider.push(sse_response({ScriptedPiece{body}}));
  events = run_to_end(rt, *engine(), hello());
  EXPECT_EQ(failed_of(events).error.message, "the stream ended without a finished message");
  ASSERT_EQ(failed_of(events).reply.parts.size(), 1u);
}

TEST_F(OpenAiCompatEngineTest, Failures) {
  struct Case {
    ScriptedResponse response;
    EngineError error;
    std::size_t parts;
  };
  std::vector<Case> cases;
  cases.push_back({error_response(401, R"({"error":{"message":"bad key"}})"),
                   {"the endpoint rejected the API key: bad key", EngineErrorKind::auth}, 0});
  // An error body far over the cap is read only up to it.
  cases.push_back({error_response(429, R"({"error":{"message":")" + std::string(300'000, 'x') + "\"}}"),
                   {"the endpoint's rate limit hit: no detail provided", EngineErrorKind::rate_limit}, 0});
  cases.push_back({sse_response(sse_event(R"({"choices":[{"delta":{"content":"so far"}}]})") + sse_event("not json")),
                   {"the stream sent malformed data (not JSON)", EngineErrorKind::other}, 1});
  cases.push_back({sse_response(sse_event(R"({"error":{"message":"boom"}})")),
                   {"the endpoint reported an error: boom", EngineErrorKind::other}, 0});
  cases.push_back({sse_response({ScriptedPiece{sse_event(R"({"choices":[{"delta":{"content":"a"}}]})")}}, StreamEnd::close),
                   {"connection lost mid-stream: request or response body error", EngineErrorKind::other}, 1});
  for (auto& c : cases) {
    provider.push(std::move(c.response));
    auto events = run_to_end(rt, *engine(), hello());
    expect_well_formed(events);
    EXPECT_EQ(failed_of(events).error.kind, c.error.kind) << c.error.message;
    EXPECT_TRUE(failed_of(events).error.message.starts_with(c.error.message)) << failed_of(events).error.message;
    EXPECT_EQ(failed_of(events).reply.parts.size(), c.parts) << c.error.message;
  }
}

// An endpoint that echoes the key it was sent, in its error body (whole, or cut between two
// writes, and repeated) or in an error inside the stream: the key never leaves the engine.
TEST_F(OpenAiCompatEngineTest, AnEchoedKeyIsMaskedInTheFailure) {
  const std::string key = "sk-proj-echoed-0123456789abcd";
  const std::string body = R"({"error":{"message":"Incorrect API key provided: Bearer )" + key + " (" + key + R"x()"}})x";
  struct Case {
    ScriptedResponse response;
    std::string message;
  };
  std::vector<Case> cases;
  const std::string refused = "the endpoint rejected the API key: Incorrect API key provided: Bearer [redacted] ([redacted])";
  cases.push_back({error_response(401, body), refused});
  ScriptedResponse cut{401, {{"Content-Type", "application/json"}}, cut_at(body, {body.find(key) + 6, body.rfind(key) + 3})};
  cases.push_back({std::move(cut), refused});
  const std::string event = sse_event(R"({"error":{"message":"key )" + key + R"( is revoked"}})");
  cases.push_back({sse_response(cut_at(event, {event.find(key) + 10})),
                   "the endpoint reported an error: key [redacted] is revoked"});
  for (auto& c : cases) {
    provider.push(std::move(c.response));
    auto events = run_to_end(rt, *engine(key), hello());
    expect_well_formed(events);
    EXPECT_EQ(failed_of(events).error.message, c.message);
  }
}

TEST_F(OpenAiCompatEngineTest, RefusedConnection) {
  std::string dead_url;
  {
    ScriptedProviderServer gone;
    dead_url = gone.base_url();
  }
  ModelSpec spec;
  spec.id = "m1";
  auto built = build_openai_compat_engine(rt.executor(), {dead_url, std::nullopt}, spec);
  auto events = run_to_end(rt, **built, hello());
  EXPECT_EQ(failed_of(events).error, (EngineError{"request failed: could not connect to the server", EngineErrorKind::other}));
}

TEST_F(OpenAiCompatEngineTest, CancelWhileTheStreamWaits) {
  provider.push(sse_response({ScriptedPiece{sse_event(R"({"choices":[{"delta":{"content":"a"}}]})")}}, StreamEnd::hang));
  EngineRequest request = hello();
  base::CancelSignal cancel = request.cancel;
  auto events = engine()->run(std::move(request));
  auto read = [](EngineEvents events, base::CancelSignal cancel) -> boost::asio::awaitable<std::vector<EngineEvent>> {
    std::vector<EngineEvent> out;
    while (auto e = co_await events.receive()) {
      if (std::holds_alternative<TextDelta>(e->value)) cancel.cancel();
      out.push_back(std::move(*e));
    }
    co_return out;
  };
  auto got = rt.block_on(read(std::move(events), cancel));
  expect_well_formed(got);
  EXPECT_EQ(failed_of(got).error, aborted_request_error());
  EXPECT_EQ(texts(got), "a");
}

TEST_F(OpenAiCompatEngineTest, IdleStreamEndsWithATimeOut) {
  provider.push(sse_response({ScriptedPiece{sse_event(R"({"choices":[{"delta":{"content":"a"}}]})")}}, StreamEnd::hang));
  base::ManualClock clock;
  StreamSettings stream;
  stream.clock = &clock;
  auto events = engine(std::nullopt, stream)->run(hello());
  auto read = [](EngineEvents events, base::ManualClock* clock) -> boost::asio::awaitable<std::vector<EngineEvent>> {
    std::vector<EngineEvent> out;
    while (auto e = co_await events.receive()) {
      if (std::holds_alternative<TextDelta>(e->value)) {
        // The first piece is in: the one sleeper now is the wait for the next byte.
        auto advance = [clock] {
          clock->wait_for_sleepers(1);
          clock->advance(kDefaultIdleTimeout);
        };
        co_await base::run_blocking(std::move(advance));
      }
      out.push_back(std::move(*e));
    }
    co_return out;
  };
  auto got = rt.block_on(read(std::move(events), &clock));
  EXPECT_EQ(failed_of(got).error, (EngineError{"connection lost mid-stream: the connection timed out", EngineErrorKind::other}));
  EXPECT_EQ(texts(got), "a");
}

TEST_F(OpenAiCompatEngineTest, SilentProviderEndsWithATimeOutBeforeItsHead) {
  ScriptedResponse silent;
  silent.silent = true;
  provider.push(std::move(silent));
  base::ManualClock clock;
  StreamSettings stream;
  stream.clock = &clock;
  auto events = engine(std::nullopt, stream)->run(hello());
  clock.wait_for_sleepers(1);
  clock.advance(kDefaultIdleTimeout);
  auto gather = [](EngineEvents events) -> boost::asio::awaitable<std::vector<EngineEvent>> {
    std::vector<EngineEvent> out;
    while (auto e = co_await events.receive()) out.push_back(std::move(*e));
    co_return out;
  };
  auto got = rt.block_on(gather(std::move(events)));
  EXPECT_EQ(failed_of(got).error, (EngineError{"request failed: the connection timed out", EngineErrorKind::other}));
}

// A manual clock that also counts the sleeps begun on it, so that a test can tell the wait
// for the response head (the first sleep) from the waits inside the body that follow it.
class CountingClock final : public base::Clock {
 public:
  time_point now() const override { return inner.now(); }
  base::ManualClock inner;
  mutable std::atomic<int> begun{0};

 private:
  boost::asio::awaitable<void> do_sleep_until(time_point deadline) const override {
    ++begun;
    return inner.sleep_until(deadline);
  }
};

TEST_F(OpenAiCompatEngineTest, ErrorBodyThatStallsKeepsTheStatusError) {
  // A refusal whose body never ends: the provider's own error is the answer, not a
  // cancellation the learner never asked for.
  ScriptedResponse refused;
  refused.status = 429;
  refused.headers = {{"Content-Type", "application/json"}};
  refused.pieces = {ScriptedPiece{R"({"error":{"message":"slow down"}})"}};
  refused.end = StreamEnd::hang;
  provider.push(std::move(refused));
  CountingClock clock;
  StreamSettings stream;
  stream.clock = &clock;
  auto events = engine(std::nullopt, stream)->run(hello());
  std::atomic<bool> finished{false};
  std::thread driver([&] {
    // Every sleep after the first waits inside the error body: let each of them run out.
    while (!finished) {
      if (clock.begun >= 2 && clock.inner.wait_for_sleepers(1, std::chrono::milliseconds(50))) {
        clock.inner.advance(kDefaultIdleTimeout);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  auto gather = [](EngineEvents events) -> boost::asio::awaitable<std::vector<EngineEvent>> {
    std::vector<EngineEvent> out;
    while (auto e = co_await events.receive()) out.push_back(std::move(*e));
    co_return out;
  };
  auto got = rt.block_on(gather(std::move(events)));
  finished = true;
  driver.join();
  expect_well_formed(got);
  EXPECT_EQ(failed_of(got).error.kind, EngineErrorKind::rate_limit) << failed_of(got).error.message;
  EXPECT_TRUE(failed_of(got).error.message.starts_with("the endpoint's rate limit hit: ")) << failed_of(got).error.message;
}


// Half a surrogate pair in a delta's escapes is one character that cannot be: U+FFFD, and the
// rest of the reply stands.
TEST_F(OpenAiCompatEngineTest, ALoneSurrogateInADeltaIsReplacedAndTheReplyKept) {
  const std::string stream = with_escapes_for(chat_completions_stream({.text = {"a", "LONE", "b"}}), "LONE", R"(\ud83d)");
  ASSERT_NE(stream.find(R"(\ud83d)"), std::string::npos);
  provider.push(sse_response(stream));
  auto events = run_to_end(rt, *engine(), hello());
  ASSERT_NE(done_of(events), nullptr) << failed_of(events).error.message;
  EXPECT_EQ(texts(events), "a\xEF\xBF\xBD" "b");
}

TEST_F(OpenAiCompatEngineTest, TextThatIsNotUtf8StillMakesTheCall) {
  // A byte that can never be UTF-8 (from a tool's output, say) must not make the body
  // writer throw and leave the caller without a terminal event.
  provider.push(sse_response(chat_completions_stream({.text = {"ok"}})));
  EngineRequest request = hello();
  request.messages = {{{TextPart{"bad \xFF byte"}}, MessageRole::user}};
  auto events = run_to_end(rt, *engine(), std::move(request));
  expect_well_formed(events);
  ASSERT_NE(done_of(events), nullptr) << failed_of(events).error.message;
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(Json::parse(provider.requests()[0].body)["messages"][0]["content"], "bad \xEF\xBF\xBD byte");
}

// An endpoint that streams far past max_tokens (4,096 here, so 128 KiB): the reply is cut at
// its bound between two characters and ends as a length stop with what came; the tool call
// and the end that the endpoint sends after the flood are never read.
TEST_F(OpenAiCompatEngineTest, AReplyFarPastMaxTokensIsCutAtItsBound) {
  const std::string piece = std::string(1000, 'a') + "\xE2\x80\x94";  // 1,003 bytes
  ScriptedTurn turn{.text = {piece}, .tool_calls = {{"call_late", "quiz", {"{}"}}}, .stop = "tool_use",
                    .text_repeats = 1000};
  provider.push(sse_response(chat_completions_stream(turn)));
  auto events = run_to_end(rt, *engine(), hello());
  expect_cut_at_reply_bound(events, 4096);
  ASSERT_TRUE(done_of(events));
  const std::string& kept = std::get<TextPart>(done_of(events)->reply.parts[0]).text;
  EXPECT_TRUE(base::is_valid_utf8(kept));
  EXPECT_EQ(kept, texts(events)) << "the learner saw what is kept";
  std::string sent;
  while (sent.size() < kept.size()) sent += piece;
  EXPECT_TRUE(sent.starts_with(kept));

  // A request's own cap lowers the bound with it.
  provider.push(sse_response(chat_completions_stream(turn)));
  EngineRequest capped = hello();
  capped.max_output_tokens = 100;
  events = run_to_end(rt, *engine(), std::move(capped));
  ASSERT_NE(done_of(events), nullptr) << failed_of(events).error.message;
  EXPECT_LE(texts(events).size(), 3200u);
  EXPECT_EQ(done_of(events)->stop_reason, StopReason::length);
}

// A valid number that no double holds, as the usage: an unknown count; the reply stands.
TEST_F(OpenAiCompatEngineTest, AUsageCountNoDoubleHoldsIsUnknown) {
  provider.push(sse_response(
      chat_completions_stream({.text = {"ok"}, .output_tokens = 5, .input_tokens_literal = "1e400"})));
  auto events = run_to_end(rt, *engine(), hello());
  const Done* done = done_of(events);
  ASSERT_NE(done, nullptr) << failed_of(events).error.message;
  EXPECT_EQ(texts(events), "ok");
  EXPECT_EQ(done->reply.usage, (EngineUsage{0, 5, 0, 0}));
}

TEST_F(OpenAiCompatEngineTest, OversizedEventEndsTheStream) {
  StreamSettings stream;
  stream.max_event_bytes = 1024;
  provider.push(sse_response(sse_event(R"({"choices":[{"delta":{"content":")" + std::string(4096, 'x') + "\"}}]}")));
  auto events = run_to_end(rt, *engine(std::nullopt, stream), hello());
  EXPECT_EQ(failed_of(events).error.message, "the stream sent a line or event over the 16 MiB limit");
}

TEST_F(OpenAiCompatEngineTest, InvalidUtf8IsReplacedNotStalled) {
  provider.push(sse_response(sse_event("{\"choices\":[{\"delta\":{\"content\":\"a\xFF" "b\"}}]}") +
                             sse_event(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + sse_event("[DONE]")));
  auto events = run_to_end(rt, *engine(), hello());
  ASSERT_NE(done_of(events), nullptr) << failed_of(events).error.message;
  EXPECT_EQ(texts(events), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace corvanel::providers::openai
