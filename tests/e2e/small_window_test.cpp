// End-to-end: a custom model with a small window (8,192 tokens, also the window a custom model
// is given until told otherwise) behind an endpoint that refuses a prompt past its context, as
// llama.cpp's server does. The tutor's prompt takes most of that window: a long chat must be
// compacted in time and every request must leave room for a reply, so that no message ever
// meets the endpoint's refusal; a window that cannot hold the prompt at all is refused up front.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/scripted_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace corvanel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::uint64_t kWindow = 8'192;
constexpr std::uint64_t kFloor = 256;  // the shortest reply a request leaves room for

// A learner's message of about 750 tokens: a few such messages pass an 8,192-token window
// beside the tutor's prompt.
std::string long_message(int n) {
  std::string text = "Part " + std::to_string(n) + ": here is what I wrote about entropy.";
  while (text.size() < 3'000) text += " The entropy of an isolated system never decreases.";
  return text;
}

// How many messages each of these requests sent.
std::vector<std::size_t> message_counts(const std::vector<Json>& requests) {
  std::vector<std::size_t> counts;
  for (const Json& request : requests) counts.push_back(request["messages"].size());
  return counts;
}

class SmallWindow : public ServedChat {
 protected:
  // The model's context as the learner states it in the custom endpoint's settings.
  void state_context(std::uint64_t tokens) {
    auto window = call("PATCH", "/api/custom-provider", Json{{"overrides", {{kModel, {{"context", tokens}}}}}});
    ASSERT_EQ(window.status, 200) << window.body;
  }
  // Long messages `first` to `last`, each answered by a reply of `reply_tokens` as the model
  // counts at `window`: every one is answered whole.
  void answer_long_messages(int first, int last, std::uint64_t reply_tokens, std::uint64_t window) {
    for (int i = first; i <= last; ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const std::optional<Json> reply = reply_to(long_message(i), sized_reply(model, reply_tokens, window));
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->value("stopReason", ""), "stop") << reply->dump();
    }
  }
  struct Tally {
    int completed = 0;
    std::vector<int> refused;  // the messages refused up front, from 1
  };
  // Sends `count` messages, the model answering message i with `answer_for(i)`, and follows
  // each turn to its end: every reply ends without the endpoint's refusal, and a message
  // refused up front is refused in the sentence that names the window.
  Tally send_messages(int count, const std::function<FakeAnswer(int)>& answer_for) {
    Tally tally;
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE("message " + std::to_string(i + 1));
      auto gate = std::make_shared<std::atomic<bool>>(false);
      FakeAnswer answer = answer_for(i);
      answer.gate = gate;
      model.push(std::move(answer));
      auto sent = send_text("Tell me more about entropy, part " + std::to_string(i + 1) + ".");
      if (sent.status != 200) {
        // Refused up front: the sentence that names the window, and nothing sent.
        EXPECT_EQ(sent.status, 503) << sent.body;
        EXPECT_THAT(Json::parse(sent.body)["error"].get<std::string>(),
                    StartsWith("This model's context window of 8,192 tokens is too small"));
        tally.refused.push_back(i + 1);
        continue;
      }
      auto stream = open_stream();
      EXPECT_TRUE(stream);
      if (!stream) return tally;
      gate->store(true);
      EXPECT_TRUE(stream->wait_end(60s));
      // The reply to this message: the newest assistant message (a summary may follow it).
      const auto messages = stored_messages();
      const auto replies = std::ranges::count_if(messages, [](const Json& m) { return m["role"] == "assistant"; });
      EXPECT_EQ(replies, tally.completed + 1);
      const Json* reply = newest_reply(messages);
      if (reply == nullptr) return tally;
      const Json& last = *reply;
      EXPECT_NE(last.value("stopReason", ""), "error") << last.dump();
      EXPECT_FALSE(last.contains("errorMessage")) << last.dump();
      ++tally.completed;
    }
    return tally;
  }
};

