// Every wire's request alternates user and assistant: consecutive messages of one role, as the
// model transcript makes them (the summary before a kept tail that begins with a learner
// message, a failed reply that sent nothing between two learner messages, a note for the model
// after a step's results, a failed reply and the one that continued it), go as one turn, with
// the call ids the wire fitted and no empty text.
#include "providers/anthropic/anthropic_wire.h"
#include "providers/chatgpt/responses_wire.h"
#include "providers/openai/chat_wire.h"
#include "providers/wire_turns.h"
#include "support/wire_order.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvanel::providers {
namespace {

using namespace engine;

EngineMessage user(std::string text) { return {{TextPart{std::move(text)}}, MessageRole::user}; }
EngineMessage reply(std::vector<EnginePart> parts) { return {std::move(parts), MessageRole::assistant}; }

// A call id no wire takes as it is: another wire's characters, past 64 bytes.
const std::string kForeignId = "functions.lookup:0" + std::string(60, 'x');

EngineRequest transcript() {
  EngineRequest request;
  request.system = "You teach.";
  request.thinking_level = ThinkingLevel::low;
  request.messages = {
      user("Summary so far"),
      user("Kept question"),
      reply({TextPart{"Answer one"}}),
      user("Second"),
      reply({}),  // failed before it sent anything
      user("Third"),
      reply({ThinkingPart{"thought kept as text only"}}),  // failed while thinking, unsealed
      user("Fourth"),
      reply({TextPart{""}, TextPart{"Checking"}, ToolCallPart{kForeignId, "lookup", Json::object()}}),
      {{ToolResultPart{kForeignId, "lookup", {ToolResultText{"found"}}}}, MessageRole::user},
      user("A note for the model"),
      reply({TextPart{"Part one"}}),  // failed midway
      reply({TextPart{""}}),          // an empty text says nothing on any wire
      reply({TextPart{"part two"}}),  // the reply that continued it
      user("Fifth"),
  };
  return request;
}

ModelSpec spec_of() {
  ModelSpec spec;
  spec.id = "m";
  spec.max_output_tokens = 16'000;
  return spec;
}

TEST(WireTurns, EveryWireSendsTheTranscriptAsAlternatingTurns) {
  const EngineRequest request = transcript();
  struct Wire {
    const char* name;
    std::function<Json()> body;
    std::function<std::optional<std::string>(const Json&)> alternation;
    std::function<std::optional<std::string>(const Json&)> order;
  };
  const Wire wires[] = {
      {"chat completions", [&] { return openai::build_chat_completions_request(spec_of(), request); },
       corvanel::testing::chat_completions_alternation_fault, corvanel::testing::chat_completions_order_fault},
      {"anthropic", [&] { return anthropic::build_anthropic_request(spec_of(), request); },
       corvanel::testing::anthropic_alternation_fault, corvanel::testing::anthropic_order_fault},
      {"responses", [&] { return chatgpt::build_responses_request("m", request); },
       corvanel::testing::responses_alternation_fault, corvanel::testing::responses_order_fault},
  };
  for (const Wire& wire : wires) {
    SCOPED_TRACE(wire.name);
    const Json body = wire.body();
    EXPECT_EQ(wire.alternation(body), std::nullopt) << body.dump();
    EXPECT_EQ(wire.order(body), std::nullopt) << body.dump();
  }

  // Chat completions: merged texts apart by a blank line, the results ahead of the note.
  const Json chat = openai::build_chat_completions_request(spec_of(), request);
  std::vector<std::string> sent;
  for (const auto& message : chat["messages"]) {
    sent.push_back(message["role"].get<std::string>() + ": " + message["content"].dump());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(system: "You teach.")",
                      R"(user: "Summary so far\n\nKept question")",
                      R"(assistant: "Answer one")",
                      R"(user: "Second\n\nThird\n\nFourth")",
                      R"(assistant: "Checking")",
                      R"(tool: "found")",
                      R"(user: "A note for the model")",
                      R"(assistant: "Part one\n\npart two")",
                      R"(user: "Fifth")",
                  }));

  // Anthropic: one message a turn, its blocks in order, the tool result first in its turn.
  const Json messages = anthropic::build_anthropic_request(spec_of(), request)["messages"];
  ASSERT_EQ(messages.size(), 7u) << messages.dump();
  EXPECT_EQ(messages[0]["content"].dump(),
            R"([{"type":"text","text":"Summary so far"},{"type":"text","text":"Kept question"}])");
  EXPECT_EQ(messages[2]["content"].size(), 3u);
  EXPECT_EQ(messages[4]["content"][0]["type"], "tool_result");
  // The merged turn's result answers the call under the id the wire fitted.
  EXPECT_NE(messages[3]["content"][1]["id"], kForeignId);
  EXPECT_EQ(messages[4]["content"][0]["tool_use_id"], messages[3]["content"][1]["id"]);
  EXPECT_EQ(messages[4]["content"][1]["text"], "A note for the model");
  EXPECT_EQ(messages[5]["content"].dump(), R"([{"type":"text","text":"Part one"},{"type":"text","text":"part two"}])");
}

