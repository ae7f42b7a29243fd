/*
 * Pins the exact serialized form of a tool's input schema, and the reply that reports every
 * problem with a call's arguments at once.
 */
#include "agents/tools/input_schema.h"

#include <gtest/gtest.h>

namespace corvanel::agents::tools {
namespace {

TEST(ToolInputSchema, KeepsTheListOrderAndOnlyThreeKeys) {
  EXPECT_EQ(tool_input_schema({}).dump(), R"({"type":"object","properties":{},"required":[]})");

  std::vector<SchemaProperty> properties{
      {"message", Json{{"type", "string"}, {"minLength", 1}}, true},
      {"details", Json{{"type", "string"}}, false},
      {"a", Json{{"type", "boolean"}}, true},
  };
  Json schema = tool_input_schema(properties);
  // Editing and clearing the source list after the call shows that the schema holds its own
  // copies: "message" must still dump as a string.
  properties[0].schema["type"] = "integer";
  properties.clear();
  EXPECT_EQ(schema.dump(),
            R"({"type":"object","properties":{"message":{"type":"string","minLength":1},"details":{"type":"string"},)"
            R"("a":{"type":"boolean"}},"required":["message","a"]})");
}

TEST(ToolInputSchema, InvalidInputJoinsEveryProblem) {
  // Two problems go in and a single text block comes out, joined by "; " in list order behind the
  // tool's name.
  auto output = invalid_input_output("quiz", {"question must not be empty", "options must list 2 to 6 choices"});
  ASSERT_EQ(output.content.size(), 1u);
  EXPECT_EQ(std::get<corvanel::tools::TextContent>(output.content[0]).text,
            "Invalid tool input for tool quiz: question must not be empty; options must list 2 to 6 choices");
  EXPECT_TRUE(output.is_error);
  EXPECT_TRUE(output.details.is_null());
}

}  // namespace
}  // namespace corvanel::agents::tools
