/*
 * Checks the two steps that a tool call's arguments go through: coerce_tool_arguments repairs
 * shapes that are almost right, then validate_tool_arguments lists what still breaks the schema.
 * The order matters, because validation repairs nothing and reports a list sent as text as a wrong
 * type. Most tests are tables of named cases that share one small schema, and the last test runs
 * both steps in turn.
 */
#include "tools/validate.h"

#include <gtest/gtest.h>

namespace corvanel::tools {
namespace {

// Only "pattern" is required, so a case may leave out the rest. The "either" property has two
// types, to show how repair treats a list of types.
const Json kFindSchema = Json::parse(R"({
  "type": "object",
  "properties": {
    "pattern": {"type": "string"},
    "paths": {"type": "array", "items": {"type": "string"}},
    "options": {"type": "object"},
    "either": {"type": ["array", "object"]},
    "limit": {"type": "integer", "minimum": 1, "maximum": 500}
  },
  "required": ["pattern"]
})");

TEST(SchemaTypeIs, NamesOrArraysOfNames) {
  EXPECT_TRUE(schema_type_is(Json{{"type", "object"}}, "object"));
  EXPECT_TRUE(schema_type_is(Json{{"type", {"null", "array"}}}, "array"));
  EXPECT_FALSE(schema_type_is(Json{{"type", "Object"}}, "object"));
  // Entries in the list that are not names are passed over without an error. A schema that is not
  // an object, as in the next check, simply has no matching type.
  EXPECT_FALSE(schema_type_is(Json{{"type", {1, "x"}}}, "object"));
  EXPECT_FALSE(schema_type_is(Json::array(), "object"));
  EXPECT_FALSE(schema_type_is(Json::object(), "object"));
}

// When sent and repaired are equal, the case states that the value must be left alone.
struct RepairCase {
  const char* name;
  Json sent;
  Json repaired;
};

TEST(CoerceToolArguments, RepairsAlmostRightShapesAndLeavesTheRest) {
  // Text is replaced only when it parses to the shape the schema wants: "[1]" becomes a list for
  // an array property but stays text for an object property. Quotes are removed only when the
  // whole value is one JSON string, so "a" or "b" stays although it starts and ends with a quote.
  // With both types allowed, only a list is taken.
  const RepairCase cases[] = {
      {"object sent as text", Json(R"( {"pattern": "*.md"} )"), Json{{"pattern", "*.md"}}},
      {"array sent as whole text stays", Json(R"(["*.md"])"), Json(R"(["*.md"])")},
      {"broken text stays", Json("{pattern"), Json("{pattern")},
      {"array property from text", Json{{"paths", R"(["a", "b"])"}}, Json{{"paths", {"a", "b"}}}},
      {"array property from words stays", Json{{"paths", "a, b"}}, Json{{"paths", "a, b"}}},
      {"object property from text", Json{{"options", R"({"deep": true})"}}, Json{{"options", {{"deep", true}}}}},
      {"object property given an array stays", Json{{"options", "[1]"}}, Json{{"options", "[1]"}}},
      {"array-or-object takes only arrays", Json{{"either", R"({"a": 1})"}}, Json{{"either", R"({"a": 1})"}}},
      {"array-or-object array", Json{{"either", "[1]"}}, Json{{"either", {1}}}},
      {"one level of quoting removed", Json{{"pattern", R"("a\"b")"}}, Json{{"pattern", R"(a"b)"}}},
      {"a lone quote stays", Json{{"pattern", "\""}}, Json{{"pattern", "\""}}},
      {"two quoted words stay", Json{{"pattern", R"("a" or "b")"}}, Json{{"pattern", R"("a" or "b")"}}},
      {"numbers are not repaired", Json{{"limit", "5"}}, Json{{"limit", "5"}}},
      {"unknown keys are left alone", Json{{"extra", "[1]"}, {"pattern", "x"}}, Json{{"extra", "[1]"}, {"pattern", "x"}}},
  };
  for (const RepairCase& c : cases) EXPECT_EQ(coerce_tool_arguments(c.sent, kFindSchema), c.repaired) << c.name;
  // Keys keep their places.
  Json repaired = coerce_tool_arguments(Json{{"paths", "[]"}, {"pattern", "x"}}, kFindSchema);
  // A repaired value must stay in its place and not be removed and added again at the end.
  EXPECT_EQ(repaired.begin().key(), "paths");
}

// An empty error list means that the arguments are valid.
struct ValidationCase {
  const char* name;
  Json schema;
  Json arguments;
  std::vector<std::string> errors;
};

TEST(ValidateToolArguments, CollectsEveryErrorWithItsLocation) {
  // The schema allows no keys but "a" and requires none, so an unknown key is the only thing that
  // can be wrong with {"b": 1}.
  const Json closed = Json::parse(
      R"({"type":"object","properties":{"a":{"type":"string"}},"required":[],"additionalProperties":false})");
  const Json choices = Json::parse(R"({"type":"object","properties":{
      "mode":{"type":"string","enum":["fast","slow"]},
      "ids":{"type":"array","minItems":1,"items":{"type":"string","minLength":2}},
      "when":{"anyOf":[{"type":"string"},{"type":"integer"}]}},"required":[]})");
  // An error inside the arguments starts with its path, such as /paths/0 for the first entry of
  // "paths"; an error about the arguments as a whole has no path. Limits are inclusive, so 0 and
  // 501 are the nearest failures for a range of 1 to 500. An optional property may be absent but
  // not null. Unknown keys share one message, whose wording changes from "was" to "were".
  const ValidationCase cases[] = {
      {"valid", kFindSchema, Json{{"pattern", "*.md"}, {"limit", 5}}, {}},
      {"whole arguments of the wrong type", kFindSchema, Json(R"(["*.md"])"),
       std::vector<std::string>{R"("[\"*.md\"]" is not of type "object")"}},
      {"number sent as text", kFindSchema, Json{{"pattern", "x"}, {"limit", "5"}},
       std::vector<std::string>{R"(/limit: "5" is not of type "integer")"}},
      {"optional property sent as null", kFindSchema, Json{{"pattern", "x"}, {"limit", nullptr}},
       std::vector<std::string>{R"(/limit: null is not of type "integer")"}},
      {"range", kFindSchema, Json{{"pattern", "x"}, {"limit", 0}},
       std::vector<std::string>{"/limit: 0 is less than the minimum of 1"}},
      {"range above", kFindSchema, Json{{"pattern", "x"}, {"limit", 501}},
       std::vector<std::string>{"/limit: 501 is greater than the maximum of 500"}},
      {"missing and wrong together", kFindSchema, Json{{"paths", {1}}},
       std::vector<std::string>{R"(/paths/0: 1 is not of type "string")", R"("pattern" is a required property)"}},
      {"one unexpected key", closed, Json{{"b", 1}},
       std::vector<std::string>{"Additional properties are not allowed ('b' was unexpected)"}},
      {"several unexpected keys", closed, Json{{"b", 1}, {"a", "x"}, {"c", 2}},
       std::vector<std::string>{"Additional properties are not allowed ('b', 'c' were unexpected)"}},
      {"enum, items and anyOf", choices, Json{{"mode", "quick"}, {"ids", {"x"}}, {"when", true}},
       std::vector<std::string>{R"(/mode: "quick" is not one of ["fast","slow"])",
                                R"(/ids/0: "x" is shorter than 2 characters)",
                                R"(/when: true is not valid under any of the schemas listed in the 'anyOf' keyword)"}},
      {"too few items", choices, Json{{"ids", Json::array()}}, std::vector<std::string>{"/ids: [] has less than 1 item"}},
  };
  for (const ValidationCase& c : cases) EXPECT_EQ(validate_tool_arguments(c.schema, c.arguments), c.errors) << c.name;
}

TEST(ValidateToolArguments, ASchemaThatDoesNotCompileRefusesEveryArgument) {
  // Arguments that would pass any reading of these schemas are refused all the same: an unread
  // schema never lets a call through unchecked.
  const std::vector<std::pair<Json, Json>> unread = {
      {Json{{"type", "text"}}, Json(3)},
      {Json{{"type", "object"}, {"required", "a"}}, Json::object()},
      {Json{{"type", "object"}, {"properties", {{"a", {{"minLength", -1}}}}}}, Json{{"a", ""}}},
  };
  for (const auto& [schema, arguments] : unread) {
    auto errors = validate_tool_arguments(schema, arguments);
    // Asserted first because the next line reads errors[0].
    ASSERT_EQ(errors.size(), 1u) << schema.dump();
    EXPECT_TRUE(errors[0].starts_with("tool schema failed to compile: ")) << errors[0];
  }
  // The path in this message points into the schema, not into the arguments.
  EXPECT_EQ(validate_tool_arguments(Json{{"type", "text"}}, Json(3)),
            std::vector<std::string>{R"(tool schema failed to compile: /type: "text" is not a type name or a list of them)"});
}

TEST(ValidateToolArguments, RepairThenCheckAsTheCallersDo) {
  // Two layers are undone in one call: the whole arguments arrive as text, and inside them "paths"
  // is again a list written as text. It ends as the list ["docs"], which the schema accepts.
  Json repaired = coerce_tool_arguments(Json(R"({"pattern": "*.md", "paths": "[\"docs\"]"})"), kFindSchema);
  EXPECT_TRUE(validate_tool_arguments(kFindSchema, repaired).empty());
  EXPECT_EQ(repaired, (Json{{"pattern", "*.md"}, {"paths", {"docs"}}}));
}

}  // namespace
}  // namespace corvanel::tools
