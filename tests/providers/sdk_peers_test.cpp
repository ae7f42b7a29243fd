// The official npm clients (openai, @anthropic-ai/sdk, pinned in tests/peers) accept the
// scripted provider's streams and assemble the same text, thinking, tool calls and usage as
// our engines do from the same bytes.
#include "providers/anthropic/anthropic_engine.h"
#include "providers/openai/openai_compat_engine.h"

#include "engine/model_catalog.h"
#include "providers/engine_harness.h"
#include "support/node_peer.h"
#include "support/scripted_provider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace corvanel::providers {
namespace {

using namespace engine;
using namespace corvanel::testing;

// Runs the Node script for one wire format against the scripted provider. A failure is recorded
// here with the peer's own message, but the test goes on, so callers must assert the result before
// they dereference it.
std::optional<Json> run_peer(const std::string& wire, const std::string& base_url) {
  std::string failure;
  auto answer = run_node_peer("sdk_peer.mjs", Json{{"wire", wire}, {"baseUrl", base_url}}, &failure);
  if (!answer) ADD_FAILURE() << "the " << wire << " peer said: " << failure;
  return answer;
}

// Folds a reply's parts into the JSON shape the peer script answers with, so that both can be
// compared with one equality. Text, thinking and signatures are joined in part order, and a
// missing signature adds nothing. The keys and the usage names must stay in step with the script.
Json assembled(const EngineReply& reply) {
  Json out = {{"text", ""}, {"thinking", ""}, {"signature", ""}, {"tool_calls", Json::array()}};
  for (const auto& part : reply.parts) {
    if (auto* t = std::get_if<TextPart>(&part)) out["text"] = out["text"].get<std::string>() + t->text;
    if (auto* t = std::get_if<ThinkingPart>(&part)) {
      out["thinking"] = out["thinking"].get<std::string>() + t->text;
      out["signature"] = out["signature"].get<std::string>() + t->signature.value_or("");
    }
    if (auto* c = std::get_if<ToolCallPart>(&part)) {
      out["tool_calls"].push_back(Json{{"id", c->id}, {"name", c->name}, {"arguments", c->arguments}});
    }
  }
  out["usage"] = {{"input", reply.usage.input_tokens},
                  {"output", reply.usage.output_tokens},
                  {"cache_read", reply.usage.cache_read_tokens},
                  {"cache_write", reply.usage.cache_write_tokens}};
  return out;
}

class SdkPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("tests/peers/node_modules missing (scripts/deps installs it)");
  }
  EngineRequest hello() {
    EngineRequest request;
    request.messages = {{{TextPart{"hi"}}, MessageRole::user}};
    return request;
  }
  base::Runtime rt{2};
  ScriptedProviderServer provider;
  // The pieces are cut at awkward places: the text holds multi-byte UTF-8, the first call's
  // arguments break inside the word "cells", and the second call has no argument pieces at all.
  // Each usage number is different, so swapped fields would show.
  ScriptedTurn turn{.thinking = {"weigh ", "it"},
                    .thinking_signature = "RXF1YWw=",
                    .text = {"Caf\xC3\xA9 ", "\xE2\x80\x94 ", "quiz"},
                    .tool_calls = {{"call_1", "quiz", {"{\"topic\":\"ce", "lls\",\"n\":[1,2]}"}},
                                   {"call_2", "note", {}}},
                    .input_tokens = 321,
                    .output_tokens = 45,
                    .cache_read_tokens = 6,
                    .cache_write_tokens = 7,
                    .stop = "tool_use"};
};

TEST_F(SdkPeers, OpenAiClientAssemblesWhatTheChatCompletionsEngineDoes) {
  // Both changes to the turn must come before the stream is built from it.
  turn.thinking.clear();  // reasoning_content is not part of the official client's message
  turn.cache_write_tokens = 0;
  const std::string body = chat_completions_stream(turn);
  // One response is queued for the engine and one for the peer, both carrying the same body. The
  // engine runs first and takes the first.
  provider.push(sse_response(random_cuts(body, 5, 64)));
  provider.push(sse_response(random_cuts(body, 5, 64)));
  ModelSpec spec;
  spec.id = "m1";
  auto engine = openai::build_openai_compat_engine(rt.executor(), {provider.base_url() + "/v1"}, spec);
  auto events = testing::run_to_end(rt, **engine, hello());
  const Done* done = testing::done_of(events);
  // The failure text is evaluated only when the assertion fails, so looking up the failed event
  // does no harm on a good run.
  ASSERT_NE(done, nullptr) << testing::failed_of(events).error.message;
  auto peer = run_peer("openai", provider.base_url() + "/v1");
  ASSERT_TRUE(peer);
  EXPECT_EQ((*peer)["stop"], "tool_calls");
  // The stop reason is checked on its own and then removed, because assembled() has no such key
  // and the equality below would fail.
  peer->erase("stop");
  EXPECT_EQ(*peer, assembled(done->reply));
}

TEST_F(SdkPeers, AnthropicClientAssemblesWhatTheAnthropicEngineDoes) {
  // Here the turn is used whole, so thinking, its signature and the cache write count are compared
  // too.
  const std::string body = anthropic_stream(turn);
  provider.push(sse_response(random_cuts(body, 9, 64)));
  provider.push(sse_response(random_cuts(body, 9, 64)));
  // The base URL goes without "/v1" to both the engine and the peer, unlike in the OpenAI test.
  auto engine = anthropic::build_anthropic_engine(rt.executor(), {"sk-test", provider.base_url()},
                                                  resolve_model_spec(anthropic_builtin_models()[1]));
  auto events = testing::run_to_end(rt, **engine, hello());
  const Done* done = testing::done_of(events);
  ASSERT_NE(done, nullptr) << testing::failed_of(events).error.message;
  auto peer = run_peer("anthropic", provider.base_url());
  ASSERT_TRUE(peer);
  EXPECT_EQ((*peer)["stop"], "tool_use");
  peer->erase("stop");
  EXPECT_EQ(*peer, assembled(done->reply));
}

}  // namespace
}  // namespace corvanel::providers
