#include "providers/context_refusal.h"

#include "providers/anthropic/anthropic_wire.h"
#include "providers/chatgpt/responses_wire.h"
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

// Only a bad request (400) or a body too large (413), or an error inside the stream, can be a
// refusal for the context size: a rate limit or an outage that names a "maximum context
// length" (a tier's tokens per minute) is none, or every later request of the chat would be
// summarised to fit a window no server holds.
TEST(ContextRefusal, OnlyABadRequestWhoseWordsSayTheContextWasExceededIsARefusal) {
  const std::string llama =
      R"j({"error":{"code":400,"message":"request (7297 tokens) exceeds the available context size (7168 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":7297,"n_ctx":7168}})j";
  const std::string rate_limit =
      R"j({"error":{"message":"Rate limit: the maximum context length is 7400 tokens per minute for your tier","type":"requests","code":"rate_limit_exceeded"}})j";
  const std::string rate_limit_words =
      R"j({"error":{"message":"Rate limit: the maximum context length is 7400 tokens per minute for your tier"}})j";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool refusal;
  };
  const std::vector<Case> cases = {
      {"llama.cpp, 400", 400, llama, true},
      {"llama.cpp's words, 413", 413,
       R"j({"error":{"message":"request (9001 tokens) exceeds the available context size (8192 tokens)"}})j", true},
      {"the 429 of a tier's tokens per minute", 429, rate_limit, false},
      {"the same words at 429, no code", 429, rate_limit_words, false},
      {"the same words at 400", 400, rate_limit_words, false},
      {"the same code and words at 400", 400, rate_limit, false},
      {"llama.cpp's body at 429", 429, llama, false},
      {"llama.cpp's body at 500", 500, llama, false},
      {"llama.cpp's body at 503", 503, llama, false},
      {"OpenAI's code at 502", 502,
       R"j({"error":{"message":"the context is too long","code":"context_length_exceeded"}})j", false},
      {"OpenAI's words at 404", 404,
       R"j({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens."}})j",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = chat_http_error(c.status, c.body);
    EXPECT_EQ(error.context_refusal.has_value(), c.refusal);
    // The endpoint's words stay whatever it was.
    EXPECT_NE(error.message.find("context"), std::string::npos) << error.message;
  }
  // Inside the stream: the error's numeric code is its status, and a rate limit's words are none.
  struct Streamed {
    const char* chunk;
    bool refusal;
  };
  for (const auto& c : std::vector<Streamed>{
           {R"j({"error":{"code":400,"message":"request (9001 tokens) exceeds the available context size (8192 tokens)","type":"exceed_context_size_error"}})j",
            true},
           {R"j({"error":{"code":429,"message":"Rate limit: the maximum context length is 7400 tokens per minute for your tier"}})j",
            false},
           {R"j({"error":{"message":"Rate limit: the maximum context length is 7400 tokens per minute for your tier"}})j",
            false},
           {R"j({"error":{"code":500,"message":"request (9001 tokens) exceeds the available context size (8192 tokens)"}})j",
            false},
       }) {
    SCOPED_TRACE(c.chunk);
    const auto streamed = std::get<engine::EngineError>(parse_chat_completions_chunk(c.chunk));
    EXPECT_EQ(streamed.context_refusal.has_value(), c.refusal);
  }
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

