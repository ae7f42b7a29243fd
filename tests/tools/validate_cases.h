/*
 * Supplies the data of the validator tests: a list of schemas, a list of calls that refer to a
 * schema by its position, and a list of malformed schemas. A test takes both of the first two
 * lists, hands each case's schema and arguments to the validator, and compares the returned
 * messages with the expected ones, text and order included. The positions tie the two lists
 * together, so they must change in step. No state is kept: each function parses its literals anew
 * and returns a vector by value, so a caller may alter what it gets.
 */
#pragma once
// The argument tables of the tool-input validator: the schemas, and for each case the problems
// our validator must report (none: accepted). The JSON Schema peer test (ajv) runs the same
// tables and must accept and refuse the same argument objects.
#include "base/json.h"
#include "tools/fs/file_tools.h"
#include "tools/tool_schema.h"

#include <string>
#include <vector>

namespace corvanel::tools::cases {

// One call and its verdict. The table fills the fields by position, so reordering them would break
// its initialisers. The test compares whole vectors, so a case fixes the wording, the number and
// the order of its messages.
struct ValidateCase {
  // Zero-based. The test indexes with it unchecked, so with the present seven schemas it must stay
  // within 0 to 6.
  std::size_t schema;  // index into validate_schemas()
  // Can be any JSON value, not just an object: [] and a quoted string are passed to schema 0 to
  // fix the message for a wrong top-level type.
  Json arguments;
  // A message about a nested value starts with its JSON Pointer and a colon; one about the
  // top-level value has no prefix. Array positions are plain numbers, as in /options/1. In a key
  // "~" is written ~0 and "/" is written ~1, so the key a/b~c shows up as /a~1b~0c.
  std::vector<std::string> errors;
};

// Inline because the header holds the definition and may be included by several sources. The order
// of the list is its interface: append new schemas at the end, or renumber the cases that refer to
// anything after the insertion point.
inline std::vector<Json> validate_schemas() {
  // The first three schemas differ in how they treat unlisted keys. Schema 0 refuses them, schema
  // 1 leaves the keyword out so that "extra" passes, and schema 2 gives unlisted keys a schema of
  // their own, so "count": 2 passes and "count": "two" does not. The limit fragment needs the
  // raw-string delimiter j because its description ends in a parenthesis followed by a quote,
  // which would close a plain raw string. The last four come from the file tools themselves, so a
  // changed bound or required key there breaks cases here.
  return {
      // 0: a strict file-tool schema.
      tool_schema_object({
          {"pattern", Json::parse(R"({"type": "string", "description": "Glob pattern"})"), true},
          {"path", Json::parse(R"({"type": "string"})"), false},
          {"limit", Json::parse(R"j({"type": "integer", "minimum": 1, "maximum": 1000, "description": "(default 1000)"})j"), false},
      }),
      // 1: a question-like schema without additionalProperties.
      Json::parse(R"({"type": "object", "properties": {
          "type": {"type": "string", "enum": ["predict", "check"]},
          "options": {"type": "array", "minItems": 2, "items": {"type": "object",
              "properties": {"label": {"type": "string"}, "value": {"type": "string"}}, "required": ["label"]}},
          "multiSelect": {"type": "boolean"},
          "correctAnswer": {"anyOf": [{"type": "string"}, {"type": "array", "items": {"type": "string"}}]},
          "message": {"type": "string", "minLength": 1},
          "tags": {"type": "array", "items": {"type": "string", "maxLength": 2}, "maxItems": 3},
          "a/b~c": {"type": ["integer", "null"]}},
        "required": ["options"]})"),
      // 2: nested objects with a schema for additional properties, a boolean false schema.
      Json::parse(R"({"type": "object", "properties": {
          "assessment": {"type": "object", "properties": {
              "strands": {"type": "array", "minItems": 1, "items": {"type": "object",
                  "properties": {"strand": {"type": "string"}, "assessment": {"type": "string"}},
                  "required": ["strand", "assessment"]}},
              "summary": {"type": "string"}}, "required": ["strands"]},
          "never": false},
        "required": ["assessment"], "additionalProperties": {"type": "number"}})"),
      // 3 to 6: the attachment file tools, as registered.
      fs::read_input_schema(),
      fs::ls_input_schema(),
      fs::find_input_schema(),
      fs::grep_input_schema(),
  };
}

