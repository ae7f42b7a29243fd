// End-to-end: a long chat that meets a smaller window than it grew in, and a window one refusal
// named, against the fake OpenAI-compatible endpoint enforcing its context as llama.cpp's
// server does. A chat grown to some 40,000 tokens at 65,536 is summarised in pieces that each
// fit the smaller window, whichever way it met it (the server restarted smaller, the chat moved
// to a smaller model, the learner lowered the window), and is served from then on. A window
// one refusal named lapses once the endpoint has served the chat for a while, and for good when
// the learner changes the model's window; a rate limit that names a "maximum context length"
// is no refusal at all.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/scripted_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace corvanel::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::uint64_t kGrownWindow = 65'536;
constexpr std::uint64_t kSmallWindow = 16'384;

// A learner's message of about `tokens` estimated tokens (pasted notes).
std::string pasted_notes(int n, std::size_t tokens) {
  std::string text = "Notes " + std::to_string(n) + ": what I read about entropy.";
  while (text.size() < 4 * tokens) text += " The entropy of an isolated system never decreases over time.";
  return text;
}

class LongChatWindow : public ServedChat {
 protected:
  void set_window(const std::string& id, std::uint64_t window) {
    auto set = call("PATCH", "/api/custom-provider", Json{{"overrides", {{id, {{"context", window}}}}}});
    ASSERT_EQ(set.status, 200) << set.body;
  }
  // Grows the chat past 40,000 tokens of context (as the endpoint counts) at a stated and
  // served 65,536: ten pasted notes of some 3,000 tokens and their replies.
  void grow_long_chat() {
    set_window(kModel, kGrownWindow);
    model.hold_context(kGrownWindow);
    for (int i = 1; i <= 10; ++i) {
      SCOPED_TRACE("growing, message " + std::to_string(i));
      const std::optional<Json> reply = reply_to(pasted_notes(i, 3'000), sized_reply(model, 200, kGrownWindow));
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->value("stopReason", ""), "stop") << reply->dump();
    }
    const auto requests = model.completions();
    ASSERT_FALSE(requests.empty());
    ASSERT_GT(model.prompt_tokens(requests.back().dump()), 36'000u);
    ASSERT_TRUE(model.completions(ModelCaller::compaction).empty());
    // Summaries from here on: a few hundred tokens each.
    for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(model, 300, kSmallWindow));
  }
  // Sends `count` messages of about 1,000 tokens; how many were served.
  int served_of(int count, int first) {
    int served = 0;
    for (int i = first; i < first + count; ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const std::optional<Json> reply = reply_to(pasted_notes(i, 1'000), sized_reply(model, 200, kSmallWindow));
      if (reply && reply->value("stopReason", "") == "stop") ++served;
    }
    return served;
  }
  // Every summary request fitted the window it was sent to (none was refused), and the part to
  // fold, larger than the window, went in more than one piece.
  void expect_summarised_in_pieces() {
    const auto summaries = model.completions(ModelCaller::compaction);
    EXPECT_GE(summaries.size(), 2u);
    for (const Json& summary : summaries) EXPECT_LT(model.prompt_tokens(summary.dump()), kSmallWindow);
    // The newest summary carries the one before it.
    const auto messages = stored_messages();
    EXPECT_TRUE(std::ranges::any_of(messages, [](const Json& m) { return m.value("customType", "") == "compaction"; }));
  }
};

// (A) The endpoint restarted at 16,384 while the model stays stated at 65,536: the first message
// meets its refusal, which names the window; the turn summarises the chat to fit it and sends
// the message once more, so that this message and every later one is served.
TEST_F(LongChatWindow, AServerRestartedSmallerServesTheChatFromItsFirstMessage) {
  grow_long_chat();
  if (HasFatalFailure()) return;
  model.hold_context(kSmallWindow);
  const auto events = send_and_follow(text_input(pasted_notes(11, 1'000)), sized_reply(model, 200, kSmallWindow));
  // The learner's stream shows no error for the refused step that the turn answered.
  for (const Event& event : events) {
    EXPECT_NE(event.name, "error");
    EXPECT_EQ(event.data.dump().find("errorMessage"), std::string::npos) << event.name;
  }
  const auto after = stored_messages();
  const Json* served = newest_reply(after);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->value("stopReason", ""), "stop") << served->dump();
  EXPECT_EQ(model.context_refusals(), 1u);
  // What the refusal named stays in the record, out of view (later turns plan in the window it
  // named): the learner sees no error reply for the step the turn answered. The marker comes
  // before the message it made room for.
  const auto messages = stored_messages();
  auto index_of = [&](auto&& is) {
    const auto at = std::ranges::find_if(messages, is);
    return at == messages.end() ? -1 : static_cast<int>(at - messages.begin());
  };
  EXPECT_EQ(index_of([](const Json& m) { return m.contains("errorMessage") || m.value("stopReason", "") == "error"; }),
            -1);
  const int refused = index_of([](const Json& m) { return m.value("customType", "") == "context-refusal"; });
  ASSERT_GE(refused, 0);
  EXPECT_FALSE(messages[refused].value("display", true));
  EXPECT_EQ(messages[refused]["details"]["contextRefusal"].value("window", std::uint64_t{0}), kSmallWindow);
  const int marker = index_of([](const Json& m) { return m.value("customType", "") == "compaction"; });
  const int asked = index_of([](const Json& m) {
    return m.value("role", "") == "user" && m.value("content", Json()).dump().find("Notes 11:") != std::string::npos;
  });
  ASSERT_GE(asked, 0);
  EXPECT_LT(marker, asked);
  EXPECT_LT(asked, refused);
  EXPECT_EQ(served_of(4, 12), 4);
  EXPECT_EQ(model.context_refusals(), 1u);
  expect_summarised_in_pieces();
}

// A refusal of the step sent once more after the summary is the turn's end, stored as its
// error: the step goes at most twice, and the next message is served in the named window.
TEST_F(LongChatWindow, ASecondRefusalInTheSameTurnIsStoredAsItsError) {
  grow_long_chat();
  if (HasFatalFailure()) return;
  const std::size_t sent_before = model.completions().size();
  model.push(llama_refusal(kSmallWindow));
  const std::optional<Json> refused = reply_to(pasted_notes(11, 1'000), llama_refusal(kSmallWindow));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
  EXPECT_EQ((*refused)["contextRefusal"].value("window", std::uint64_t{0}), kSmallWindow);
  EXPECT_EQ(model.completions().size(), sent_before + 2);
  const auto messages = stored_messages();
  // The first refusal, which the summary answered, is kept out of view; the second is the error.
  EXPECT_EQ(std::ranges::count_if(messages, [](const Json& m) { return m.contains("contextRefusal"); }), 1);
  EXPECT_EQ(std::ranges::count_if(messages, [](const Json& m) { return m.value("customType", "") == "context-refusal"; }),
            1);

  const auto is_marker = [](const Json& m) { return m.value("customType", "") == "compaction"; };
  EXPECT_EQ(std::ranges::count_if(messages, is_marker), 1);
  model.hold_context(kSmallWindow);
  EXPECT_EQ(served_of(2, 12), 2);
  EXPECT_EQ(model.context_refusals(), 0u);
}

// (B) The chat moved to a model stated at 16,384: summarised before its next message, in pieces,
// and served.
TEST_F(LongChatWindow, AChatMovedToASmallerModelIsSummarisedToFitAndServed) {
  model.offer({kModel, "small-model"});
  auto view = call("GET", "/api/custom-provider");
  ASSERT_EQ(view.status, 200) << view.body;
  auto saved = call("POST", "/api/custom-provider", Json{{"baseUrl", model.base_url()}, {"authMode", "keyless"}},
                    {{"If-Match", view.header("ETag").value_or("")}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  grow_long_chat();
  if (HasFatalFailure()) return;
  model.hold_context(kSmallWindow);
  // The growth stated kModel's window alone: both again.
  auto stated = call("PATCH", "/api/custom-provider",
                     Json{{"overrides", {{kModel, {{"context", kGrownWindow}}}, {"small-model", {{"context", kSmallWindow}}}}}});
  ASSERT_EQ(stated.status, 200) << stated.body;
  auto moved = call("PUT", "/api/chats/" + chat_id + "/settings",
                    Json{{"model", {{"provider", "openai-compat"}, {"id", "small-model"}}}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(served_of(4, 11), 4);
  EXPECT_EQ(model.context_refusals(), 0u);
  expect_summarised_in_pieces();
}

// (C) The learner lowered the model's window to 16,384 (the server restarted so): the same.
TEST_F(LongChatWindow, AWindowTheLearnerLoweredIsMetBySummarisingInPieces) {
  grow_long_chat();
  if (HasFatalFailure()) return;
  model.hold_context(kSmallWindow);
  set_window(kModel, kSmallWindow);
  EXPECT_EQ(served_of(4, 11), 4);
  EXPECT_EQ(model.context_refusals(), 0u);
  expect_summarised_in_pieces();
}

// The turn requests' prompts in the endpoint's count, and how many summary requests came after
// the n-th turn request (from 1).
struct Traffic {
  std::vector<std::uint64_t> prompts;
  std::vector<int> summaries_after;  // summaries_after[n]: after the (n+1)-th turn request
};

Traffic traffic(const FakeModelEndpoint& endpoint) {
  Traffic seen;
  for (const Json& request : endpoint.completions()) seen.prompts.push_back(endpoint.prompt_tokens(request.dump()));
  int turns = 0;
  seen.summaries_after.assign(seen.prompts.size(), 0);
  for (ModelCaller caller : endpoint.callers()) {
    if (caller == ModelCaller::turn) ++turns;
    if (caller == ModelCaller::compaction && turns > 0) {
      for (int n = 0; n < turns && n < static_cast<int>(seen.summaries_after.size()); ++n) ++seen.summaries_after[n];
    }
  }
  return seen;
}

// One refusal names 12,288 on a model stated and served at 32,768 (a lying or a stale one). The
// chat is planned in that window for a bounded number of served turns (24) and then in the
// stated one again: its prompts grow past the named window and it is no longer summarised.
TEST_F(LongChatWindow, AWindowOneRefusalNamedLapsesOnceTheEndpointHasServedTheChatForAWhile) {
  set_window(kModel, 32'768);
  model.hold_context(32'768);
  for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(model, 300, 32'768));
  const std::optional<Json> refused = reply_to(pasted_notes(1, 750), llama_refusal(12'288));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
  for (int i = 2; i <= 32; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::optional<Json> reply = reply_to(pasted_notes(i, 750), sized_reply(model, 200, 32'768));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("stopReason", ""), "stop") << reply->dump();
  }
  const Traffic seen = traffic(model);
  ASSERT_EQ(seen.prompts.size(), 32u);
  // While the named window held, the chat was summarised to fit it.
  EXPECT_GT(seen.summaries_after[0], 0);
  // Once the endpoint served 24 turns in it (the 26th message on), no summary, and the prompts
  // pass the named window.
  EXPECT_EQ(seen.summaries_after[26], 0) << ::testing::PrintToString(seen.summaries_after) << "\n"
                                          << ::testing::PrintToString(seen.prompts);
  EXPECT_GT(seen.prompts.back(), 12'288u) << ::testing::PrintToString(seen.prompts);
  EXPECT_EQ(model.context_refusals(), 0u);
}

// One refusal names 12,288 at a stated 32,768; the learner sets the window to 65,536, chats on
// (within 12,288 tokens), and sets it back to 32,768: the old refusal stays dropped, and the
// chat, past its named window's summary limit, is not summarised to fit it again.
TEST_F(LongChatWindow, AStatedWindowThatWasChangedDropsTheRecordForGood) {
  set_window(kModel, 32'768);
  model.hold_context(65'536);
  for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(model, 300, 65'536));
  const std::optional<Json> refused = reply_to(pasted_notes(1, 1'500), llama_refusal(12'288));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->value("stopReason", ""), "error") << refused->dump();
  set_window(kModel, 65'536);
  // Two short messages: the prompts stay within the named window, which the endpoint has so
  // not been shown to pass.
  for (int i = 2; i <= 3; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::optional<Json> reply = reply_to(pasted_notes(i, 750), sized_reply(model, 200, 65'536));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("stopReason", ""), "stop") << reply->dump();
  }
  const std::size_t summaries_before = model.completions(ModelCaller::compaction).size();
  set_window(kModel, 32'768);
  for (int i = 4; i <= 5; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::optional<Json> reply = reply_to(pasted_notes(i, 1'500), sized_reply(model, 200, 65'536));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("stopReason", ""), "stop") << reply->dump();
  }
  EXPECT_EQ(model.completions(ModelCaller::compaction).size(), summaries_before);
  const auto requests = model.completions();
  ASSERT_FALSE(requests.empty());
  EXPECT_GT(model.prompt_tokens(requests.back().dump()), 12'288u);
}

// An endpoint that counts the reply's room in its context (vLLM's rule and words) holds 8,192
// tokens of a model stated at 32,768: its refusal names 8,192, and from then on every request's
// prompt and max_tokens fit that window together, so the next messages are served.
TEST_F(LongChatWindow, TheReplysRoomFitsTheWindowARefusalNamed) {
  constexpr std::uint64_t kServed = 8'192;
  set_window(kModel, 32'768);
  model.hold_context(kServed);
  model.word_refusals(FakeModelEndpoint::RefusalWords::vllm);
  model.count_reply_room(true);
  // Counted as the estimate counts (bytes / 4): what is tested is the window the reply's room
  // is fitted in, not a tokenizer finer than the estimate.
  model.count_finer(8);
  for (int i = 0; i < 20; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150, kServed));
  int served = 0;
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::optional<Json> reply =
        reply_to("Tell me more about entropy, part " + std::to_string(i) + ".", sized_reply(model, 100, kServed));
    ASSERT_TRUE(reply);
    if (reply->value("stopReason", "") == "stop") ++served;
  }
  // The first request asked for a reply sized to the stated window and was refused; none since.
  EXPECT_EQ(model.context_refusals(), 1u);
  EXPECT_GE(served, 4);
  const auto requests = model.completions();
  ASSERT_GE(requests.size(), 5u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const std::uint64_t prompt = model.prompt_tokens(requests[i].dump());
    EXPECT_LE(prompt + requests[i].value("max_tokens", std::uint64_t{0}), kServed) << i;
  }
}

// The stored messages of a long study: 805 messages of some 695,000 estimated tokens, each
// exchange the learner's notes, a reply that reads the attachment twice, the two pages read and
// the answer.
Json very_long_chat_messages() {
  Json messages = Json::array();
  for (int n = 0; n < 161; ++n) {
    const std::string at = std::to_string(n);
    std::string notes = "Notes " + at + ":";
    while (notes.size() < 4'000) notes += " The entropy of an isolated system never decreases over time.";
    messages.push_back({{"role", "user"}, {"id", "u" + at}, {"content", notes}});
    Json calls = Json::array();
    for (int k = 0; k < 2; ++k) {
      calls.push_back({{"type", "toolCall"},
                       {"id", "call_" + at + "_" + std::to_string(k)},
                       {"name", "read"},
                       {"arguments", {{"attachmentId", "att_1"}, {"offset", k * 4'000}}}});
    }
    messages.push_back({{"role", "assistant"}, {"id", "c" + at}, {"content", calls}, {"stopReason", "toolUse"}});
    for (int k = 0; k < 2; ++k) {
      messages.push_back({{"role", "toolResult"},
                          {"id", "r" + at + "_" + std::to_string(k)},
                          {"toolCallId", "call_" + at + "_" + std::to_string(k)},
                          {"toolName", "read"},
                          {"content", Json::array({{{"type", "text"}, {"text", std::string(5'600, 'p')}}})},
                          {"isError", false}});
    }
    messages.push_back({{"role", "assistant"},
                        {"id", "a" + at},
                        {"content", Json::array({{{"type", "text"}, {"text", std::string(1'200, 'a')}}})},
                        {"stopReason", "stop"}});
  }
  return messages;
}

// The summary requests so far, once none has come for a while (a compaction after a turn runs
// on after the turn ends).
std::size_t settled_summaries(const FakeModelEndpoint& endpoint) {
  std::size_t seen = endpoint.completions(ModelCaller::compaction).size();
  for (int quiet = 0, waited = 0; quiet < 5 && waited < 600; ++waited) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = endpoint.completions(ModelCaller::compaction).size();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  return seen;
}

// That chat, stated and served at 8,192: too long to summarise within one message's bound of
// 64 summary requests, it is summarised over the next messages, each going on from where the
// last one's summary ended, and served by the third. No message sends more than 64 summary
// requests, and none of them passes the window.
TEST_F(LongChatWindow, AVeryLongChatOnASmallWindowIsServedWithinThreeMessages) {
  constexpr std::uint64_t kWindow = 8'192;
  set_window(kModel, kWindow);
  model.hold_context(kWindow);
  for (int i = 0; i < 400; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150, kWindow));
  Json session = stored_session();
  session["messages"] = very_long_chat_messages();
  corvanel::testing::write_file(data / "chats" / (chat_id + ".json"), session.dump());

  std::vector<std::size_t> summaries_per_message;
  std::optional<Json> reply;
  std::size_t before = 0;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    reply = reply_to("Where were we? Part " + std::to_string(i) + ".", sized_reply(model, 100, kWindow));
    ASSERT_TRUE(reply);
    const std::size_t after = settled_summaries(model);
    summaries_per_message.push_back(after - before);
    before = after;
    if (reply->value("stopReason", "") == "stop") break;
    // What the learner is told is true: part of the history is summarised, and sending again goes on.
    EXPECT_THAT(reply->value("errorMessage", ""), HasSubstr("summarised"));
  }
  EXPECT_EQ(reply->value("stopReason", ""), "stop") << ::testing::PrintToString(summaries_per_message);
  for (std::size_t made : summaries_per_message) EXPECT_LE(made, 64u) << ::testing::PrintToString(summaries_per_message);
  EXPECT_GT(summaries_per_message.front(), 0u);
  for (const Json& summary : model.completions(ModelCaller::compaction)) {
    EXPECT_LT(model.prompt_tokens(summary.dump()), kWindow);
  }
  EXPECT_EQ(model.order_faults(), 0u);
}

// A 429 whose words name a "maximum context length" (a tier's tokens per minute) is a rate
// limit, not a refusal for the context size: nothing is recorded as a window, and the chat is
// not summarised to fit one.
TEST_F(LongChatWindow, ARateLimitNamingAMaximumContextLengthIsNoWindow) {
  set_window(kModel, 32'768);
  for (int i = 0; i < 20; ++i) model.push(ModelCaller::compaction, sized_reply(model, 300, 32'768));
  FakeAnswer limited;
  limited.status = 429;
  limited.body = Json{{"error",
                       {{"message", "Rate limit: the maximum context length is 12000 tokens per minute for your tier"},
                        {"type", "tokens"},
                        {"code", "rate_limit_exceeded"}}}}
                     .dump();
  const std::optional<Json> limited_reply = reply_to(pasted_notes(1, 1'500), limited);
  ASSERT_TRUE(limited_reply);
  EXPECT_EQ(limited_reply->value("stopReason", ""), "error") << limited_reply->dump();
  EXPECT_FALSE(limited_reply->contains("contextRefusal")) << limited_reply->dump();
  for (int i = 2; i <= 6; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::optional<Json> reply = reply_to(pasted_notes(i, 1'500), sized_reply(model, 200, 32'768));
    ASSERT_TRUE(reply);
  }
  EXPECT_TRUE(model.completions(ModelCaller::compaction).empty());
}

}  // namespace
}  // namespace corvanel::e2e
