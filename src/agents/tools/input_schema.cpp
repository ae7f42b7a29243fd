#include "agents/tools/input_schema.h"

namespace corvanel::agents::tools {

Json tool_input_schema(const std::vector<SchemaProperty>& properties) {
  Json members = Json::object();
  Json required = Json::array();
  for (const auto& property : properties) {
    members[property.name] = property.schema;
    if (property.required) required.push_back(property.name);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(members);
  schema["required"] = std::move(required);
  return schema;
}

std::string invalid_input_text(std::string_view tool_name, const std::vector<std::string>& errors) {
  std::string text = "Invalid tool input for tool ";
  text += tool_name;
  text += ": ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors[i];
  }
  return text;
}

corvanel::tools::ToolOutput invalid_input_output(std::string_view tool_name, const std::vector<std::string>& errors) {
  return corvanel::tools::tool_error_output(invalid_input_text(tool_name, errors));
}

}  // namespace corvanel::agents::tools