// The endpoint counts as the bundled llama-server does (a token for 3.8 bytes): its tutor's
// prompt leaves some 900 tokens of the window, room for a summary of at least the shortest
// reply beside the next message. The summaries are written within the cap their ask states.
TEST_F(SmallWindow, TwentyMessagesAtEightThousandTokensNeverMeetTheEndpointsRefusal) {
  ASSERT_NO_FATAL_FAILURE(state_context(kWindow));
  model.hold_context(kWindow);
  model.count_bytes_per_token(3.8);
  for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150 + 20 * (i % 5), kWindow));

  // 100 to 344 tokens, as a small model writes.
  const Tally tally = send_messages(20, [&](int i) { return sized_reply(model, 100 + 61 * (i % 5), kWindow); });
  const int completed = tally.completed;
  const auto refused = static_cast<int>(tally.refused.size());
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

// One reply whose usage reports a prompt that cannot be true (larger than the window that
// served it) is not taken: the next messages are still admitted, and the chat goes on.
TEST_F(SmallWindow, OneAbsurdUsageReportDoesNotLockTheChat) {
  ASSERT_NO_FATAL_FAILURE(state_context(kWindow));
  model.hold_context(kWindow);
  model.count_bytes_per_token(3.8);
  for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150 + 20 * (i % 5), kWindow));

  const Tally tally = send_messages(20, [&](int i) {
    return sized_reply(model, 100 + 61 * (i % 5), kWindow,
                       i == 0 ? std::optional<std::uint64_t>(1'000'000'000'000'000'000) : std::nullopt);
  });
  EXPECT_EQ(tally.completed + static_cast<int>(tally.refused.size()), 20);
  // The messages right after it are served: nothing stands in their way but the window.
  EXPECT_GE(tally.completed, 5);
  for (int message : {2, 3, 4}) EXPECT_EQ(std::ranges::count(tally.refused, message), 0) << message;
  EXPECT_EQ(model.context_refusals(), 0u);
}

// A window just too small for the tutor: the endpoint's tokenizer counts more than the estimate
// (llama.cpp's server counted 7,303 tokens for a first request estimated at 6,795), so that
// the window cannot hold the tutor's prompt beside a message and a short reply. Every message
// is refused up front in the sentence that names the window, what the tutor needs and what to
// change, or, where the estimate admits it, sent and refused by the endpoint and told in that
// sentence too. A refused request's count never bars the next message (nothing served can
// correct it): each is sent, for the endpoint to answer or refuse again.
struct JustTooSmall {
  const char* name;
  std::uint64_t window;
  std::uint64_t tokens_per_32_bytes;  // the endpoint's count
  FakeModelEndpoint::RefusalWords words;
  int sent;  // the messages that reach the endpoint: none, or all of them
};

void PrintTo(const JustTooSmall& c, std::ostream* out) { *out << c.name; }

class WindowJustTooSmall : public SmallWindow, public ::testing::WithParamInterface<JustTooSmall> {};

