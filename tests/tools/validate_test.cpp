/*
 * Checks how tool schemas are built and how a call's arguments are first repaired and then
 * validated. coerce_tool_arguments returns the repaired value, and validate_tool_arguments turns
 * it into a list of messages that is empty when the call is accepted. check_tool_arguments returns
 * an error instead when the schema itself cannot be used. The shared tables drive two of the
 * tests, and the tests keep no state between them.
 */
#include "tools/validate.h"

#include "support/log_capture.h"
#include "tools/tool_schema.h"
#include "tools/validate_cases.h"

#include <gtest/gtest.h>

namespace corvanel::tools {
namespace {

Json j(const char* text) { return Json::parse(text); }

TEST(ToolSchemaObject, StrictShapeInListOrder) {
  // Comparing the dumped text fixes the key order as well as the values. With no properties, both
  // "properties" and "required" must still be present, as empty containers.
  EXPECT_EQ(tool_schema_object({}).dump(), R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  // The name "pattern" is listed twice to fix what a duplicate does: the later schema (integer)
  // replaces the earlier one in its original place, while "required" receives the name both times.
  std::vector<PropertySpec> specs{{"pattern", j(R"({"type":"string"})"), true},
                                  {"path", j(R"({"type":"string"})"), false},
                                  {"limit", j(R"({"type":"integer"})"), false},
                                  {"pattern", j(R"({"type":"integer"})"), true}};
  Json schema = tool_schema_object(specs);
  EXPECT_EQ(schema.dump(),
            R"({"type":"object","properties":{"pattern":{"type":"integer"},"path":{"type":"string"},"limit":{"type":"integer"}},)"
            R"("required":["pattern","pattern"],"additionalProperties":false})");
  // Altering a spec after the build must leave the schema as it was, so the builder has to copy
  // each property's schema.
  specs[1].schema["type"] = "boolean";
  EXPECT_EQ(schema["properties"]["path"]["type"], "string");
  EXPECT_EQ(tool_schema_object(specs), tool_schema_object(specs));
}

TEST(ValidateToolArguments, ReportsEveryProblemOfTheTable) {
  auto schemas = cases::validate_schemas();
  for (const auto& c : cases::validate_cases()) {
    EXPECT_EQ(validate_tool_arguments(schemas[c.schema], c.arguments), c.errors) << c.arguments.dump();
  }
}

TEST(ValidateToolArguments, NonStrictSchemasLetUnlistedKeysThrough) {
  Json schema = j(R"({"type":"object","properties":{"message":{"type":"string","minLength":1}},"required":["message"]})");
  EXPECT_TRUE(validate_tool_arguments(schema, j(R"({"message":"hi","note":[1]})")).empty());
  // The schemas true and {} constrain nothing, so even an array or null is accepted as the
  // arguments.
  EXPECT_TRUE(validate_tool_arguments(j("true"), j("[1]")).empty());
  EXPECT_TRUE(validate_tool_arguments(j("{}"), j("null")).empty());
}

TEST(ValidateToolArguments, UnreadableSchemaIsLoggedAndRefusesTheCall) {
  auto schemas = cases::unreadable_schemas();
  // Assertions the validator does not know are refused as a whole, never checked in part.
  schemas.push_back(j(R"({"type":"object","properties":{"x":{"type":"string","pattern":"^a"}},"required":["y"]})"));
  // Here the unknown keyword sits inside a branch of anyOf, so the search for such keywords has to
  // descend into subschemas.
  schemas.push_back(j(R"({"anyOf":[{"const":1},{"type":"string"}]})"));
  for (const auto& schema : schemas) {
    // The capture must exist before the call that logs, and each schema gets its own.
    testing::LogCapture log;
    auto checked = check_tool_arguments(schema, j(R"({"x": 1})"));
    ASSERT_FALSE(checked) << schema.dump();
    EXPECT_TRUE(checked.error().starts_with("tool schema failed to compile: ")) << checked.error();
    // The error names the schema's words in quotes, so the log line quotes it whole.
    std::string logged = checked.error();
    // Rebuilds the form the log gives to a value holding "=" or a quote: wrapped in quotes, with
    // quotes and backslashes escaped. The error type "strin" would become "type \"strin\"". A
    // value with neither character is expected bare.
    if (logged.find_first_of("=\"") != std::string::npos) {
      logged = "\"";
      for (char c : checked.error()) logged += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
      logged += '"';
    }
    EXPECT_NE(log.text().find("corvanel_tools::validate error " + logged), std::string::npos) << log.text();
  }
}

TEST(SchemaTypeIs, ExactNamesOnly) {
  EXPECT_TRUE(schema_type_is(j(R"({"type":"array"})"), "array"));
  EXPECT_TRUE(schema_type_is(j(R"({"type":["null","array"]})"), "array"));
  EXPECT_FALSE(schema_type_is(j(R"({"type":"Array"})"), "array"));
  // Entries of a type list that are not strings are passed over, and a name must match in full:
  // "arrays" is not "array".
  EXPECT_FALSE(schema_type_is(j(R"({"type":[1,"arrays"]})"), "array"));
  EXPECT_FALSE(schema_type_is(j(R"({"items":{}})"), "array"));
  EXPECT_FALSE(schema_type_is(j(R"("array")"), "array"));
}

TEST(CoerceToolArguments, RepairsTopLevelNearMisses) {
  Json schema = tool_schema_object({
      {"pattern", j(R"({"type":"string"})"), true},
      {"list", j(R"({"type":"array"})"), false},
      {"record", j(R"({"type":"object"})"), false},
      {"either", j(R"({"type":["object","array"]})"), false},
      {"limit", j(R"({"type":"integer"})"), false},
  });
  struct Case {
    Json in;
    Json out;
  };
  // Text is replaced only if it parses to the type the schema declares, so "[1]" stays text for
  // "record". A type list that includes "array" counts as array, which is why "either" accepts
  // "[1]" but leaves the object text alone.
  for (const auto& [in, out] : std::vector<Case>{
           // the whole object sent as its JSON text
           {Json(R"({"pattern": "*.md"})"), j(R"({"pattern":"*.md"})")},
           {Json(R"( ["a"] )"), Json(R"( ["a"] )")},
           {Json("not json"), Json("not json")},
           // arrays and objects sent as text
           {j(R"({"list":"[1, 2]","record":"{\"a\":1}"})"), j(R"({"list":[1,2],"record":{"a":1}})")},
           {j(R"({"list":"a, b","record":"[1]"})"), j(R"({"list":"a, b","record":"[1]"})")},
           {j(R"({"either":"{\"a\":1}"})"), j(R"({"either":"{\"a\":1}"})")},
           {j(R"({"either":"[1]"})"), j(R"({"either":[1]})")},
           // one level of quoting removed, escapes decoded
           {j(R"({"pattern":"\"a\\\"b\\n\""})"), j(R"({"pattern":"a\"b\n"})")},
           {j(R"({"pattern":"\""})"), j(R"({"pattern":"\""})")},
           {j(R"({"pattern":"\"a\" and \"b\""})"), j(R"({"pattern":"\"a\" and \"b\""})")},
           // numbers and unlisted keys are never repaired; nothing nested is parsed
           {j(R"({"limit":"5","other":"[1]"})"), j(R"({"limit":"5","other":"[1]"})")},
           {j(R"({"record":{"inner":"[1]"}})"), j(R"({"record":{"inner":"[1]"}})")},
       }) {
    EXPECT_EQ(coerce_tool_arguments(in, schema), out) << in.dump();
  }
  // Members keep their positions.
  EXPECT_EQ(coerce_tool_arguments(j(R"({"z":1,"list":"[]","a":2})"), schema).dump(), R"({"z":1,"list":[],"a":2})");
}

TEST(CoerceToolArguments, RepairedArgumentsAreWhatIsValidated) {
  Json schema = tool_schema_object({{"pattern", j(R"({"type":"string"})"), true}, {"limit", j(R"({"type":"integer"})"), false}});
  EXPECT_TRUE(validate_tool_arguments(schema, coerce_tool_arguments(Json(R"({"pattern":"x"})"), schema)).empty());
  // The text parses to an array, not an object, so it is left as a string, and the message quotes
  // that string.
  EXPECT_EQ(validate_tool_arguments(schema, coerce_tool_arguments(Json(R"(["x"])"), schema)),
            std::vector<std::string>{R"("[\"x\"]" is not of type "object")"});
  EXPECT_EQ(validate_tool_arguments(schema, coerce_tool_arguments(j(R"({"pattern":"x","limit":"5"})"), schema)),
            std::vector<std::string>{R"(/limit: "5" is not of type "integer")"});
}

}  // namespace
}  // namespace corvanel::tools
