#include "agents/turn/step_messages.h"

#include "base/async/channel.h"
#include "store/session/record_json.h"
#include "support/patterns.h"
#include "support/scripted_engine.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvanel::agents::turn {
namespace {

namespace session = store::session;

class StepMessages : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  corvanel::testing::ScriptedEngine engine{io.get_executor(), {"anthropic", "claude-sonnet", "Claude Sonnet"}};
};

StepMessage step_of(std::vector<engine::EnginePart> parts, engine::EngineUsage usage = {}) {
  StepMessage step;
  step.parts = std::move(parts);
  step.usage = usage;
  return step;
}

Json as_json(const session::StoredMessage& message) {
  return session::stored_message_to_json_value(message);
}

// An image and an empty text (a text block opened before the tool_use) are not stored.
TEST_F(StepMessages, AssistantMessageOfAFinishedStep) {
  auto step = step_of({engine::ThinkingPart{"hmm", "sig"}, engine::TextPart{"Hello"},
                       engine::ImagePart{"image/png", "AA=="}, engine::TextPart{""},
                       engine::ToolCallPart{"c1", "quiz", Json{{"question", "Q"}}}},
                      {100, 20, 5, 0});
  auto message = new_assistant_message(step, engine, 4096, "toolUse", std::nullopt);
  EXPECT_TRUE(corvanel::testing::matches(message.id, "msg_[0-9a-z]+_[0-9a-f]{8}"));
  EXPECT_TRUE(corvanel::testing::matches(*message.timestamp, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
  Json json = as_json(message);
  json.erase("id");
  json.erase("timestamp");
  // The thinking keeps its seal: the next step of a tool loop sends it back as it came.
  EXPECT_EQ(json.dump(),
            R"({"role":"assistant","content":[{"type":"thinking","text":"hmm","signature":"sig"},{"type":"text","text":"Hello"},)"
            R"({"type":"toolCall","id":"c1","name":"quiz","arguments":{"question":"Q"}}],)"
            R"("provider":"anthropic","model":"claude-sonnet",)"
            R"("usage":{"inputTokens":100,"outputTokens":20,"cacheReadTokens":5,"cacheWriteTokens":0},)"
            R"("stopReason":"toolUse","contextWindow":4096})");
}

TEST_F(StepMessages, FailedAndImageOnlySteps) {
  auto failed = new_assistant_message(step_of({engine::TextPart{"par"}}), engine, std::nullopt, "error",
                                      "the connection was reset");
  EXPECT_EQ(failed.stop_reason, "error");
  EXPECT_EQ(failed.error_message, "the connection was reset");
  EXPECT_FALSE(failed.context_window);
  auto aborted = new_assistant_message(step_of({}), engine, std::nullopt, "aborted", "request was aborted");
  EXPECT_EQ(aborted.stop_reason, "aborted");

  auto image_only = new_assistant_message(step_of({engine::ImagePart{"image/png", "AA=="}}), engine, std::nullopt,
                                          "stop", std::nullopt);
  EXPECT_TRUE(image_only.content.empty());
  EXPECT_FALSE(image_only.error_message);
  EXPECT_EQ(image_only.usage->dump(),
            R"({"inputTokens":0,"outputTokens":0,"cacheReadTokens":0,"cacheWriteTokens":0})");
}

TEST_F(StepMessages, ToolResultMessage) {
  auto message = tool_result_message("c1", "read",
                                     {corvanel::tools::TextContent{"page 1"}, corvanel::tools::ImagePart{"image/jpeg", "/9j/"}},
                                     Json{{"pages", 1}}, false);
  EXPECT_TRUE(message.id.starts_with("msg_"));
  Json json = as_json(message);
  json.erase("id");
  json.erase("timestamp");
  EXPECT_EQ(json.dump(),
            R"({"role":"toolResult","toolCallId":"c1","toolName":"read","content":[{"type":"text","text":"page 1"},)"
            R"({"type":"image","mediaType":"image/jpeg","dataBase64":"/9j/"}],"details":{"pages":1},"isError":false})");

  auto error = tool_result_message("c2", "quiz", {corvanel::tools::TextContent{"bad"}}, std::nullopt, true);
  EXPECT_FALSE(error.details);
  EXPECT_TRUE(error.is_error);
}

TEST(AppendTranscriptMessage, RecordsAnnouncesAndAppends) {
  auto [tx, rx] = base::unbounded_channel<TurnEvent>();
  TurnEventSink sink(std::move(tx));
  std::vector<session::StoredMessage> transcript;
  std::vector<std::string> ids;
  append_transcript_message(transcript, sink, ids, session::UserMessage{"m1", "hi", std::nullopt, {}});
  append_transcript_message(transcript, sink, ids, session::RawJson{Json{{"kind", "no id"}}});
  append_transcript_message(transcript, sink, ids, session::RawJson{Json{{"id", "raw1"}}});
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "raw1"}));
  ASSERT_EQ(transcript.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto event = rx.receive_blocking();  // already queued: returns at once
    ASSERT_TRUE(event);
    ASSERT_EQ(event->value.index(), 4u);
    EXPECT_EQ(as_json(std::get<MessageAppendedEvent>(event->value).message), as_json(transcript[i]));
  }
}

TEST(AppendTranscriptMessage, WithoutListenerStillAppends) {
  std::vector<session::StoredMessage> transcript;
  std::vector<std::string> ids;
  TurnEventSink none;
  EXPECT_FALSE(none.is_open());
  append_transcript_message(transcript, none, ids, session::UserMessage{"m1", "hi", std::nullopt, {}});

  auto [tx, rx] = base::unbounded_channel<TurnEvent>();
  TurnEventSink closed(std::move(tx));
  rx = {};  // the pump has stopped
  EXPECT_FALSE(closed.is_open());
  append_transcript_message(transcript, closed, ids, session::UserMessage{"m2", "again", std::nullopt, {}});
  emit_turn_event(closed, TurnEvent{TextDeltaEvent{"dropped"}});
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(transcript.size(), 2u);
}

TEST(TurnIds, UseTheGivenPrefix) {
  EXPECT_TRUE(corvanel::testing::matches(new_turn_id("turn"), "turn_[0-9a-z]+_[0-9a-f]{8}"));
  EXPECT_NE(new_turn_id("turn"), new_turn_id("turn"));
}

}  // namespace
}  // namespace corvanel::agents::turn
