/*
 * Builds the text for rejected tool arguments, keeping the errors in the order given, and wraps it
 * as a failed tool output.
 */
#include "agents/tools/input_schema.h"

namespace corvanel::agents::tools {

std::string invalid_input_text(std::string_view tool_name, const std::vector<std::string>& errors) {
  std::string text = "Invalid tool input for tool ";
  text += tool_name;
  text += ": ";
  // With no errors the text ends after the colon and blank.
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