// The expected order follows the validator's walk, not the order of the arguments. In the last
// case of schema 2 "count" is sent before "never", yet /never is reported first: listed properties
// come ahead of additional ones. Problems of array items precede those of the array, so /tags/0
// comes before /tags, and a missing required key comes before unlisted keys.
inline std::vector<ValidateCase> validate_cases() {
  // Numbers reach the validator as the JSON parser reads them. 5.0, 40.0 and 1e3 have no
  // fractional part and must pass as integers, while 2.5 must not.
  auto j = [](const char* text) { return Json::parse(text); };
  // Bounds are inclusive: for schema 0 a limit of 1000 passes, 1001 and 0 are reported. Nothing is
  // converted here, so "5" is no integer and "true" no boolean. A failed anyOf yields one message
  // for the whole value, not one for each branch: ["A",1] is no string, and its second item spoils
  // the array branch. Counts in messages take the singular for one, as in "less than 1 item".
  return {
      {0, j(R"({"pattern": "*.md"})"), {}},
      {0, j(R"({"pattern": "*.md", "path": "notes", "limit": 1000})"), {}},
      {0, j(R"({"pattern": "a", "limit": 5.0})"), {}},
      {0, j(R"({})"), {R"("pattern" is a required property)"}},
      {0, j(R"({"pattern": "a", "extra": 1})"), {"Additional properties are not allowed ('extra' was unexpected)"}},
      {0, j(R"({"extra": 1, "more": [2]})"),
       {R"("pattern" is a required property)", "Additional properties are not allowed ('extra', 'more' were unexpected)"}},
      {0, j(R"({"pattern": "a", "limit": "5"})"), {R"(/limit: "5" is not of type "integer")"}},
      {0, j(R"({"pattern": "a", "limit": 2.5})"), {R"(/limit: 2.5 is not of type "integer")"}},
      {0, j(R"({"pattern": "a", "limit": 0})"), {"/limit: 0 is less than the minimum of 1"}},
      {0, j(R"({"pattern": "a", "limit": 1001})"), {"/limit: 1001 is greater than the maximum of 1000"}},
      {0, j(R"({"pattern": null, "path": 3})"),
       {R"(/pattern: null is not of type "string")", R"(/path: 3 is not of type "string")"}},
      {0, j(R"([])"), {R"([] is not of type "object")"}},
      {0, j(R"("{\"pattern\": \"a\"}")"), {R"("{\"pattern\": \"a\"}" is not of type "object")"}},

      {1, j(R"({"options": [{"label": "A"}, {"label": "B", "value": "b"}], "extra": true})"), {}},
      {1, j(R"({"options": [{"label": "A"}]})"), {R"(/options: [{"label":"A"}] has less than 2 items)"}},
      {1, j(R"({"options": [{"label": "A"}, {"value": "b"}]})"), {R"(/options/1: "label" is a required property)"}},
      {1, j(R"({"options": [{"label": "A"}, {"label": 3}, "C"]})"),
       {R"(/options/1/label: 3 is not of type "string")", R"(/options/2: "C" is not of type "object")"}},
      {1, j(R"({"options": {"label": "A"}})"), {R"(/options: {"label":"A"} is not of type "array")"}},
      {1, j(R"({"options": [{"label": "A"}, {"label": "B"}], "type": "maybe"})"),
       {R"(/type: "maybe" is not one of ["predict","check"])"}},
      {1, j(R"({"options": [{"label": "A"}, {"label": "B"}], "type": "check", "multiSelect": "true"})"),
       {R"(/multiSelect: "true" is not of type "boolean")"}},
      {1, j(R"({"options": [{"label": "A"}, {"label": "B"}], "correctAnswer": ["A", "B"]})"), {}},
      {1, j(R"({"options": [{"label": "A"}, {"label": "B"}], "correctAnswer": 2})"),
       {"/correctAnswer: 2 is not valid under any of the schemas listed in the 'anyOf' keyword"}},
      {1, j(R"({"options": [{"label": "A"}, {"label": "B"}], "correctAnswer": ["A", 1]})"),
       {R"(/correctAnswer: ["A",1] is not valid under any of the schemas listed in the 'anyOf' keyword)"}},
      {1, j(R"({"options": [{"label": "A"}, {"label": "B"}], "message": ""})"),
       {R"(/message: "" is shorter than 1 character)"}},
      // Lengths count characters, not bytes: "éé" is two characters in four bytes.
      {1, j(R"({"options": [{"label": "A"}, {"label": "B"}], "message": "é", "tags": ["éé", "ab"]})"), {}},
      {1, j(R"({"options": [{"label": "A"}, {"label": "B"}], "tags": ["abc", "a", "b", "c"]})"),
       {R"(/tags/0: "abc" is longer than 2 characters)", R"(/tags: ["abc","a","b","c"] has more than 3 items)"}},
      {1, j(R"({"options": [{"label": "A"}, {"label": "B"}], "a/b~c": null})"), {}},
      {1, j(R"({"options": [{"label": "A"}, {"label": "B"}], "a/b~c": "x"})"),
       {R"(/a~1b~0c: "x" is not of types "integer", "null")"}},

      {2, j(R"({"assessment": {"strands": [{"strand": "s", "assessment": "a"}]}, "count": 2})"), {}},
      {2, j(R"({"assessment": {"strands": []}})"), {"/assessment/strands: [] has less than 1 item"}},
      {2, j(R"({"assessment": {"strands": [{"strand": "s"}], "summary": 1}})"),
       {R"(/assessment/strands/0: "assessment" is a required property)", R"(/assessment/summary: 1 is not of type "string")"}},
      {2, j(R"({"assessment": "all good"})"), {R"(/assessment: "all good" is not of type "object")"}},
      {2, j(R"({"assessment": {"strands": [{"strand": "s", "assessment": "a"}]}, "count": "two", "never": 0})"),
       {"/never: False schema does not allow 0", R"(/count: "two" is not of type "number")"}},

      // read
      {3, j(R"({"path": "att_1/notes.txt"})"), {}},
      {3, j(R"({"path": "notes.txt", "offset": 1, "limit": 1})"), {}},
      {3, j(R"({"path": "notes.txt", "offset": 40.0, "limit": 1e3})"), {}},
      {3, j(R"({"offset": 2})"), {R"("path" is a required property)"}},
      {3, j(R"({"path": "notes.txt", "offset": 0})"), {"/offset: 0 is less than the minimum of 1"}},
      {3, j(R"({"path": "notes.txt", "offset": "10", "limit": -5})"),
       {R"(/offset: "10" is not of type "integer")", "/limit: -5 is less than the minimum of 1"}},
      {3, j(R"({"path": "notes.txt", "limit": 2.5})"), {R"(/limit: 2.5 is not of type "integer")"}},
      {3, j(R"({"path": ["a", "b"]})"), {R"(/path: ["a","b"] is not of type "string")"}},
      {3, j(R"({"file_path": "notes.txt"})"),
       {R"("path" is a required property)", "Additional properties are not allowed ('file_path' was unexpected)"}},
      {3, j(R"({"path": "notes.txt", "text_only": true})"),
       {"Additional properties are not allowed ('text_only' was unexpected)"}},
      // ls
      {4, j(R"({})"), {}},
      {4, j(R"({"path": "att_1/lab/", "limit": 500})"), {}},
      {4, j(R"({"path": null})"), {R"(/path: null is not of type "string")"}},
      {4, j(R"({"limit": 0})"), {"/limit: 0 is less than the minimum of 1"}},
      {4, j(R"({"limit": true})"), {R"(/limit: true is not of type "integer")"}},
      {4, j(R"({"dir": "."})"), {"Additional properties are not allowed ('dir' was unexpected)"}},
      // find
      {5, j(R"({"pattern": "**/*.{md,txt}"})"), {}},
      {5, j(R"({"pattern": "*.md", "path": "att_1", "limit": 1})"), {}},
      {5, j(R"({"path": "att_1"})"), {R"("pattern" is a required property)"}},
      {5, j(R"({"pattern": 7, "limit": 0})"),
       {R"(/pattern: 7 is not of type "string")", "/limit: 0 is less than the minimum of 1"}},
      {5, j(R"({"pattern": "*.md", "glob": "*.md"})"), {"Additional properties are not allowed ('glob' was unexpected)"}},
      // grep
      {6, j(R"({"pattern": "mitochondria"})"), {}},
      {6, j(R"({"pattern": "a.b", "path": "att_1", "glob": "*.txt", "literal": true, "ignoreCase": false,
                "context": 0, "limit": 1})"),
       {}},
      {6, j(R"({"pattern": "a", "context": 3.0})"), {}},
      {6, j(R"({"pattern": "a", "context": -1})"), {"/context: -1 is less than the minimum of 0"}},
      {6, j(R"({"pattern": "a", "literal": "true", "ignoreCase": 1})"),
       {R"(/literal: "true" is not of type "boolean")", R"(/ignoreCase: 1 is not of type "boolean")"}},
      {6, j(R"({"pattern": "a", "limit": 0})"), {"/limit: 0 is less than the minimum of 1"}},
      {6, j(R"({"pattern": "a", "ignore_case": true})"),
       {"Additional properties are not allowed ('ignore_case' was unexpected)"}},
      {6, j(R"({"pattern": "a", "glob": ["*.md"]})"), {R"(/glob: ["*.md"] is not of type "string")"}},
      {6, j(R"({"literal": true})"), {R"("pattern" is a required property)"}},
  };
}

// Schemas that are no JSON Schema: the validator logs them and lets the arguments through.
inline std::vector<Json> unreadable_schemas() {
  // Each entry is malformed in its own way: an unknown type name, a required list given as a
  // string, a negative minItems, an empty anyOf, and a property whose schema is a number. The test
  // in validate_test.cpp sends {"x": 1} with each and expects an error from check_tool_arguments.
  // The last entry's bad part belongs to the property "a", which those arguments lack, so the
  // schema has to be examined as a whole and not just where the call touches it.
  return {
      Json::parse(R"({"type": "strin"})"),
      Json::parse(R"({"type": "object", "required": "pattern"})"),
      Json::parse(R"({"type": "array", "minItems": -1})"),
      Json::parse(R"({"anyOf": []})"),
      Json::parse(R"({"type": "object", "properties": {"a": 5}})"),
  };
}

}  // namespace corvanel::tools::cases
