// End-to-end: the teaching agent's file tools over the real server. A file lies in the chat's
// attachment folder; the scripted model first calls `read` with an argument its schema refuses,
// then `ls` and `read` rightly. The stored chat holds the refusal and the window that was read.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/scripted_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvanel::e2e {
namespace {

using ::testing::HasSubstr;

class FileTools : public ServedChat {
 protected:
  // Long messages, each answered whole, until the chat's history was summarised (at most 14).
  void send_until_summarised(std::uint64_t window) {
    for (int i = 1; i <= 14 && model.completions(ModelCaller::compaction).empty(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      std::string text = "Page " + std::to_string(i) + " of my working:";
      while (text.size() < 3'000) text += " the entropy of an isolated system never decreases.";
      const std::optional<Json> answered = reply_to(text, sized_reply(model, 200, window));
      ASSERT_TRUE(answered);
      EXPECT_EQ(answered->value("stopReason", ""), "stop") << answered->dump();
    }
  }
};

constexpr std::string_view kImagesRefused =
    R"({"error":{"code":500,"message":"image input is not supported - hint: if this is unexpected, you may need to provide the mmproj","type":"server_error"}})";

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

// A 1x1 PNG, as a phone's photo of a learner's working stands for one.
const std::string kPixelPng("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 70);

// The stored images of the chat's `read` results, in order.
std::vector<std::string> stored_images(const std::vector<Json>& messages) {
  std::vector<std::string> images;
  for (const Json& message : messages) {
    if (message.value("role", "") != "toolResult") continue;
    for (const Json& part : message["content"]) {
      if (part.value("type", "") == "image") images.push_back(part.value("dataBase64", ""));
    }
  }
  return images;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); !piece.empty() && at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A photo the tutor reads on a custom endpoint reaches the model: the next request carries it
// once, as an image part of the user message right after the tool results, its bytes as read.
// A server whose model takes no images (llama.cpp's without a vision projector) refuses it once:
// the step goes again with the omit note and is answered, and the next read is in omit mode.
TEST_F(FileTools, APhotoReadReachesTheModelAndAServerWithoutVisionRefusesItOnce) {
  testing::write_file(data / "attachments" / chat_id / "att_1" / "photo.png", kPixelPng);

  model.push(file_tool_call("call_read", "read", {{"path", "att_1/photo.png"}}));
  auto events = send_and_follow(text_input("Here is my working."), reply({"I see a single pixel."}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(names_of(events).back(), "done");
  auto messages = stored_messages();
  const auto images = stored_images(messages);
  ASSERT_EQ(images.size(), 1u) << Json(messages).dump();
  auto requests = model.completions();
  ASSERT_EQ(requests.size(), 2u);
  const Json& sent = requests[1]["messages"];
  EXPECT_EQ(occurrences(sent.dump(), images[0]), 1u) << sent.dump();
  std::size_t tool_at = 0;
  std::size_t image_at = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i]["role"] == "tool") tool_at = i;
    if (sent[i]["role"] == "user" && sent[i]["content"].is_array()) {
      for (const Json& item : sent[i]["content"]) {
        if (item.value("type", "") == "image_url" &&
            item["image_url"]["url"] == "data:image/png;base64," + images[0]) {
          image_at = i;
        }
      }
    }
  }
  EXPECT_GT(tool_at, 0u) << sent.dump();
  EXPECT_EQ(image_at, tool_at + 1) << sent.dump();
  EXPECT_EQ(model.order_faults(), 0u);

  // The same photo read again on a server that takes no images.
  const std::string refusal =
      R"({"error":{"code":500,"message":"image input is not supported - hint: if this is unexpected, you may need to provide the mmproj","type":"server_error"}})";
  model.push(file_tool_call("call_again", "read", {{"path", "att_1/photo.png"}}));
  model.push({500, refusal});
  events = send_and_follow(text_input("And now?"), reply({"Without the picture, then."}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(names_of(events).back(), "done");
  requests = model.completions();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[3].dump().find("image_url"), std::string::npos);
  // Sent once more, each image (this turn's and the earlier one) as the omit mode's note.
  EXPECT_EQ(requests[4].dump().find("image_url"), std::string::npos) << requests[4].dump();
  EXPECT_EQ(occurrences(requests[4].dump(), "The active model does not accept image input"), 2u) << requests[4].dump();
  messages = stored_messages();
  EXPECT_EQ(newest_reply(messages)->value("stopReason", ""), "stop");
  for (const Json& message : messages) EXPECT_FALSE(message.contains("errorMessage")) << message.dump();

  // The next read is in omit mode: nothing refused, no image stored.
  model.push(file_tool_call("call_third", "read", {{"path", "att_1/photo.png"}}));
  events = send_and_follow(text_input("One more look?"), reply({"Still without it."}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(names_of(events).back(), "done");
  requests = model.completions();
  ASSERT_EQ(requests.size(), 7u);
  for (std::size_t i = 5; i < requests.size(); ++i) EXPECT_EQ(requests[i].dump().find("image_url"), std::string::npos);
  messages = stored_messages();
  EXPECT_EQ(stored_images(messages).size(), 2u);  // the two read in attach mode, the third not
  const auto reads = tool_result_texts(messages, "read");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[2], "att_1/photo.png is an image (image/png). The active model does not accept image input, so the "
                      "image will be omitted from the request.");
}

// Three and eight photos read in one step at 16,384 tokens, on a vision model that counts an
// image part as 765 tokens and holds its context with the reply's room (as vLLM counts it): each
// message is answered, nothing refused. Eight do not all fit beside the tutor's prompt by the
// estimate (a page each): the oldest go as the omit note, the newest read is kept.
TEST_F(FileTools, ThreeAndEightPhotosReadAt16384AreAnswered) {
  auto window = call("PATCH", "/api/custom-provider", Json{{"overrides", {{kModel, {{"context", 16'384}}}}}});
  ASSERT_EQ(window.status, 200) << window.body;
  model.hold_context(16'384);
  model.count_reply_room(true);
  model.count_image_parts_as(765);
  std::size_t asked = 0;
  for (const std::size_t photos : {std::size_t{3}, std::size_t{8}}) {
    SCOPED_TRACE(photos);
    testing::ScriptedTurn reads{.stop = "tool_use"};
    for (std::size_t i = 1; i <= photos; ++i) {
      const std::string name = "p" + std::to_string(photos) + "_" + std::to_string(i) + ".png";
      testing::write_file(data / "attachments" / chat_id / "att_1" / name, kPixelPng);
      reads.tool_calls.push_back({"call_" + std::to_string(photos) + "_" + std::to_string(i), "read",
                                  {Json{{"path", "att_1/" + name}}.dump()}});
    }
    model.push({200, testing::chat_completions_stream(reads)});
    auto events = send_and_follow(text_input("Here are my pages."), sized_reply(model, 80, 16'384));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(names_of(events).back(), "done");
    const auto messages = stored_messages();
    const Json* reply = newest_reply(messages);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->value("stopReason", ""), "stop") << reply->dump();
    const auto requests = model.completions();
    ASSERT_EQ(requests.size(), asked + 2);
    const std::string sent = requests.back()["messages"].dump();
    const std::size_t carried = occurrences(sent, "data:image/png;base64,");
    const std::size_t noted = occurrences(sent, "The active model does not accept image input");
    EXPECT_EQ(carried + noted, photos + (photos == 8 ? 3 : 0)) << sent;  // the first turn's three too
    EXPECT_GE(carried, 1u);
    // The newest read is kept.
    EXPECT_NE(sent.rfind("data:image/png;base64,"), std::string::npos);
    EXPECT_GT(sent.rfind("data:image/png;base64,"), sent.rfind("The active model does not accept image input") == std::string::npos
                                                          ? 0
                                                          : sent.rfind("The active model does not accept image input"));
    asked = requests.size();
  }
  EXPECT_EQ(model.context_refusals(), 0u);
  EXPECT_EQ(model.order_faults(), 0u);
}

// A chat whose tutor read a photo on a server that takes no images is summarised without it:
// once the chat learned that the model refuses images, the summary requests carry each image as
// the omit mode's note, as the turn's steps do, instead of meeting the same refusal on every
// message once the history needs folding.
TEST_F(FileTools, AChatHoldingAPhotoIsSummarisedWithoutItOnceTheModelRefusedImages) {
  auto window = call("PATCH", "/api/custom-provider", Json{{"overrides", {{kModel, {{"context", 16'384}}}}}});
  ASSERT_EQ(window.status, 200) << window.body;
  model.hold_context(16'384);
  testing::write_file(data / "attachments" / chat_id / "att_1" / "photo.png", kPixelPng);
  model.push(file_tool_call("call_read", "read", {{"path", "att_1/photo.png"}}));
  model.push({500, std::string(kImagesRefused)});
  auto events = send_and_follow(text_input("Here is my working."), reply({"Without the picture, then."}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(names_of(events).back(), "done");

  for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150, 16'384));
  ASSERT_NO_FATAL_FAILURE(send_until_summarised(16'384));
  const auto summaries = model.completions(ModelCaller::compaction);
  ASSERT_FALSE(summaries.empty());
  for (const Json& summary : summaries) EXPECT_EQ(summary.dump().find("image_url"), std::string::npos);
  EXPECT_NE(summaries.front().dump().find("The active model does not accept image input"), std::string::npos);
}

// A summary request whose images the model refuses (the chat had not learned it yet) is asked
// once more with each image as the omit mode's note, and the summary is made.
TEST_F(FileTools, ASummaryWhoseImagesTheModelRefusesIsAskedAgainWithNotes) {
  auto window = call("PATCH", "/api/custom-provider", Json{{"overrides", {{kModel, {{"context", 16'384}}}}}});
  ASSERT_EQ(window.status, 200) << window.body;
  model.hold_context(16'384);
  testing::write_file(data / "attachments" / chat_id / "att_1" / "photo.png", kPixelPng);
  model.push(file_tool_call("call_read", "read", {{"path", "att_1/photo.png"}}));
  auto events = send_and_follow(text_input("Here is my working."), reply({"I see a single pixel."}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(names_of(events).back(), "done");

  model.push(ModelCaller::compaction, {500, std::string(kImagesRefused)});
  for (int i = 0; i < 40; ++i) model.push(ModelCaller::compaction, sized_reply(model, 150, 16'384));
  ASSERT_NO_FATAL_FAILURE(send_until_summarised(16'384));
  // The summary runs after the turn that made it due: its second request may come later.
  ASSERT_TRUE(model.wait_for_completions(ModelCaller::compaction, 2, std::chrono::seconds(20)));
  const auto summaries = model.completions(ModelCaller::compaction);
  EXPECT_NE(summaries[0].dump().find("image_url"), std::string::npos);
  EXPECT_EQ(summaries[1].dump().find("image_url"), std::string::npos);
  EXPECT_NE(summaries[1].dump().find("The active model does not accept image input"), std::string::npos);
  bool summarised = false;
  for (int tries = 0; tries < 200 && !summarised; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const Json& message : stored_messages()) {
      summarised = summarised || message.value("customType", "") == "compaction";
    }
  }
  EXPECT_TRUE(summarised) << "no summary was kept";
}

}  // namespace
}  // namespace corvanel::e2e
