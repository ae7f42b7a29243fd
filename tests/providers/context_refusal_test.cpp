#include "providers/openai/context_refusal.h"

#include "providers/openai/chat_wire.h"

#include <gtest/gtest.h>

namespace corvanel::providers::openai {
namespace {

using engine::ContextRefusal;
using engine::EngineErrorKind;

// The refusals of a request past the context as the servers word them: each names the window
// and the prompt it counted, and keeps its own words and kind.
TEST(ContextRefusal, TheServersRefusalsForTheContextSizeCarryTheCountsTheyName) {
  struct Case {
    const char* server;
    int status;
    const char* body;
    ContextRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"llama.cpp", 400,
       R"j({"error":{"code":400,"message":"request (7297 tokens) exceeds the available context size (7168 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":7297,"n_ctx":7168}})j",
       {7168, 7297}},
      {"llama.cpp, counts in the text only", 400,
       R"j({"error":{"code":400,"message":"request (9001 tokens) exceeds the available context size (8192 tokens), try increasing it"}})j",
       {8192, 9001}},
      {"OpenAI", 400,
       R"j({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens. Please reduce the length of the messages.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})j",
       {8192, 9000}},
      {"vLLM, messages and completion", 400,
       R"j({"object":"error","error":{"message":"This model's maximum context length is 4096 tokens. However, you requested 5000 tokens (4000 in the messages, 1000 in the completion). Please reduce the length of the messages or completion.","type":"BadRequestError","code":400}})j",
       {4096, 4000}},
      {"vLLM, input tokens", 400,
       R"j({"error":{"message":"This model's maximum context length is 4096 tokens. However, your request has 5123 input tokens. Please reduce the length of the input messages.","type":"BadRequestError","code":400}})j",
       {4096, 5123}},
      {"OpenAI, the code alone", 400, R"j({"error":{"message":"too long","code":"context_length_exceeded"}})j",
       {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto error = chat_http_error(c.status, c.body);
    EXPECT_EQ(error.kind, EngineErrorKind::invalid_request);
    EXPECT_TRUE(error.message.starts_with("the endpoint rejected the request: ")) << error.message;
    ASSERT_TRUE(error.context_refusal);
    EXPECT_EQ(*error.context_refusal, c.refusal);
  }
  // Inside the stream too.
  const auto streamed = std::get<engine::EngineError>(parse_chat_completions_chunk(
      R"j({"error":{"message":"request (9001 tokens) exceeds the available context size (8192 tokens)"}})j"));
  EXPECT_EQ(streamed.kind, EngineErrorKind::other);
  EXPECT_EQ(streamed.context_refusal, (ContextRefusal{8192, 9001}));
}

TEST(ContextRefusal, OtherErrorsAndCountsThatDoNotReadAreNoRefusal) {
  for (const char* body : {
           R"j({"error":{"message":"model not found","code":"model_not_found"}})j",
           R"j({"error":{"message":"the request (a tool call) failed"}})j",
           R"j({"error":"context size"})j",
           R"j({"error":{"message":"maximum context length is unknown"}})j",
       }) {
    EXPECT_FALSE(chat_http_error(400, body).context_refusal) << body;
  }
  // A count too large for 64 bits is not read; the refusal stands without it.
  const auto error = chat_http_error(
      400, R"j({"error":{"message":"request (99999999999999999999999 tokens) exceeds the available context size (8192 tokens)"}})j");
  ASSERT_TRUE(error.context_refusal);
  EXPECT_EQ(error.context_refusal->window, 8192u);
  EXPECT_FALSE(error.context_refusal->prompt_tokens);
}

// A window too small to hold any prompt (0 or 1 token, up to the shortest reply) is no window:
// the refusal stands with no count taken, in the endpoint's own words, as one naming no count.
TEST(ContextRefusal, AWindowTooSmallToHoldAnyPromptIsNoWindow) {
  auto llama = [](std::uint64_t window) {
    const std::string n = std::to_string(window);
    return R"j({"error":{"code":400,"message":"request (7297 tokens) exceeds the available context size ()j" + n +
           R"j( tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":7297,"n_ctx":)j" + n +
           "}}";
  };
  for (std::uint64_t window : {0u, 1u, 256u}) {
    SCOPED_TRACE(window);
    const auto error = chat_http_error(400, llama(window));
    ASSERT_TRUE(error.context_refusal);
    EXPECT_EQ(*error.context_refusal, (ContextRefusal{std::nullopt, std::nullopt}));
    EXPECT_NE(error.message.find("exceeds the available context size (" + std::to_string(window) + " tokens)"),
              std::string::npos)
        << error.message;
  }
  // Named only in the text, or by OpenAI's words, it is no window either.
  const auto worded = chat_http_error(
      400, R"j({"error":{"message":"This model's maximum context length is 1 tokens. However, your messages resulted in 9000 tokens.","code":"context_length_exceeded"}})j");
  ASSERT_TRUE(worded.context_refusal);
  EXPECT_EQ(*worded.context_refusal, (ContextRefusal{std::nullopt, std::nullopt}));
  // Past the shortest reply, a window is read.
  EXPECT_EQ(chat_http_error(400, llama(257)).context_refusal, (ContextRefusal{257, 7297}));
}

}  // namespace
}  // namespace corvanel::providers::openai