// Each wire reads its own API's refusal for the context size, with the window and the counted
// prompt where its words give them: Anthropic's (also passed on by a proxy on the chat wire)
// and the responses wire's, which names no count.
TEST(ContextRefusal, EachWireReadsItsAPIsRefusalForTheContextSize) {
  const std::string too_long =
      R"j({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 201234 tokens > 200000 maximum"}})j";
  const std::string with_reply =
      R"j({"type":"error","error":{"type":"invalid_request_error","message":"input length and `max_tokens` exceed context limit: 198000 + 4096 > 200000, decrease input length or `max_tokens` and try again"}})j";
  const std::string reply_room =
      R"j({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: 200000 > 128000, which is the maximum allowed number of output tokens for claude-x"}})j";
  const auto anthropic = anthropic::anthropic_http_error(400, too_long);
  EXPECT_EQ(anthropic.kind, EngineErrorKind::invalid_request);
  EXPECT_NE(anthropic.message.find("prompt is too long"), std::string::npos) << anthropic.message;
  EXPECT_EQ(anthropic.context_refusal, (ContextRefusal{200'000, 201'234}));
  EXPECT_EQ(anthropic::anthropic_http_error(400, with_reply).context_refusal, (ContextRefusal{200'000, 198'000}));
  // A reply's room asked too large names no context.
  EXPECT_FALSE(anthropic::anthropic_http_error(400, reply_room).context_refusal);
  EXPECT_FALSE(anthropic::anthropic_http_error(529, too_long).context_refusal);
  // A proxy passing Anthropic's words on the chat wire.
  EXPECT_EQ(chat_http_error(400, too_long).context_refusal, (ContextRefusal{200'000, 201'234}));

  // The responses wire: its code in the failed response of the stream, or an answer of 400.
  const auto failed = chatgpt::parse_responses_event(SseFrame{
      R"j({"type":"response.failed","response":{"status":"failed","error":{"code":"context_length_exceeded","message":"Your input exceeds the context window of this model. Please adjust your input and try again."}}})j",
      "response.failed"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context_refusal, (ContextRefusal{std::nullopt, std::nullopt}));
  EXPECT_NE(failed.error().message.find("Your input exceeds the context window"), std::string::npos)
      << failed.error().message;
  const auto answered = chatgpt::chatgpt_status_error(
      400,
      R"j({"error":{"message":"Your input exceeds the context window of this model.","type":"invalid_request_error","param":"input","code":"context_length_exceeded"}})j",
      "https://usage");
  EXPECT_EQ(answered.context_refusal, (ContextRefusal{std::nullopt, std::nullopt}));
  EXPECT_EQ(answered.kind, EngineErrorKind::invalid_request);
  // Any other failure keeps its own words and carries none.
  const auto other = chatgpt::parse_responses_event(SseFrame{
      R"j({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"boom"}}})j",
      "response.failed"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<chatgpt::ResponsesStopped>(*other));
  EXPECT_FALSE(chatgpt::chatgpt_status_error(429, R"j({"error":{"code":"context_length_exceeded"}})j", "u").context_refusal);
}

// A model's refusal of the images a request carried, as the servers word it, from each wire's
// answer; the same words in a rate limit's, a key's or a time-out's answer are no such refusal.
TEST(ImageRefusal, TheServersRefusalsOfImagesAreReadOnEveryWire) {
  const std::string llama =
      R"({"error":{"code":500,"message":"image input is not supported - hint: if this is unexpected, you may need to provide the mmproj","type":"server_error"}})";
  const std::string vllm = R"({"object":"error","message":"facebook/opt-125m is not a multimodal model None","type":"BadRequestError","param":null,"code":400})";
  const std::string openai =
      R"({"error":{"message":"Invalid content type. image_url is only supported by certain models.","type":"invalid_request_error","param":"messages.[2].content.[0].type","code":null}})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool refused;
  };
  const std::vector<Case> cases{
      {"llama.cpp without a projector", 500, llama, true},
      {"vLLM's older error object", 400, vllm, true},
      {"vLLM's error member", 400, R"({"error":{"message":"facebook/opt-125m is not a multimodal model None","code":400}})", true},
      {"OpenAI's text model", 400, openai, true},
      {"a rate limit's words", 429, openai, false},
      {"a key's refusal", 401, openai, false},
      {"an outage", 503, llama, false},
      {"another bad request", 400, R"({"error":{"message":"messages must not be empty"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_http_error(c.status, c.body).images_refused, c.refused);
    EXPECT_EQ(anthropic::anthropic_http_error(c.status, c.body).images_refused, c.refused && c.body != vllm);
    EXPECT_EQ(chatgpt::chatgpt_status_error(c.status, c.body, "https://example.test/usage").images_refused,
              c.refused && c.body != vllm);
  }
  // Inside a stream: no status, the error's own words.
  EXPECT_TRUE(reads_image_refusal(Json::parse(llama)["error"], std::nullopt));
}

}  // namespace
}  // namespace corvanel::providers::openai
