#include "agents/tools/tool_arguments.h"

#include "agents/tools/input_schema.h"
#include "tools/validate.h"

namespace corvanel::agents::tools {

std::expected<Json, corvanel::tools::ToolOutput> prepare_tool_arguments(const corvanel::tools::AgentTool& tool, Json arguments) {
  const Json schema = tool.input_schema();
  Json repaired = corvanel::tools::coerce_tool_arguments(std::move(arguments), schema);
  auto errors = corvanel::tools::validate_tool_arguments(schema, repaired);
  if (!errors.empty()) return std::unexpected(invalid_input_output(tool.name(), errors));
  return repaired;
}

}  // namespace corvanel::agents::tools
