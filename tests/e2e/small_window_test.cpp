// End-to-end: a custom model with a small window (8,192 tokens, also the window a custom model
// is given until told otherwise) behind an endpoint that refuses a prompt past its context, as
// llama.cpp's server does. The tutor's prompt takes most of that window: a long chat must be
// compacted in time and every request must leave room for a reply, so that no message ever
// meets the endpoint's refusal; a window that cannot hold the prompt at all is refused up front.
#include "e2e/chat_fixture.h"
#include "support/scripted_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace corvanel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::uint64_t kWindow = 8'192;
constexpr std::uint64_t kFloor = 256;  // the shortest reply a request leaves room for

// A reply of about `tokens` tokens (a word of four bytes each), cut where a llama.cpp server
// stops: at the request's max_tokens, or where the context is full. Usage as that server reports it.
FakeAnswer sized_reply(std::uint64_t tokens, std::uint64_t context) {
  FakeAnswer answer;
  answer.body_for = [tokens, context](const Json& request) {
    const std::uint64_t prompt = FakeModelEndpoint::prompt_tokens(request.dump());
    std::uint64_t written = tokens;
    if (request.contains("max_tokens")) written = std::min(written, request["max_tokens"].get<std::uint64_t>());
    written = std::min(written, prompt < context ? context - prompt : 0);
    std::string text;
    for (std::uint64_t i = 0; i < written; ++i) text += "wor ";
    return testing::chat_completions_stream({.text = {text},
                                             .input_tokens = prompt,
                                             .output_tokens = written,
                                             .stop = written < tokens ? "length" : "stop"});
  };
  return answer;
}

class SmallWindow : public ServedChat {};

TEST_F(SmallWindow, TwentyMessagesAtEightThousandTokensNeverMeetTheEndpointsRefusal) {
  auto window = call("PATCH", "/api/custom-provider", Json{{"overrides", {{kModel, {{"context", kWindow}}}}}});
  ASSERT_EQ(window.status, 200) << window.body;
  model.hold_context(kWindow);
  for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(150 + 37 * (i % 5), kWindow));

  int completed = 0;
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    auto gate = std::make_shared<std::atomic<bool>>(false);
    FakeAnswer answer = sized_reply(100 + 61 * (i % 5), kWindow);  // 100 to 344 tokens, as a small model writes
    answer.gate = gate;
    model.push(std::move(answer));
    auto sent = send_text("Tell me more about entropy, part " + std::to_string(i + 1) + ".");
    if (sent.status != 200) {
      // Refused up front: the sentence that names the window, and nothing sent.
      EXPECT_EQ(sent.status, 503) << sent.body;
      EXPECT_THAT(Json::parse(sent.body)["error"].get<std::string>(),
                  StartsWith("This model's context window of 8,192 tokens is too small"));
      ++refused;
      continue;
    }
    auto stream = open_stream();
    ASSERT_TRUE(stream);
    gate->store(true);
    ASSERT_TRUE(stream->wait_end(60s));
    // The reply to this message: the newest assistant message (a summary may follow it).
    const auto messages = stored_messages();
    const auto replies = std::ranges::count_if(messages, [](const Json& m) { return m["role"] == "assistant"; });
    ASSERT_EQ(replies, completed + 1);
    const auto reply = std::ranges::find_if(messages.rbegin(), messages.rend(),
                                            [](const Json& m) { return m["role"] == "assistant"; });
    const Json& last = *reply;
    EXPECT_NE(last.value("stopReason", ""), "error") << last.dump();
    EXPECT_FALSE(last.contains("errorMessage")) << last.dump();
    ++completed;
  }
  EXPECT_EQ(completed + refused, 20);
  EXPECT_EQ(model.context_refusals(), 0u);
  // The chat outgrew the room beside the prompt: it was summarised, and every summary was
  // asked for no more than a small window's share.
  const auto summaries = model.completions(ModelCaller::compaction);
  EXPECT_FALSE(summaries.empty());
  for (const Json& summary : summaries) EXPECT_LE(summary["max_tokens"].get<std::uint64_t>(), 1'000u);
  // No request asked for more than the window leaves after its prompt (bytes / 4), down to the floor.
  for (const Json& request : model.completions()) {
    const std::uint64_t prompt = request.dump().size() / 4;
    const std::uint64_t asked = request["max_tokens"].get<std::uint64_t>();
    EXPECT_TRUE(asked == kFloor || prompt + asked <= kWindow + prompt / 100) << prompt << " + " << asked;
  }
}

// A window too small for the tutor's prompt, the message and a short reply: the message is
// refused before anything is stored or sent, with the sentence that says what to do.
TEST_F(SmallWindow, AWindowThatCannotHoldThePromptRefusesTheMessageUpFront) {
  auto window = call("PATCH", "/api/custom-provider", Json{{"overrides", {{kModel, {{"context", 4'096}}}}}});
  ASSERT_EQ(window.status, 200) << window.body;
  const auto before = stored_messages().size();
  auto sent = send_text("What is entropy?");
  ASSERT_EQ(sent.status, 503) << sent.body;
  const Json body = Json::parse(sent.body);
  EXPECT_EQ(body["code"], "context_window_too_small");
  EXPECT_THAT(body["error"].get<std::string>(), StartsWith("This model's context window of 4,096 tokens is too small"));
  EXPECT_THAT(body["error"].get<std::string>(),
              HasSubstr("pick another model under Settings → Models or give the model's server a larger context."));
  EXPECT_EQ(stored_messages().size(), before);
  EXPECT_TRUE(model.completions().empty());
}

// The learner loaded another model in the endpoint's server: the chat's model is no longer
// listed, and the reply says so instead of asking for a credential.
TEST_F(SmallWindow, AModelTheEndpointNoLongerOffersIsNamedAsSuch) {
  model.offer({"other-model"});
  auto view = call("GET", "/api/custom-provider");
  ASSERT_EQ(view.status, 200) << view.body;
  auto saved = call("POST", "/api/custom-provider", Json{{"baseUrl", model.base_url()}, {"authMode", "keyless"}},
                    {{"If-Match", view.header("ETag").value_or("")}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_THAT(saved.body, HasSubstr("other-model"));
  auto sent = send_text("What is entropy?");
  ASSERT_EQ(sent.status, 503) << sent.body;
  const Json body = Json::parse(sent.body);
  EXPECT_EQ(body["code"], "model_not_offered");
  EXPECT_EQ(body["error"], std::string("The model ") + kModel +
                               " is not offered by the custom endpoint. Pick one it offers under Settings → Models.");
  EXPECT_TRUE(model.completions().empty());
}

}  // namespace
}  // namespace corvanel::e2e
