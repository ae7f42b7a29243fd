/*
 * Builds tool input schemas: the open form gathers the properties and required names, and the
 * strict form adds one closing key to that result.
 */
#include "tools/tool_schema.h"

namespace corvanel::tools {

Json open_schema_object(const std::vector<PropertySpec>& properties) {
  Json members = Json::object();
  Json required = Json::array();
  for (const auto& property : properties) {
    members[property.name] = property.schema;
    // With no required spec the key still appears, as an empty array.
    if (property.required) required.push_back(property.name);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(members);
  schema["required"] = std::move(required);
  return schema;
}

Json tool_schema_object(const std::vector<PropertySpec>& properties) {
  Json schema = open_schema_object(properties);
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace corvanel::tools
