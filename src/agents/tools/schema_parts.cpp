/*
 * Assembles one property object for a tool's input schema, leaving out an empty description.
 */
#include "agents/tools/schema_parts.h"

namespace corvanel::agents::tools {

Json property_schema(std::string_view type, std::string_view description) {
  Json schema = Json::object();
  schema["type"] = type;
  if (!description.empty()) schema["description"] = description;
  return schema;
}

}  // namespace corvanel::agents::tools
