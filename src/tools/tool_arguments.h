#pragma once
// The check every tool call passes before its tool runs: repair the arguments a model sent in
// an almost-right shape against the tool's input schema, then validate them against it.
//
//   Json arguments = coerce_tool_arguments(std::move(call.arguments), schema);
//   if (auto errors = validate_tool_arguments(schema, arguments))
//     return tool_error_output("Invalid tool input for tool " + name + ": " + join(*errors, "; "));
//
// The validator knows the keywords the tool schemas use: type, properties, required,
// additionalProperties, items, enum, anyOf, minLength, maxLength, minItems, maxItems, minimum
// and maximum; other keywords (description, ...) are ignored. Keywords are checked in name
// order, properties in name order, and every error is collected.
#include "base/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools {

// Whether `schema` declares `type` as `name`, or as an array holding `name`.
bool schema_type_is(const Json& schema, std::string_view name);

// Whole arguments sent as JSON text are parsed (object schemas); a string property declared
// "array" or "object" is parsed when it holds that kind; a string property declared "string"
// loses one level of JSON quoting. Never fails: what cannot be repaired stays as it was.
Json coerce_tool_arguments(Json arguments, const Json& schema);

// Nothing when the arguments satisfy the schema, else every error text in order:
// "/<location>: <message>", or the message alone for the arguments object itself. A schema
// that cannot be compiled is logged ("tool schema failed to compile: ...") and checks nothing.
std::optional<std::vector<std::string>> validate_tool_arguments(const Json& schema, const Json& arguments);

}  // namespace corvanel::tools
