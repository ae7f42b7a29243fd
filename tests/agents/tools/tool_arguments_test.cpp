/*
 * Exercises the step between a model's tool call and the tool itself: arguments are repaired where
 * they arrived as JSON text, checked against the tool's schema, and either returned or turned into
 * an error result. The first test covers repairs and the wording of refusals tool by tool. The
 * second carries the tool definitions and one real refusal through three request builders and
 * looks for the same schemas and error text in each request.
 */
#include "agents/tools/tool_arguments.h"

#include "agents/tools/probe_done_tool.h"
#include "agents/tools/question_tools.h"
#include "agents/tools/run_tool.h"
#include "agents/tools/send_to_user_tool.h"
#include "providers/anthropic/anthropic_wire.h"
#include "providers/chatgpt/responses_wire.h"
#include "providers/openai/chat_wire.h"

#include <gtest/gtest.h>

namespace corvanel::agents::tools {
namespace {

using testing::output_text;

using testing::j;

// An empty turn state is enough here, because the tests prepare arguments and read definitions but
// never run a tool.
plan::TurnToolContextPtr empty_context() { return std::make_shared<plan::TurnToolContext>(plan::TurnToolState{}); }

TEST(PrepareToolArguments, RepairsThenChecksAgainstTheToolsSchema) {
  auto context = empty_context();
  auto probe_done = new_probe_done_tool(context);
  auto send = new_send_to_user_tool();
  auto recall = new_recall_tool(context);

  // The whole object sent as text, and a property sent as the text of its JSON, are repaired.
  auto repaired = prepare_tool_arguments(*probe_done, Json(R"({"assessment": {"strands": [{"strand": "s", "assessment": "a"}]}})"));
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, j(R"({"assessment":{"strands":[{"strand":"s","assessment":"a"}]}})"));
  // The outer object is already right here; only the `assessment` member is text, and it must come
  // back as an object.
  repaired = prepare_tool_arguments(*probe_done, j(R"({"assessment":"{\"strands\":[{\"strand\":\"s\",\"assessment\":\"a\"}]}"})"));
  ASSERT_TRUE(repaired);
  EXPECT_TRUE((*repaired)["assessment"].is_object());
  // The message is a quoted JSON string inside a string. One more parse drops the quotes and turns
  // the backslash and `n` into a real line break.
  repaired = prepare_tool_arguments(*send, j(R"({"message":"\"Hello\\nthere\""})"));
  ASSERT_TRUE(repaired);
  EXPECT_EQ((*repaired)["message"], "Hello\nthere");

  struct Case {
    const corvanel::tools::AgentTool& tool;
    Json arguments;
    std::string text;
  };
  // A value's path comes first when the breach lies inside the object; a missing property or a
  // wrong root has none. Two breaches in one call are joined by `; `. The text `[1]` parses to an
  // array, not an object, and is reported as the string it came as.
  for (const auto& c : std::vector<Case>{
           {*probe_done, j(R"({"assessment":{"strands":[]}})"),
            "Invalid tool input for tool probe_done: /assessment/strands: [] has less than 1 item"},
           {*send, j(R"({"message":""})"), R"(Invalid tool input for tool send_to_user: /message: "" is shorter than 1 character)"},
           {*recall, j(R"({"correctAnswer":5})"),
            R"(Invalid tool input for tool recall: /correctAnswer: 5 is not of type "string"; "question" is a required property)"},
           {*recall, Json("[1]"), R"(Invalid tool input for tool recall: "[1]" is not of type "object")"},
       }) {
    auto refused = prepare_tool_arguments(c.tool, c.arguments);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(output_text(refused.error()), c.text);
    EXPECT_TRUE(refused.error().is_error);
    EXPECT_TRUE(refused.error().details.is_null());
  }
}

// The tool definitions and the argument errors of the teaching tools as each engine wire sends
// them: schemas unchanged, and the error text whole (the chat-completions and Responses wires
// carry no error flag, so the text alone tells the model its call was refused).
TEST(TeachingToolsOnTheWires, DefinitionsAndErrorsArriveUnchanged) {
  auto context = empty_context();
  corvanel::tools::ToolRegistry registry;
  for (auto tool : {new_quiz_tool(context), new_explain_tool(context), new_ask_user_question_tool(context),
                    new_probe_done_tool(context), new_send_to_user_tool()}) {
    corvanel::tools::register_tool(registry, tool);
  }
  auto refused = prepare_tool_arguments(**corvanel::tools::find_tool(registry, "send_to_user"), j(R"({"message":""})"));
  ASSERT_FALSE(refused);
  const std::string error_text = output_text(refused.error());

  engine::EngineRequest request;
  request.model = "m";
  request.tools = corvanel::tools::tool_definitions(registry);
  request.messages.push_back({{engine::TextPart{"Hi"}}, engine::MessageRole::user});
  // The shared id `call_1` pairs this refused call with its result in the next message.
  request.messages.push_back({{engine::ToolCallPart{"call_1", "send_to_user", j(R"({"message":""})")}}, engine::MessageRole::assistant});
  request.messages.push_back(
      {{engine::ToolResultPart{"call_1", "send_to_user", {engine::ToolResultText{error_text}}, true}}, engine::MessageRole::user});
  engine::ModelSpec spec;
  spec.id = "m";

  Json anthropic = providers::anthropic::build_anthropic_request(spec, request);
  Json chat = providers::openai::build_chat_completions_request(spec, request);
  Json responses = providers::chatgpt::build_responses_request("m", request);
  ASSERT_EQ(anthropic["tools"].size(), request.tools.size());
  ASSERT_EQ(chat["tools"].size(), request.tools.size());
  // This wire nests the definitions under the first entry of `tools`, one level deeper than the
  // other two.
  ASSERT_EQ(responses["tools"][0]["tools"].size(), request.tools.size());
  // Compared by position, so each wire must keep the order of the request's tools as well as their
  // number.
  for (std::size_t i = 0; i < request.tools.size(); ++i) {
    EXPECT_EQ(anthropic["tools"][i]["input_schema"], request.tools[i].input_schema);
    EXPECT_EQ(anthropic["tools"][i]["description"], request.tools[i].description);
    EXPECT_EQ(chat["tools"][i]["function"]["parameters"], request.tools[i].input_schema);
    EXPECT_EQ(responses["tools"][0]["tools"][i]["parameters"], request.tools[i].input_schema);
    EXPECT_EQ(responses["tools"][0]["tools"][i]["name"], request.tools[i].name);
  }

  const std::string dump = anthropic["messages"].dump();
  // Stays null unless a tool result is found, so the object check after the loop reports a lost
  // result instead of comparing against nothing.
  Json anthropic_result;
  for (const auto& message : anthropic["messages"]) {
    if (!message["content"].is_array()) continue;
    for (const auto& block : message["content"]) {
      if (block.value("type", "") == "tool_result") anthropic_result = block;
    }
  }
  ASSERT_TRUE(anthropic_result.is_object()) << dump;
  EXPECT_EQ(anthropic_result["is_error"], true);
  EXPECT_EQ(anthropic_result["content"][0]["text"], error_text);

  Json chat_result;
  for (const auto& message : chat["messages"]) {
    // Here a result is a message of its own, not a block inside one.
    if (message["role"] == "tool") chat_result = message;
  }
  ASSERT_TRUE(chat_result.is_object()) << chat["messages"].dump();
  EXPECT_EQ(chat_result["content"], error_text);

  Json responses_result;
  for (const auto& item : responses["input"]) {
    if (item.value("type", "") == "function_call_output") responses_result = item;
  }
  ASSERT_TRUE(responses_result.is_object()) << responses["input"].dump();
  EXPECT_EQ(responses_result["output"], error_text);
}

}  // namespace
}  // namespace corvanel::agents::tools
