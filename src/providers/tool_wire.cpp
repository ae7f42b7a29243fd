#include "providers/tool_wire.h"

namespace corvanel::providers {

Json encode_tools_anthropic(const std::vector<engine::ToolDefinition>& tools) {
  Json out = Json::array();
  for (const auto& tool : tools) {
    Json one = Json::object();
    one["name"] = tool.name;
    one["description"] = tool.description;
    one["input_schema"] = tool.input_schema;
    out.push_back(std::move(one));
  }
  return out;
}

Json encode_tools_chat_completions(const std::vector<engine::ToolDefinition>& tools) {
  Json out = Json::array();
  for (const auto& tool : tools) {
    Json function = Json::object();
    function["name"] = tool.name;
    function["description"] = tool.description;
    function["parameters"] = tool.input_schema;
    Json one = Json::object();
    one["type"] = "function";
    one["function"] = std::move(function);
    out.push_back(std::move(one));
  }
  return out;
}

Json encode_tools_responses(const std::vector<engine::ToolDefinition>& tools) {
  Json out = Json::array();
  for (const auto& tool : tools) {
    Json one = Json::object();
    one["type"] = "function";
    one["name"] = tool.name;
    one["description"] = tool.description;
    one["parameters"] = tool.input_schema;
    out.push_back(std::move(one));
  }
  return out;
}

Json responses_tool_namespace(const std::vector<engine::ToolDefinition>& tools) {
  Json group = Json::object();
  group["type"] = "namespace";
  group["name"] = kToolNamespace;
  group["description"] = "Tools in the Corvanel namespace.";
  group["tools"] = encode_tools_responses(tools);
  return Json::array({std::move(group)});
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
