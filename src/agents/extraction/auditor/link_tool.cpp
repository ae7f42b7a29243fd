#include "agents/extraction/auditor/link_tool.h"

#include "agents/tools/schema_parts.h"
#include "base/unicode.h"
#include "store/subject.h"

namespace corvanel::agents::extraction {
namespace {

using corvanel::agents::tools::property_schema;

std::string trimmed_text_member(const Json& element, const char* key) {
  if (!element.is_object()) return {};
  auto found = element.find(key);
  if (found == element.end() || !found->is_string()) return {};
  return std::string(base::trim(found->get_ref<const std::string&>()));
}

}  // namespace

engine::ToolDefinition submit_tool_definition() {
  Json item = Json::object();
  item["type"] = "object";
  Json item_properties = Json::object();
  item_properties["id"] = property_schema("string", "A findings proposition id (p1, p2, \xE2\x80\xA6).");
  item_properties["linkTo"] = property_schema("string", "The EXISTING graph node id it is the same claim as.");
  item_properties["crossDiscipline"] =
      property_schema("boolean",
                "true ONLY when linkTo is a node of a different subject and both state the same discipline-neutral "
                "claim.");
  item["properties"] = std::move(item_properties);
  item["required"] = Json::array({"id", "linkTo"});

  Json links = Json::object();
  links["type"] = "array";
  links["items"] = std::move(item);

  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["properties"]["links"] = std::move(links);
  schema["required"] = Json::array({"links"});

  return engine::ToolDefinition{
      std::string(kSubmitToolName),
      "Deliver your identity verdicts in ONE call. `links` lists every proposition that IS an existing node (id "
      "\xE2\x86\x92 linkTo); everything absent creates. Required even when empty.",
      std::move(schema)};
}

std::expected<AuditLinks, std::vector<std::string>> parse_audit_links(const Json& arguments,
                                                                      const std::set<std::string>& submitted_ids) {
  const Json* elements = nullptr;
  if (arguments.is_object()) {
    auto found = arguments.find("links");
    if (found != arguments.end() && found->is_array()) elements = &*found;
  }
  if (elements == nullptr) {
    return std::unexpected(std::vector<std::string>{"the `links` field is required (empty array when everything creates)"});
  }

  AuditLinks result;
  std::vector<std::string> errors;
  std::size_t n = 0;
  for (const Json& element : *elements) {
    ++n;
    const std::string prefix = "link " + std::to_string(n) + ": ";
    std::string id = trimmed_text_member(element, "id");
    std::string link_to = trimmed_text_member(element, "linkTo");
    if (!submitted_ids.contains(id)) {
      errors.push_back(prefix + "`" + id + "` is not one of the submitted proposition ids");
      continue;
    }
    if (link_to.empty()) {
      errors.push_back(prefix + "linkTo must name an existing node id");
      continue;
    }
    auto flag = element.find("crossDiscipline");
    if (flag != element.end() && flag->is_boolean() && flag->get<bool>()) result.cross_discipline.insert(id);
    result.links.insert_or_assign(std::move(id), std::move(link_to));
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return result;
}

std::string audit_input_text(const std::vector<store::graph::ExtractedProposition>& findings, std::uint64_t node_count,
                             std::optional<std::string_view> discipline) {
  std::string text = "The graph currently holds " + std::to_string(node_count) + (node_count == 1 ? " node" : " nodes") +
                     ".\n\nSubmitted propositions (subject: ";
  std::optional<std::string_view> label;
  if (discipline) label = store::discipline_label(*discipline);
  text += label.value_or("none");
  text += "):\n";
  for (const auto& proposition : findings) {
    text += "\n" + proposition.id + " \xE2\x80\x94 " + proposition.name + ": " + proposition.statement;
    if (proposition.aliases.empty()) continue;
    text += " (aliases: ";
    for (std::size_t i = 0; i < proposition.aliases.size(); ++i) {
      if (i > 0) text += "; ";
      text += proposition.aliases[i];
    }
    text += ")";
  }
  return text;
}

}  // namespace corvanel::agents::extraction
