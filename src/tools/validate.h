#pragma once
// The one check of a tool call's arguments against the tool's input schema, and the repair of
// the near misses models send before it. Every caller of a tool does, for one call:
//
//   Json schema = tool.input_schema();
//   Json repaired = coerce_tool_arguments(std::move(arguments), schema);
//   auto checked = check_tool_arguments(schema, repaired);
//   if (!checked)         -> an error result checked.error() ("tool schema failed to compile: ...")
//   if (!checked->empty()) -> an error result "Invalid tool input for tool {name}: " + errors joined by "; "
//   else                  -> tool.call(std::move(repaired), cancel)
//
// (agents/tools/tool_arguments.h does exactly that.) Argument errors are answered to the model,
// never raised. A call never runs unchecked: a schema the validator cannot read refuses it.
//
// The validator knows the keywords the tool schemas use: type (one name or a list), properties,
// required, additionalProperties (false or a schema), enum, items (one schema), minItems,
// maxItems, minLength, maxLength (in characters), minimum, maximum and anyOf; booleans as schemas.
// Annotations (description, title, default, examples, $schema) are ignored; a schema using another
// assertion (pattern, const, oneOf, $ref, ...) counts as unreadable rather than checked in part. Keywords are checked in the schema's key order and every problem is reported, each
// as "{location}: {message}" (the location a JSON Pointer into the arguments, such as
// /options/1/label) or the message alone for the arguments object itself. Values in messages
// are compact JSON:
//   "name" is a required property
//   5 is not of type "string"            "x" is not of types "integer", "null"
//   Additional properties are not allowed ('a', 'b' were unexpected)
//   "x" is not one of ["a","b"]
//   [] has less than 1 item              [1,2,3] has more than 2 items
//   "" is shorter than 1 character       "abc" is longer than 2 characters
//   0 is less than the minimum of 1      9 is greater than the maximum of 8
//   5 is not valid under any of the schemas listed in the 'anyOf' keyword
//   False schema does not allow 5
#include "base/json.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools {

// True when the schema's `type` is `name`, or a list holding `name`; false for anything else.
bool schema_type_is(const Json& schema, std::string_view name);

// Arguments sent as the text of a JSON object become that object (for an object schema); at the
// top level, a listed array or object property sent as the text of its JSON becomes that value,
// and a listed string property wrapped in a second pair of double quotes loses one level of
// quoting. Anything else is left as it came; repair never fails.
Json coerce_tool_arguments(Json arguments, const Json& schema);

// Every problem of `arguments` against `schema`, in the order found; empty when they pass. A
// schema the validator cannot read is logged (target corvanel_tools::validate) and answered as
// the error "tool schema failed to compile: {cause}": no argument passes an unread schema.
std::expected<std::vector<std::string>, std::string> check_tool_arguments(const Json& schema, const Json& arguments);

// The same check as one list: the problems found, or the one text "tool schema failed to
// compile: {cause}" for a schema the validator cannot read (so it is never empty then).
std::vector<std::string> validate_tool_arguments(const Json& schema, const Json& arguments);

}  // namespace corvanel::tools
