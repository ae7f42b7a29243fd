#pragma once
// The strict input schema of the web, scholarly and attachment-file tools: the listed
// properties, the required ones, and no other key.
//
//   Json schema = tool_schema_object({
//       {"pattern", Json{{"type", "string"}, {"description", "Glob pattern"}}, true},
//       {"limit", Json{{"type", "integer"}, {"minimum", 1}, {"description", "(default 1000)"}}, false},
//   });
//
// gives {"type": "object", "properties": {...}, "required": ["pattern"], "additionalProperties": false}
// in that key order. A later spec of an earlier name replaces its schema in place; `required`
// then lists the name once per required spec.
#include "base/json.h"

#include <string>
#include <vector>

namespace corvanel::tools {

struct PropertySpec {
  std::string name;
  Json schema;
  bool required = false;
};

Json tool_schema_object(const std::vector<PropertySpec>& properties);
// The same three keys without "additionalProperties": arguments may carry keys the schema does
// not name (the input schemas of the agents' own tools).
Json open_schema_object(const std::vector<PropertySpec>& properties);

}  // namespace corvanel::tools