TEST_P(WindowJustTooSmall, MessagesAreRefusedInTheWordsOfAWindowTooSmall) {
  const JustTooSmall& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(state_context(c.window));
  model.hold_context(c.window);
  model.count_finer(c.tokens_per_32_bytes);
  model.word_refusals(c.words);
  std::string named = std::to_string(c.window);
  named.insert(named.size() - 3, ",");
  const std::string sentence = "This model's context window of " + named + " tokens is too small: the tutor needs about ";

  int sent = 0;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    model.push(sized_reply(model, 150, c.window));
    auto answer = send_text("Tell me more about entropy, part " + std::to_string(i + 1) + ".");
    if (answer.status != 200) {
      ASSERT_EQ(answer.status, 503) << answer.body;
      const Json body = Json::parse(answer.body);
      EXPECT_EQ(body["code"], "context_window_too_small");
      EXPECT_THAT(body["error"].get<std::string>(), StartsWith(sentence));
      EXPECT_EQ(body["contextWindow"], c.window);
      EXPECT_GT(body["tokensNeeded"].get<std::uint64_t>(), c.window);
      continue;
    }
    ++sent;
    const std::optional<Json> reply = reply_once_the_turn_ends();
    ASSERT_TRUE(reply);
    // The endpoint's refusal, told as the window too small, with the counts it named.
    EXPECT_EQ(reply->value("stopReason", ""), "error") << reply->dump();
    const std::string told = reply->value("errorMessage", "");
    EXPECT_THAT(told, StartsWith(sentence));
    EXPECT_THAT(told, HasSubstr("give the model's server a larger context."));
    // What the refusal named is kept in its own record; usage counts only what was served.
    ASSERT_TRUE(reply->contains("contextRefusal")) << reply->dump();
    EXPECT_EQ((*reply)["contextRefusal"].value("window", std::uint64_t{0}), c.window);
    EXPECT_GE((*reply)["contextRefusal"].value("promptTokens", std::uint64_t{0}), c.window);
    EXPECT_EQ((*reply)["usage"].value("inputTokens", std::uint64_t{1}), 0u);
  }
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(model.context_refusals(), static_cast<std::size_t>(c.sent));
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, WindowJustTooSmall,
    ::testing::Values(
        // The probe's llama.cpp server at -c 7168.
        JustTooSmall{"llama_cpp_at_7168", 7'168, 9, FakeModelEndpoint::RefusalWords::llama_cpp, 0},
        // A tokenizer finer still at 8,192: every request passes the estimate and is refused.
        JustTooSmall{"llama_cpp_finer", kWindow, 12, FakeModelEndpoint::RefusalWords::llama_cpp, 20},
        JustTooSmall{"openai_finer", kWindow, 12, FakeModelEndpoint::RefusalWords::openai, 20},
        JustTooSmall{"vllm_finer", kWindow, 12, FakeModelEndpoint::RefusalWords::vllm, 20}),
    [](const ::testing::TestParamInfo<JustTooSmall>& info) { return std::string(info.param.name); });

// A server that holds less than the model was set to (llama.cpp caps a slot at the model's
// trained window whatever its -c): the first message past what it holds is refused and told in
// plain words, and from then on the chat is summarised to fit the window the server named, so
// that every later message is served.
TEST_F(SmallWindow, AServerHoldingLessThanTheModelWasSetToIsPlannedInTheWindowItNamed) {
  ASSERT_NO_FATAL_FAILURE(state_context(2 * kWindow));
  model.hold_context(kWindow);
  model.count_bytes_per_token(3.8);
  for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150 + 20 * (i % 5), kWindow));

  int failed = 0;
  int served_after_failure = 0;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    model.push(sized_reply(model, 100 + 61 * (i % 5), kWindow));
    auto sent = send_text("Tell me more about entropy, part " + std::to_string(i + 1) + ".");
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::optional<Json> reply = reply_once_the_turn_ends();
    ASSERT_TRUE(reply);
    if (reply->value("stopReason", "") == "error") {
      ++failed;
      EXPECT_THAT(reply->value("errorMessage", ""), StartsWith("This model's context window of 8,192 tokens"));
    } else if (failed > 0) {
      ++served_after_failure;
    }
  }
  EXPECT_LE(failed, 1);
  EXPECT_LE(model.context_refusals(), 1u);
  if (failed == 1) {
    EXPECT_GT(served_after_failure, 0);
  }
  EXPECT_FALSE(model.completions(ModelCaller::compaction).empty());
}

