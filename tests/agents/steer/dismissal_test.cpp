/*
 * Checks how a dismissed practice problem is closed with a synthetic conclude call and its
 * matching tool result. The helpers build stored messages by hand, and the fixture chains them
 * into a session that ends in a dismissal marker. close_dismissed_problem reads such a session and
 * returns the messages to add, leaving the caller to append them. The first test then rebuilds the
 * transcript to prove that calls and results still pair up, and the second covers how the order of
 * marker and conclude call decides whether anything is left to close.
 */
#include "agents/steer/dismissal.h"

#include "agents/turn/engine_messages.h"
#include "store/session/model_transcript.h"
#include "store/session/record_json.h"

#include <gtest/gtest.h>

namespace corvanel::agents::steer {
namespace {

namespace session = store::session;

// Builds an assistant turn whose only content is one tool call with empty arguments.
session::AssistantMessage assistant_calling(std::string id, std::string call_id, std::string tool) {
  session::AssistantMessage message;
  message.id = std::move(id);
  message.content.emplace_back(session::ToolCallBlock{std::move(call_id), std::move(tool), Json::object(), {}});
  message.stop_reason = "toolUse";
  return message;
}

// The call_id must equal the one given to assistant_calling, because that id is what ties a result
// to its call.
session::ToolResultMessage result_of(std::string id, std::string call_id, std::string tool) {
  session::ToolResultMessage message;
  message.id = std::move(id);
  message.tool_call_id = std::move(call_id);
  message.tool_name = std::move(tool);
  message.content.emplace_back(session::TextBlock{"posed", {}});
  return message;
}

session::MarkerMessage dismissed_marker(std::string id) {
  // The marker carries no text and no details, so its type alone tells that a problem was
  // dismissed.
  return session::MarkerMessage{std::move(id), std::string(kProblemDismissedType), "", true, std::nullopt, std::nullopt, {}};
}

// A practice session whose problem call was answered (the problem tool's result is stored)
// and then dismissed by the learner.
session::SessionRecord dismissed_practice() {
  session::SessionRecord record;
  record.id = "chat1";
  record.kind = "practice";
  record.messages.emplace_back(session::UserMessage{"u1", "Give me a problem", std::nullopt, {}});
  record.messages.emplace_back(assistant_calling("a1", "toolu_problem", "problem"));
  record.messages.emplace_back(result_of("r1", "toolu_problem", "problem"));
  record.messages.emplace_back(dismissed_marker("d1"));
  return record;
}

TEST(CloseDismissedProblem, ConcludesUnderAFreshCallId) {
  auto record = dismissed_practice();
  auto closing = close_dismissed_problem(record, "msg_a", "msg_r", "2026-01-01T00:00:00.000Z");
  ASSERT_EQ(closing.size(), 2u);
  // These are references into closing, whose messages are moved into the record further down, so
  // they must not be read after that loop.
  const auto& call = std::get<session::AssistantMessage>(closing[0]);
  const auto& result = std::get<session::ToolResultMessage>(closing[1]);
  const auto& block = std::get<session::ToolCallBlock>(call.content.at(0));
  EXPECT_TRUE(block.id.starts_with("call_"));
  // Reusing toolu_problem would give that id a second call and a second result, which the counts
  // at the end of this test rule out.
  EXPECT_NE(block.id, "toolu_problem");
  EXPECT_EQ(result.tool_call_id, block.id);

  Json call_json = session::stored_message_to_json_value(call);
  // Only the prefix of the fresh id is known beforehand, so the id is checked above and removed
  // here. The dump then pins the rest as text, key order included.
  call_json["content"][0].erase("id");
  EXPECT_EQ(call_json.dump(),
            R"({"role":"assistant","id":"msg_a","content":[{"type":"toolCall","name":"conclude","arguments":)"
            R"({"outcome":"dismissed","verdict":"The learner dismissed the problem without concluding it.",)"
            R"("rung":null,"missClass":null,"retest":true}}],"timestamp":"2026-01-01T00:00:00.000Z",)"
            R"("provider":"corvanel","model":"synthetic","stopReason":"toolUse"})");
  Json result_json = session::stored_message_to_json_value(result);
  // The matching id was compared with the call's id above and is dropped for the same reason.
  result_json.erase("toolCallId");
  EXPECT_EQ(result_json.dump(),
            R"({"role":"toolResult","id":"msg_r","toolName":"conclude","content":[{"type":"text","text":)"
            R"("Problem concluded; the committed solution is now on screen. Closing words about their work are )"
            R"(fine, once and addressed to them directly — if you already delivered them in this reply, stop with )"
            R"(no further text — then END YOUR TURN with no further tool calls. Never pose the next problem in this )"
            R"(same reply — it waits for their explicit go-ahead. Between problems, answer their questions about the )"
            R"(concluded one."}],"details":{"synthesized":true,"outcome":"dismissed"},"isError":false,)"
            R"("timestamp":"2026-01-01T00:00:00.000Z"})");

  // Every call id the model is shown next has exactly one call and one result.
  for (auto& message : closing) record.messages.push_back(std::move(message));
  auto transcript = store::session::build_model_transcript(record, false);
  std::map<std::string, int> calls, results;
  for (const auto& message : turn::to_engine_messages(transcript)) {
    for (const auto& part : message.parts) {
      if (auto* c = std::get_if<engine::ToolCallPart>(&part)) ++calls[c->id];
      if (auto* r = std::get_if<engine::ToolResultPart>(&part)) ++results[r->tool_call_id];
    }
  }
  // The two ids are toolu_problem from the fixture and the fresh one from the closing pair.
  EXPECT_EQ(calls.size(), 2u);
  for (const auto& [id, count] : calls) {
    EXPECT_EQ(count, 1) << id;
    // Indexing the map creates a zero for an id without a result, so an unanswered call fails here
    // as 0 against 1.
    EXPECT_EQ(results[id], 1) << id;
  }
}

TEST(CloseDismissedProblem, NothingToClose) {
  session::SessionRecord none;
  none.messages.emplace_back(session::UserMessage{"u1", "hi", std::nullopt, {}});
  // Without a dismissal marker the answer is an empty list, not an error.
  EXPECT_TRUE(close_dismissed_problem(none, "a", "r", "t").empty());

  // A conclude after the newest marker closed the problem already.
  auto concluded = dismissed_practice();
  // The call alone is enough: no result for toolu_c is stored, yet the problem counts as closed.
  concluded.messages.emplace_back(assistant_calling("a2", "toolu_c", "conclude"));
  EXPECT_TRUE(close_dismissed_problem(concluded, "a", "r", "t").empty());

  // A conclude before the newest marker does not count; other messages after it do not either.
  auto again = dismissed_practice();
  again.messages.emplace_back(assistant_calling("a2", "toolu_c", "conclude"));
  again.messages.emplace_back(assistant_calling("a3", "toolu_p2", "problem"));
  again.messages.emplace_back(dismissed_marker("d2"));
  again.messages.emplace_back(session::UserMessage{"u2", "next", std::nullopt, {}});
  // The word conclude as plain text in a raw message is not a tool call, so the pair is still
  // returned.
  again.messages.emplace_back(session::RawJson{Json{{"role", "assistant"}, {"content", "conclude"}}});
  EXPECT_EQ(close_dismissed_problem(again, "a", "r", "t").size(), 2u);
}

}  // namespace
}  // namespace corvanel::agents::steer
