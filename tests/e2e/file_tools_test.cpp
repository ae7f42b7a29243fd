// End-to-end: the teaching agent's file tools over the real server. A file lies in the chat's
// attachment folder; the scripted model first calls `read` with an argument its schema refuses,
// then `ls` and `read` rightly. The stored chat holds the refusal and the window that was read.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/scripted_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::e2e {
namespace {

using ::testing::HasSubstr;

class FileTools : public ServedChat {};

FakeAnswer file_tool_call(std::string id, std::string name, const Json& arguments) {
  return {200, testing::chat_completions_stream(
                   {.tool_calls = {{std::move(id), std::move(name), {arguments.dump()}}}, .stop = "tool_use"})};
}

// The text of the stored tool result that answers the call named `tool`, in call order.
std::vector<std::string> tool_result_texts(const std::vector<Json>& messages, const std::string& tool) {
  std::vector<std::string> texts;
  for (const Json& message : messages) {
    if (message.value("role", "") != "toolResult" || message.value("toolName", "") != tool) continue;
    std::string text;
    for (const Json& part : message["content"])
      if (part.value("type", "") == "text") text += part.value("text", "");
    texts.push_back(text);
  }
  return texts;
}

TEST_F(FileTools, ARefusedReadIsAnsweredAndTheNextCallsReadTheAttachment) {
  std::string notes;
  for (int i = 1; i <= 30; ++i) notes += "note line " + std::to_string(i) + "\n";
  testing::write_file(data / "attachments" / chat_id / "att_1" / "notes.txt", notes);

  model.push(file_tool_call("call_bad", "read", {{"path", "att_1/notes.txt"}, {"offset", 0}}));
  model.push(file_tool_call("call_ls", "ls", Json::object()));
  model.push(file_tool_call("call_read", "read", {{"path", "att_1/notes.txt"}, {"offset", 12}, {"limit", 3}}));
  auto events = send_and_follow(text_input("What do my notes say?"), reply({"Your notes count lines."}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(names_of(events).back(), "done");

  const auto messages = stored_messages();
  const std::string stored = Json(messages).dump();
  const auto reads = tool_result_texts(messages, "read");
  const auto listings = tool_result_texts(messages, "ls");
  ASSERT_EQ(reads.size(), 2u) << stored;
  ASSERT_EQ(listings.size(), 1u) << stored;
  EXPECT_EQ(reads[0], "Invalid tool input for tool read: /offset: 0 is less than the minimum of 1");
  EXPECT_THAT(listings[0], HasSubstr("att_1/"));
  EXPECT_EQ(reads[1],
            "note line 12\nnote line 13\nnote line 14\n"
            "[Showing lines 12\u201314 of 30; 16 lines remain. Continue with offset 15.]");
  EXPECT_EQ(messages.back()["content"][0]["text"], "Your notes count lines.");

  // The model saw each result before its next step.
  const auto requests = model.completions();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_THAT(requests[1]["messages"].dump(), HasSubstr("Invalid tool input for tool read"));
  EXPECT_THAT(requests[3]["messages"].dump(), HasSubstr("note line 13"));
}

}  // namespace
}  // namespace corvanel::e2e