// A refusal that the chat's history caused, met by a summary whose own request fails (the
// endpoint answers it 500): the learner reads that the summary failed, and why, not that the
// history is being summarised.
TEST_F(SmallWindow, ARefusalWhoseSummaryFailedSaysSo) {
  ASSERT_NO_FATAL_FAILURE(state_context(32'768));
  ASSERT_NO_FATAL_FAILURE(answer_long_messages(1, 4, 200, 32'768));
  // The server restarted smaller; no summary is answered.
  model.hold_context(kWindow);
  model.push(sized_reply(model, 200, kWindow));
  auto sent = send_text("Tell me more.");
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::optional<Json> refused = reply_once_the_turn_ends();
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
  const std::string told = refused->value("errorMessage", "");
  EXPECT_THAT(told, StartsWith("This model's context window of 8,192 tokens is too small"));
  EXPECT_THAT(told, HasSubstr("The summary of the chat's history that was to make room failed (compaction summary "
                              "failed: the endpoint is unavailable or overloaded: no scripted answer)"));
  EXPECT_THAT(told, ::testing::Not(HasSubstr("is being summarised")));
  EXPECT_FALSE(model.completions(ModelCaller::compaction).empty());
}

// A server restarted at 8,192 tokens while the model is stated at 32,768, and a long message: the
// step passes the stated window and is not sent, so it names none; the summary that was to make
// room, planned in the stated window, is refused by the server, which names what it holds. The
// chat learns that window from the summary's refusal as from a step's: the next message is
// planned in it, its requests fit it, and it is answered.
TEST_F(SmallWindow, ASummaryRefusedForTheContextSizeTeachesTheChatTheWindowItNamed) {
  ASSERT_NO_FATAL_FAILURE(state_context(32'768));
  ASSERT_NO_FATAL_FAILURE(answer_long_messages(1, 4, 2'800, 32'768));
  model.hold_context(kWindow);
  const std::size_t turns_before = model.completions().size();
  std::string pasted = "Here is my essay.";
  while (pasted.size() < 72'000) pasted += " The entropy of an isolated system never decreases.";
  auto sent = send_text(pasted);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::optional<Json> refused = reply_once_the_turn_ends();
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
  EXPECT_THAT(refused->value("errorMessage", ""), HasSubstr("The summary of the chat's history that was to make room "
                                                           "failed (compaction summary failed: "));
  ASSERT_FALSE(model.completions(ModelCaller::compaction).empty());
  EXPECT_EQ(model.completions().size(), turns_before);  // the step passed the stated window and was not sent

  for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150, kWindow));
  const std::size_t summaries_before = model.completions(ModelCaller::compaction).size();
  const std::size_t refusals_before = model.context_refusals();
  const std::optional<Json> reply = reply_to("Tell me more.", sized_reply(model, 100, kWindow));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value("stopReason", ""), "stop") << reply->dump();
  EXPECT_EQ(model.context_refusals(), refusals_before);
  // Its requests, the summaries that made room and the step, fit the window the server named:
  // none asked for more than that window leaves after its prompt (bytes / 4), down to the floor.
  std::vector<Json> requests = model.completions(ModelCaller::compaction);
  ASSERT_GT(requests.size(), summaries_before);
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(summaries_before));
  const std::vector<Json> turns = model.completions();
  ASSERT_GT(turns.size(), turns_before);
  requests.insert(requests.end(), turns.begin() + static_cast<std::ptrdiff_t>(turns_before), turns.end());
  for (const Json& request : requests) {
    const std::uint64_t prompt = request.dump().size() / 4;
    const std::uint64_t asked = request["max_tokens"].get<std::uint64_t>();
    EXPECT_TRUE(asked == kFloor || prompt + asked <= kWindow + prompt / 100) << prompt << " + " << asked;
  }
}

// An endpoint that counts the reply's room in its window (vLLM's rule, and OpenAI's) and holds
// 8,192 tokens while the model is stated at 32,768, counting a token for every 3.8 bytes (the
// bundled llama-server's tokenizer on the tutor's prompt): a new chat's first request, its
// reply sized for the stated window, is refused although its prompt fits. The step goes again
// with its reply fitted to the window the refusal named, and the learner reads the answer; the
// same in a second new chat, whatever words the refusal comes in.
class RefusedReplyRoom : public SmallWindow, public ::testing::WithParamInterface<FakeModelEndpoint::RefusalWords> {};

TEST_P(RefusedReplyRoom, EveryMessageOfTwoNewChatsIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(state_context(32'768));
  model.hold_context(kWindow);
  model.count_reply_room(true);
  model.count_bytes_per_token(3.8);
  model.word_refusals(GetParam());
  for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150 + 37 * (i % 5), kWindow));
  for (int chat = 0; chat < 2; ++chat) {
    SCOPED_TRACE("chat " + std::to_string(chat + 1));
    if (chat > 0) {
      auto created = call("POST", "/api/chats", Json::object());
      ASSERT_EQ(created.status, 200) << created.body;
      chat_id = Json::parse(created.body)["id"].get<std::string>();
    }
    const Tally tally = send_messages(4, [&](int i) { return sized_reply(model, 100 + 61 * (i % 5), kWindow); });
    EXPECT_EQ(tally.completed, 4);
    EXPECT_TRUE(tally.refused.empty());
  }
  // One refusal a chat at most: the first request, sized for the stated window.
  EXPECT_LE(model.context_refusals(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, RefusedReplyRoom,
                         ::testing::Values(FakeModelEndpoint::RefusalWords::vllm,
                                           FakeModelEndpoint::RefusalWords::openai,
                                           FakeModelEndpoint::RefusalWords::anthropic),
                         [](const ::testing::TestParamInfo<FakeModelEndpoint::RefusalWords>& info) {
                           switch (info.param) {
                             case FakeModelEndpoint::RefusalWords::vllm: return std::string("vllm");
                             case FakeModelEndpoint::RefusalWords::openai: return std::string("openai");
                             case FakeModelEndpoint::RefusalWords::anthropic: return std::string("anthropic");
                             case FakeModelEndpoint::RefusalWords::llama_cpp: break;
                           }
                           return std::string("llama_cpp");
                         });

// A roomy window, far from tight: the model is stated at 200,000 tokens with replies of up to
// 64,000, and its endpoint holds 200,000 with the reply's room counted in, counting a token for
// every 3.8 bytes. A first message of some 160,000 estimated tokens is refused for its reply's
// room alone ("170000 + 37000 > 200000", or "you requested ... in the completion"): the step
// goes again with its reply fitted by the refusal's own count, and the learner reads the
// answer, in each of two new chats.
TEST_P(RefusedReplyRoom, ARoomyWindowsRefusalIsAnsweredOnTheResend) {
  constexpr std::uint64_t kRoomy = 200'000;
  auto window = call("PATCH", "/api/custom-provider",
                     Json{{"overrides", {{kModel, {{"context", kRoomy}, {"maxTokens", 64'000}}}}}});
  ASSERT_EQ(window.status, 200) << window.body;
  model.hold_context(kRoomy);
  model.count_reply_room(true);
  model.count_bytes_per_token(3.8);
  model.word_refusals(GetParam());
  std::string notes = "My notes on entropy, all of them:";
  while (notes.size() < 620'000) notes += " The entropy of an isolated system never decreases.";
  for (int chat = 0; chat < 2; ++chat) {
    SCOPED_TRACE("chat " + std::to_string(chat + 1));
    if (chat > 0) {
      auto created = call("POST", "/api/chats", Json::object());
      ASSERT_EQ(created.status, 200) << created.body;
      chat_id = Json::parse(created.body)["id"].get<std::string>();
    }
    const std::optional<Json> reply = reply_to(notes, sized_reply(model, 200, kRoomy));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("stopReason", ""), "stop") << reply->dump().substr(0, 2'000);
    EXPECT_FALSE(reply->contains("errorMessage"));
  }
  // One refusal a chat: the first request, its reply sized by the estimate alone.
  EXPECT_EQ(model.context_refusals(), 2u);
  // Each chat's request refused, then the one served: that one fit by the endpoint's count.
  const auto requests = model.completions();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t served : {1u, 3u}) {
    const Json& request = requests[served];
    EXPECT_LE(model.prompt_tokens(request.dump()) + request["max_tokens"].get<std::uint64_t>(), kRoomy);
  }
}

// The window the model is stated at is the one the endpoint holds, but its tokenizer counts
// denser than the estimate (a token for 3.8 bytes at 8,192, for 3 at 10,240), the reply's room
// counted in: ten messages, the chat summarised as it grows, and at most one request refused
// (the first, before the endpoint has counted anything); what a refusal counts of the prompt
// fits the next, and the learner reads every answer.
struct DenserCount {
  const char* name;
  std::uint64_t window;
  double bytes_per_token;
  FakeModelEndpoint::RefusalWords words;
};

void PrintTo(const DenserCount& c, std::ostream* out) { *out << c.name; }

class DenserCountWindow : public SmallWindow, public ::testing::WithParamInterface<DenserCount> {};

TEST_P(DenserCountWindow, TenMessagesMeetAtMostOneRefusal) {
  const DenserCount& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(state_context(c.window));
  model.hold_context(c.window);
  model.count_reply_room(true);
  model.count_bytes_per_token(c.bytes_per_token);
  model.word_refusals(c.words);
  // Summaries written within the cap their ask states (one cut at it would fail).
  for (int i = 0; i < 60; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150 + 20 * (i % 5), c.window));
  const Tally tally = send_messages(10, [&](int i) { return sized_reply(model, 100 + 61 * (i % 5), c.window); });
  EXPECT_EQ(tally.completed, 10);
  EXPECT_TRUE(tally.refused.empty());
  EXPECT_LE(model.context_refusals(), 1u);
  EXPECT_FALSE(model.completions(ModelCaller::compaction).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, DenserCountWindow,
    ::testing::Values(DenserCount{"vllm_8192", kWindow, 3.8, FakeModelEndpoint::RefusalWords::vllm},
                      DenserCount{"openai_8192", kWindow, 3.8, FakeModelEndpoint::RefusalWords::openai},
                      DenserCount{"anthropic_8192", kWindow, 3.8, FakeModelEndpoint::RefusalWords::anthropic},
                      DenserCount{"vllm_10240", 10'240, 3.0, FakeModelEndpoint::RefusalWords::vllm},
                      DenserCount{"openai_10240", 10'240, 3.0, FakeModelEndpoint::RefusalWords::openai},
                      DenserCount{"anthropic_10240", 10'240, 3.0, FakeModelEndpoint::RefusalWords::anthropic}),
    [](const ::testing::TestParamInfo<DenserCount>& info) { return std::string(info.param.name); });

// The model is stated at 32,768 tokens; one refusal names 8,192; then the endpoint serves a
// prompt larger than that. The window the refusal named has lapsed: the chat is planned in the
// model's window again and sends its whole history, not a summary and the newest message at
// every turn.
TEST_F(SmallWindow, AWindowARefusalNamedLapsesOnceTheEndpointServesALargerPrompt) {
  ASSERT_NO_FATAL_FAILURE(state_context(32'768));
  for (int i = 0; i < 20; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150 + 37 * (i % 5), 32'768));

  const std::optional<Json> refused = reply_to(long_message(1), llama_refusal(8'192));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
  ASSERT_NO_FATAL_FAILURE(answer_long_messages(2, 10, 200, 32'768));
  const auto requests = model.completions();
  ASSERT_EQ(requests.size(), 10u);
  // The second message's prompt passed the window named: from the third on, each request
  // holds the one before it and the newest exchange.
  EXPECT_GT(model.prompt_tokens(requests[1].dump()), 8'192u);
  const auto counts = message_counts(requests);
  for (std::size_t i = 3; i < counts.size(); ++i) EXPECT_GT(counts[i], counts[i - 1]) << ::testing::PrintToString(counts);
  // No summary once the second message was served (one may come before, while the named
  // window still held).
  const auto callers = model.callers();
  int turns = 0;
  int summaries_after = 0;
  for (ModelCaller caller : callers) {
    if (caller == ModelCaller::turn) ++turns;
    if (caller == ModelCaller::compaction && turns >= 2) ++summaries_after;
  }
  EXPECT_EQ(turns, 10);
  EXPECT_EQ(summaries_after, 0);
}

// A window one model's endpoint named stays with that model: moved to another model stated at
// 131,072 tokens, the chat is planned in that one's window and never summarised.
TEST_F(SmallWindow, AWindowARefusalNamedStaysWithTheModelItWasNamedFor) {
  model.offer({kModel, "roomy-model"});
  auto view = call("GET", "/api/custom-provider");
  ASSERT_EQ(view.status, 200) << view.body;
  auto saved = call("POST", "/api/custom-provider", Json{{"baseUrl", model.base_url()}, {"authMode", "keyless"}},
                    {{"If-Match", view.header("ETag").value_or("")}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto windows = call("PATCH", "/api/custom-provider",
                      Json{{"overrides", {{kModel, {{"context", 32'768}}}, {"roomy-model", {{"context", 131'072}}}}}});
  ASSERT_EQ(windows.status, 200) << windows.body;
  for (int i = 0; i < 20; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150 + 37 * (i % 5), 131'072));

  const std::optional<Json> refused = reply_to(long_message(1), llama_refusal(8'192));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
  auto moved = call("PUT", "/api/chats/" + chat_id + "/settings",
                    Json{{"model", {{"provider", "openai-compat"}, {"id", "roomy-model"}}}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  for (int i = 2; i <= 8; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::optional<Json> reply = reply_to(long_message(i), sized_reply(model, 200, 131'072));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("stopReason", ""), "stop") << reply->dump();
    EXPECT_EQ(reply->value("model", ""), "roomy-model");
  }
  const auto requests = model.completions();
  ASSERT_EQ(requests.size(), 8u);
  const auto counts = message_counts(requests);
  for (std::size_t i = 2; i < counts.size(); ++i) EXPECT_GT(counts[i], counts[i - 1]) << ::testing::PrintToString(counts);
  // No summary on the model moved to (one may come on the first, after its refused turn).
  for (const Json& summary : model.completions(ModelCaller::compaction)) EXPECT_NE(summary["model"], "roomy-model");
}

// The chat's first reply is a refusal whose count is inflated (2.5 and 3.5 times the request's
// bytes / 4, at a model stated at 16,384 tokens): nothing served can correct such a count, so
// it bars nothing, and the next message reaches the endpoint and is served.
TEST_F(SmallWindow, AnInflatedCountInAFirstRefusalDoesNotBarTheNextMessage) {
  ASSERT_NO_FATAL_FAILURE(state_context(16'384));
  int served = 0;
  for (double inflated : {2.5, 3.5}) {
    SCOPED_TRACE(inflated);
    auto created = call("POST", "/api/chats", Json::object());
    ASSERT_EQ(created.status, 200) << created.body;
    chat_id = Json::parse(created.body)["id"].get<std::string>();
    const std::optional<Json> refused = reply_to("What is entropy?", llama_refusal(16'384, inflated));
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
    for (int i = 0; i < 3; ++i) {
      const std::optional<Json> reply = reply_to("Tell me more, part " + std::to_string(i + 1) + ".",
                                                 sized_reply(model, 120, 16'384));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->value("stopReason", ""), "stop") << reply->dump();
      ++served;
    }
  }
  EXPECT_EQ(served, 6);
  EXPECT_EQ(model.completions().size(), 8u);
}

// One refusal naming a window too small for the tutor's instructions (a server restarted smaller
// for a while, or an endpoint's wrong claim), at a model stated at 8,192 tokens that the
// endpoint does hold: no summary can make room in the window named, so the next message is
// sent in the stated one, served, and that drops the window; every later message is served.
class NamedTooSmall : public SmallWindow, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(NamedTooSmall, TheNextMessagesAreSentAndServed) {
  ASSERT_NO_FATAL_FAILURE(state_context(kWindow));
  model.hold_context(kWindow);
  model.count_bytes_per_token(3.8);
  for (int i = 0; i < 20; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150, kWindow));
  const std::optional<Json> refused = reply_to("What is entropy?", llama_refusal(GetParam()));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
  int served = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    const std::optional<Json> reply =
        reply_to("Tell me more, part " + std::to_string(i + 1) + ".", sized_reply(model, 120, kWindow));
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->value("stopReason", ""), "error") << reply->dump();
    if (reply->value("stopReason", "") != "error") ++served;
  }
  EXPECT_EQ(served, 3);
  EXPECT_EQ(model.completions().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Windows, NamedTooSmall, ::testing::Values(300u, 2'000u, 4'500u, 6'000u),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "named_" + std::to_string(info.param);
                         });

// An endpoint whose tokenizer counts sparser than the estimate (a token for every 5 bytes) at a
// window of 8,192 it holds: the chat is judged by its counts, both before a step is sent and
// in the room a reply is given, so thirty messages are answered and their replies are not cut
// while the window the endpoint counts has room for them.
TEST_F(SmallWindow, ASparserTokenizerIsBelievedAndThirtyMessagesAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(state_context(kWindow));
  model.hold_context(kWindow);
  model.count_bytes_per_token(5.0);
  for (int i = 0; i < 80; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150 + 20 * (i % 5), kWindow));
  int answered = 0;
  int starved = 0;  // cut at the length asked while the window had 1,000 tokens more
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    const std::size_t turns_before = model.completions().size();
    const std::optional<Json> reply =
        reply_to("Tell me more about entropy, part " + std::to_string(i + 1) + ".",
                 sized_reply(model, 400 + 97 * (i % 5), kWindow));
    ASSERT_TRUE(reply);
    const std::string stop = reply->value("stopReason", "");
    if (stop != "error") ++answered;
    const auto turns = model.completions();
    if (stop == "length" && turns.size() > turns_before) {
      const Json& request = turns.back();
      const std::uint64_t used = model.prompt_tokens(request.dump()) + request["max_tokens"].get<std::uint64_t>();
      if (used + 1'000 <= kWindow) ++starved;
    }
  }
  EXPECT_GE(answered, 29);
  EXPECT_LE(starved, 3);
  EXPECT_EQ(model.context_refusals(), 0u);
}

// The failed reply keeps what the refusal named (the window, the counted prompt, the model's
// window as stated and the endpoint) in a record of its own; its usage and the chat's turn
// totals count what was served, which is nothing.
TEST_F(SmallWindow, ARefusalsCountsAreKeptApartFromUsage) {
  ASSERT_NO_FATAL_FAILURE(state_context(32'768));
  const std::optional<Json> refused = reply_to(long_message(1), llama_refusal(8'192));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
  ASSERT_TRUE(refused->contains("contextRefusal")) << refused->dump();
  const Json& named = (*refused)["contextRefusal"];
  EXPECT_EQ(named["window"], 8'192);
  const std::uint64_t counted = named["promptTokens"].get<std::uint64_t>();
  EXPECT_GT(counted, 8'192u);
  EXPECT_EQ(named["statedWindow"], 32'768);
  EXPECT_EQ(named["endpoint"], model.base_url());
  EXPECT_FALSE(refused->contains("contextWindow"));
  EXPECT_EQ((*refused)["usage"].value("inputTokens", counted), 0u);
  std::uint64_t turn_input = 0;
  const Json stored = stored_session();  // named: a loop over a temporary's member reads freed memory
  for (const Json& turn : stored["turns"]) {
    for (const Json& step : turn["steps"]) turn_input += step.value("inputTokens", std::uint64_t{0});
  }
  EXPECT_EQ(turn_input, 0u);
}

// A chat the build before wrote, whose refused reply kept the refused request's (inflated)
// count as its usage and the endpoint's window as contextWindow: it still reads, and that
// count bars nothing.
TEST_F(SmallWindow, AChatWhoseRefusalTheBuildBeforeWroteStillReadsAndIsNotBarred) {
  ASSERT_NO_FATAL_FAILURE(state_context(16'384));
  Json session = stored_session();
  session["messages"] = Json::array(
      {Json{{"role", "user"}, {"id", "msg_old_1"}, {"content", "What is entropy?"}},
       Json{{"role", "assistant"},
            {"id", "msg_old_2"},
            {"content", Json::array()},
            {"provider", "openai-compat"},
            {"model", kModel},
            {"usage", {{"inputTokens", 17'530}, {"outputTokens", 0}, {"cacheReadTokens", 0}, {"cacheWriteTokens", 0}}},
            {"stopReason", "error"},
            {"errorMessage", "This model's context window of 16,384 tokens is too small: the tutor needs about 17,786 "
                             "tokens for its instructions and tools, this message and a short reply, so pick another "
                             "model under Settings → Models or give the model's server a larger context."},
            {"contextWindow", 16'384}}});
  corvanel::testing::write_file(data / "chats" / (chat_id + ".json"), session.dump());
  auto read = call("GET", "/api/chats/" + chat_id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Json::parse(read.body)["messages"][1]["usage"]["inputTokens"], 17'530);
  const std::optional<Json> reply = reply_to("Tell me more.", sized_reply(model, 120, 16'384));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value("stopReason", ""), "stop") << reply->dump();
  EXPECT_EQ(model.completions().size(), 1u);
}

// A window too small for the tutor's prompt, the message and a short reply: the message is
// refused before anything is stored or sent, with the sentence that says what to do.
TEST_F(SmallWindow, AWindowThatCannotHoldThePromptRefusesTheMessageUpFront) {
  ASSERT_NO_FATAL_FAILURE(state_context(4'096));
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
