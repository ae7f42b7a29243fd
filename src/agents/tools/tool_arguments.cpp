#include "agents/tools/tool_arguments.h"

#include "agents/tools/input_schema.h"
#include "tools/validate.h"

namespace corvanel::agents::tools {

std::expected<Json, corvanel::tools::ToolOutput> prepare_tool_arguments(const corvanel::tools::AgentTool& tool, Json arguments) {
  const Json schema = tool.input_schema();
  Json repaired = corvanel::tools::coerce_tool_arguments(std::move(arguments), schema);
  auto errors = corvanel::tools::check_tool_arguments(schema, repaired);
  // Not the model's fault, so not "Invalid tool input": the call is refused all the same.
  if (!errors) return std::unexpected(corvanel::tools::tool_error_output(std::move(errors.error())));
  if (!errors->empty()) return std::unexpected(invalid_input_output(tool.name(), *errors));
  return repaired;
}

}  // namespace corvanel::agents::tools
