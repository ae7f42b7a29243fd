#include "providers/tool_wire.h"

#include "base/json_write.h"

namespace corvanel::providers {

Json encode_tools_anthropic(const std::vector<engine::ToolDefinition>& tools) {
  return base::json_value_from([&](auto& w) { write_tools_anthropic(w, tools); });
}

Json encode_tools_chat_completions(const std::vector<engine::ToolDefinition>& tools) {
  return base::json_value_from([&](auto& w) { write_tools_chat_completions(w, tools); });
}

Json encode_tools_responses(const std::vector<engine::ToolDefinition>& tools) {
  return base::json_value_from([&](auto& w) { write_tools_responses(w, tools); });
}

Json responses_tool_namespace(const std::vector<engine::ToolDefinition>& tools) {
  return base::json_value_from([&](auto& w) { write_responses_tool_namespace(w, tools); });
}

std::string strip_tool_namespace(std::string_view name, const Json* namespace_member) {
  if (namespace_member != nullptr && namespace_member->is_string() &&
      namespace_member->get_ref<const std::string&>() != kToolNamespace) {
    return std::string(name);
  }
  if (!name.starts_with(kToolNamespace)) return std::string(name);
  std::string_view rest = name.substr(kToolNamespace.size());
  if (rest.size() > 1 && rest.starts_with(".")) return std::string(rest.substr(1));
  if (rest.size() > 2 && rest.starts_with("__")) return std::string(rest.substr(2));
  return std::string(name);
}

}  // namespace corvanel::providers