TEST(WireTurns, AUserTurnsToolResultsComeFirstAndOnlySentPartsCount) {
  std::vector<EngineMessage> messages = {
      reply({ToolCallPart{"c1", "a", Json::object()}}),
      {{ToolResultPart{"c1", "a", {}}}, MessageRole::user},
      user("note"),
      {{ToolResultPart{"c2", "b", {}}}, MessageRole::user},
      reply({ThinkingPart{"dropped"}}),
      user("next"),
  };
  const auto turns = wire_turns(messages, [](const EnginePart& part, MessageRole) {
    return !std::holds_alternative<ThinkingPart>(part);
  });
  ASSERT_EQ(turns.size(), 2u);
  std::vector<std::string> parts;
  for (const EnginePart& part : turns[1].parts) {
    if (const auto* result = std::get_if<ToolResultPart>(&part)) parts.push_back(result->tool_call_id);
    if (const auto* text = std::get_if<TextPart>(&part)) parts.push_back(text->text);
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"c1", "c2", "note", "next"}));
  EXPECT_EQ(turns[1].parts.joined_text(), "note\n\nnext");
}

// A learner's photo the `read` tool attached reaches the model on every wire, once, in order:
// inside its tool_result on Anthropic's; on chat completions and responses, which take images
// only in user content, as image parts of the user message right after the tool results, the
// result's own text saying so. Pairing and alternation stay as the hosted APIs want them.
TEST(WireTurns, AToolResultsImagesReachTheModelOnceAfterTheResults) {
  const std::string first = "iVBORw0KGgoFIRST";
  const std::string second = "iVBORw0KGgoSECOND";
  EngineRequest request;
  request.system = "You teach.";
  request.messages = {
      user("Here is my working"),
      reply({ToolCallPart{"c1", "read", Json{{"path", "photo.png"}}}, ToolCallPart{"c2", "read", Json{{"path", "n.txt"}}}}),
      {{ToolResultPart{"c1", "read", {ToolResultText{"photo.png: image (image/png, 73 bytes) attached."},
                                      ToolResultImage{"image/png", first}}},
        ToolResultPart{"c2", "read", {ToolResultText{"notes"}}}},
       MessageRole::user},
      user("A note for the model"),
      reply({ToolCallPart{"c3", "read", Json{{"path", "second.png"}}}}),
      {{ToolResultPart{"c3", "read", {ToolResultText{"second.png: image"}, ToolResultImage{"image/jpeg", second}}}},
       MessageRole::user},
  };
  auto count = [](const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  struct Wire {
    const char* name;
    Json body;
    std::optional<std::string> alternation;
    std::optional<std::string> order;
  };
  const Json chat = openai::build_chat_completions_request(spec_of(), request);
  const Json anthropic_body = anthropic::build_anthropic_request(spec_of(), request);
  const Json responses = chatgpt::build_responses_request("m", request);
  const Wire wires[] = {
      {"chat completions", chat, corvanel::testing::chat_completions_alternation_fault(chat),
       corvanel::testing::chat_completions_order_fault(chat)},
      {"anthropic", anthropic_body, corvanel::testing::anthropic_alternation_fault(anthropic_body),
       corvanel::testing::anthropic_order_fault(anthropic_body)},
      {"responses", responses, corvanel::testing::responses_alternation_fault(responses),
       corvanel::testing::responses_order_fault(responses)},
  };
  for (const Wire& wire : wires) {
    SCOPED_TRACE(wire.name);
    const std::string text = wire.body.dump();
    EXPECT_EQ(wire.alternation, std::nullopt) << text;
    EXPECT_EQ(wire.order, std::nullopt) << text;
    EXPECT_EQ(count(text, first), 1u) << text;
    EXPECT_EQ(count(text, second), 1u) << text;
    EXPECT_LT(text.find(first), text.find(second));
    EXPECT_EQ(count(text, "image omitted"), 0u) << text;
  }

  // Chat completions: the tool messages, then one user message opening with the image.
  std::vector<std::string> sent;
  for (const auto& message : chat["messages"]) {
    std::string line = message["role"].get<std::string>() + ":";
    if (message["content"].is_string()) {
      line += " " + message["content"].get<std::string>();
    } else if (message["content"].is_array()) {
      for (const auto& item : message["content"]) {
        line += " [" + item["type"].get<std::string>() + " " +
                (item["type"] == "image_url" ? item["image_url"]["url"].get<std::string>() : item["text"].get<std::string>()) + "]";
      }
    }
    sent.push_back(line);
  }
  const std::string follows(kResultImageFollowsText);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "system: You teach.",
                      "user: Here is my working",
                      "assistant:",
                      "tool: photo.png: image (image/png, 73 bytes) attached.\n" + follows,
                      "tool: notes",
                      "user: [image_url data:image/png;base64," + first + "] [text A note for the model]",
                      "assistant:",
                      "tool: second.png: image\n" + follows,
                      "user: [image_url data:image/jpeg;base64," + second + "]",
                  }));

  // Responses: the outputs, then a user message item whose first part is the image.
  std::vector<std::string> items;
  for (const auto& item : responses["input"]) {
    std::string line = item["type"].get<std::string>();
    if (item.contains("output")) line += " " + item["output"].get<std::string>();
    if (item["type"] == "message") {
      for (const auto& part : item["content"]) {
        line += " [" + part["type"].get<std::string>() + " " +
                (part["type"] == "input_image" ? part["image_url"].get<std::string>() : part["text"].get<std::string>()) + "]";
      }
    }
    items.push_back(line);
  }
  EXPECT_EQ(items, (std::vector<std::string>{
                       "message [input_text Here is my working]",
                       "function_call",
                       "function_call",
                       "function_call_output photo.png: image (image/png, 73 bytes) attached.\n" + follows,
                       "function_call_output notes",
                       "message [input_image data:image/png;base64," + first + "] [input_text A note for the model]",
                       "function_call",
                       "function_call_output second.png: image\n" + follows,
                       "message [input_image data:image/jpeg;base64," + second + "]",
                   }));
}

}  // namespace
}  // namespace corvanel::providers
