#pragma once
// The input schemas of the agents' own tools, and the one form their argument errors take.
//
//   Json schema = tool_input_schema({
//       {"message", Json{{"type", "string"}, {"minLength", 1}, {"description", "..."}}, true},
//       {"details", Json{{"type", "string"}, {"description", "..."}}, false},
//   });
//
// The result is always {"type": "object", "properties": {...}, "required": [...]} in that key
// order, with no "additionalProperties": arguments may carry keys the schema does not name.
#include "base/json.h"
#include "tools/registry.h"
#include "tools/tool_schema.h"

#include <string>
#include <vector>

namespace corvanel::agents::tools {

using SchemaProperty = corvanel::tools::PropertySpec;

inline Json tool_input_schema(const std::vector<SchemaProperty>& properties) {
  return corvanel::tools::open_schema_object(properties);
}

// "Invalid tool input for tool {name}: " followed by the errors joined by "; ": the form the
// turn's tool runner uses for schema violations, so every argument error reads alike.
std::string invalid_input_text(std::string_view tool_name, const std::vector<std::string>& errors);
corvanel::tools::ToolOutput invalid_input_output(std::string_view tool_name, const std::vector<std::string>& errors);

}  // namespace corvanel::agents::tools
