/*
 * Builds tool replies, looks tools up by name and turns a finished reply into the content parts
 * the loops record. A reply starts in one of the three shorthand functions, may be altered by
 * with_details or with_images, and ends in tool_result_output, which consumes it. Replies are
 * passed by value and moved along, so a caller goes on with the returned one. Lookup, definitions
 * and names all follow the order of the registry's vector.
 */
#include "tools/registry.h"

#include "base/json_write.h"

namespace corvanel::tools {
namespace {

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return base::encode_json_compact(value);
}

std::string body_text(ToolReplyBody body) {
  return std::visit(
      [](auto&& b) -> std::string {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, JsonBody>) {
          // Unlike json_text, this keeps a string's quotes: a JSON body holding the string ok
          // becomes four characters here and two there.
          return base::encode_json_compact(b.value);
        } else {
          // Serves both remaining alternatives, as each has a text member; images in the old body
          // are dropped with it.
          return std::move(b.text);
        }
      },
      std::move(body));
}

}  // namespace

ToolReply text_reply(std::string text, Json details) {
  return {std::move(details), TextBody{std::move(text)}, false};
}

ToolReply error_reply(std::string text, Json details) {
  return {std::move(details), TextBody{std::move(text)}, true};
}

ToolReply json_reply(Json value, Json details) {
  return {std::move(details), JsonBody{std::move(value)}, false};
}

boost::asio::awaitable<ToolReply> ImmediateTool::call(Json arguments, base::CancelSignal) const {
  // The arguments are a by-value parameter and so live in the coroutine frame, which keeps the
  // reference given to answer valid. The cancel signal is not passed on.
  co_return answer(arguments);
}

void register_tool(ToolRegistry& registry, ToolHandle tool) { registry.tools.push_back(std::move(tool)); }

std::optional<ToolHandle> find_tool(const ToolRegistry& registry, std::string_view name) {
  for (const auto& tool : registry.tools) {
    // The returned handle shares ownership, so the tool outlives the registry if a call is still
    // using it.
    if (tool->name() == name) return tool;
  }
  return std::nullopt;
}

std::vector<ToolDefinition> tool_definitions(const ToolRegistry& registry) {
  std::vector<ToolDefinition> definitions;
  definitions.reserve(registry.tools.size());
  for (const auto& tool : registry.tools) {
    ToolDefinition definition;
    definition.name = tool->name();
    definition.description = tool->description();
    definition.input_schema = tool->input_schema();
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

std::vector<std::string> tool_names(const ToolRegistry& registry) {
  std::vector<std::string> names;
  names.reserve(registry.tools.size());
  for (const auto& tool : registry.tools) names.push_back(tool->name());
  return names;
}

ToolOutput tool_result_output(ToolReply reply) {
  ToolOutput output{{}, std::move(reply.details), reply.is_error};
  if (auto* text = std::get_if<TextBody>(&reply.body)) {
    output.content.emplace_back(TextContent{std::move(text->text)});
  } else if (auto* json = std::get_if<JsonBody>(&reply.body)) {
    output.content.emplace_back(TextContent{json_text(json->value)});
  } else {
    auto& with = std::get<TextWithImagesBody>(reply.body);
    // The text part is added even when the text is empty, so images never come first.
    output.content.emplace_back(TextContent{std::move(with.text)});
    for (auto& image : with.images) output.content.emplace_back(std::move(image));
  }
  return output;
}

ToolOutput tool_error_output(std::string message) {
  ToolOutput output{{}, nullptr, true};
  output.content.emplace_back(TextContent{std::move(message)});
  return output;
}

ToolReply with_details(ToolReply reply, Json details) {
  reply.details = std::move(details);
  return reply;
}

ToolReply with_images(ToolReply reply, std::vector<ImagePart> images) {
  // The old body is moved out and turned to text before the new one is assigned. Details and the
  // error flag stay as they were, so an error reply with images is still an error.
  reply.body = TextWithImagesBody{body_text(std::move(reply.body)), std::move(images)};
  return reply;
}

}  // namespace corvanel::tools
