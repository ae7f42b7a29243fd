#include "agents/extraction/extractor.h"

#include "agents/prompts/text_data.h"
#include "agents/text/text_rules.h"
#include "agents/tools/schema_parts.h"
#include "base/unicode.h"
#include "store/graph/lines.h"

namespace corvanel::agents::extraction {
namespace {

using corvanel::agents::tools::property_schema;

using store::graph::ChainRelation;
using store::graph::ExtractedChain;
using store::graph::ExtractedProposition;

constexpr std::size_t kTopicWords = 3;
constexpr std::size_t kTopicChars = 24;

Json string_list(const char* description, bool at_least_one) {
  Json schema = Json::object();
  schema["type"] = "array";
  schema["items"] = Json{{"type", "string"}};
  if (at_least_one) schema["minItems"] = 1;
  schema["description"] = description;
  return schema;
}

Json object_schema(Json properties, Json required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

Json array_of(Json items) {
  Json schema = Json::object();
  schema["type"] = "array";
  schema["items"] = std::move(items);
  return schema;
}

// A member's text, trimmed; the empty text when it is absent or not a string.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return std::string(base::trim(found->get_ref<const std::string&>()));
}

const Json* array_member(const Json& object, const char* key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

std::vector<std::string> string_elements(const Json* array) {
  std::vector<std::string> texts;
  if (array == nullptr || !array->is_array()) return texts;
  for (const Json& element : *array) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::optional<ChainRelation> read_relation(const Json* value) {
  if (value == nullptr || value->is_null()) return ChainRelation::entails;
  if (!value->is_string()) return std::nullopt;
  const std::string key = text::comparison_key(value->get_ref<const std::string&>());
  if (key == "entails") return ChainRelation::entails;
  if (key == "supports") return ChainRelation::supports;
  if (key == "contradicts") return ChainRelation::contradicts;
  if (key == "respondsto") return ChainRelation::responds_to;
  return std::nullopt;
}

std::optional<std::string> normalized_label(const Json* value, std::optional<std::string> (*normalize)(std::string_view)) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return normalize(value->get_ref<const std::string&>());
}

// Step 3 of the checks: the accepted propositions, their local ids added to `local_ids`.
std::vector<ExtractedProposition> check_propositions(const Json* propositions, const PassageIds& passages,
                                                     std::set<std::string>& local_ids,
                                                     std::vector<std::string>& problems) {
  std::vector<ExtractedProposition> accepted;
  if (propositions == nullptr) return accepted;
  std::set<std::string> seen_ids;
  std::size_t n = 0;
  for (const Json& element : *propositions) {
    ++n;
    ExtractedProposition proposition;
    proposition.id = text_member(element, "id");
    proposition.name = text_member(element, "name");
    proposition.statement = text_member(element, "statement");
    if (proposition.id.empty() || proposition.name.empty() || proposition.statement.empty()) {
      problems.push_back("proposition " + std::to_string(n) + " needs id, name and statement");
      continue;
    }
    if (!seen_ids.insert(proposition.id).second) {
      problems.push_back("proposition " + std::to_string(n) + " reuses the id `" + proposition.id +
                         "` of an earlier proposition — give every proposition its own id");
      continue;
    }
    proposition.aliases = string_elements(find_member(element, "aliases"));
    if (passages) {
      std::string message_id = text_member(element, "messageId");
      if (message_id.empty() || !passages->contains(message_id)) {
        problems.push_back("proposition `" + proposition.id +
                           "` must anchor to a passage of THIS stretch — copy the exact id from one of its TEACHER "
                           "[message-id] labels");
        continue;
      }
      proposition.message_id = std::move(message_id);
    }
    local_ids.insert(proposition.id);
    accepted.push_back(std::move(proposition));
  }
  return accepted;
}

// Step 4 of the checks.
std::vector<ExtractedChain> check_chains(const Json* chains, const std::set<std::string>& local_ids,
                                         const std::set<std::string>& digest_ids, std::vector<std::string>& problems) {
  std::vector<ExtractedChain> accepted;
  if (chains == nullptr) return accepted;
  std::size_t n = 0;
  for (const Json& element : *chains) {
    ++n;
    const std::string label = "chain " + std::to_string(n);
    ExtractedChain chain;
    for (const std::string& premise : string_elements(find_member(element, "premises"))) {
      std::string_view trimmed = base::trim(premise);
      if (!trimmed.empty()) chain.premises.emplace_back(trimmed);
    }
    chain.conclusion = text_member(element, "conclusion");
    if (chain.premises.empty()) {
      problems.push_back(label + " has no premises — a bare idea rides the proposition list alone");
      continue;
    }
    if (chain.conclusion.empty()) {
      problems.push_back(label + " has no conclusion");
      continue;
    }

    const std::size_t problems_before = problems.size();
    auto check_endpoint = [&](const std::string& endpoint) {
      if (local_ids.contains(endpoint) || digest_ids.contains(endpoint)) return;
      problems.push_back(label + " references `" + endpoint +
                         "`, which is neither a proposition of this submission nor an existing graph id from the "
                         "digest");
    };
    for (const std::string& premise : chain.premises) check_endpoint(premise);
    check_endpoint(chain.conclusion);
    for (const std::string& premise : chain.premises) {
      if (premise != chain.conclusion) continue;
      problems.push_back(label + " lists its conclusion `" + chain.conclusion + "` among its own premises");
      break;
    }
    const Json* relation_value = find_member(element, "relation");
    if (auto relation = read_relation(relation_value)) {
      chain.relation = *relation;
    } else {
      const std::string shown =
          relation_value->is_string() ? relation_value->get<std::string>() : relation_value->dump();
      problems.push_back(label + " has relation " + shown +
                         " — use entails, supports, contradicts or respondsTo (or omit it for entails)");
    }
    if (problems.size() != problems_before) continue;

    chain.topic = normalized_label(find_member(element, "topic"), normalize_topic);
    chain.attribution = normalized_label(find_member(element, "attribution"), normalize_attribution);
    accepted.push_back(std::move(chain));
  }
  return accepted;
}

}  // namespace

std::string extraction_system_prompt(const PassageIds& passages) {
  std::string prompt(prompts::text::extraction_extractor);
  prompt += "\n\n---\n\n";
  prompt += passages ? prompts::text::extraction_chat_framing : prompts::text::extraction_notes_framing;
  return prompt;
}

engine::ToolDefinition extractor_tool(const PassageIds& passages) {
  Json proposition_properties = Json::object();
  proposition_properties["id"] = property_schema("string", "Local id: p1, p2, \xE2\x80\xA6");
  proposition_properties["name"] = property_schema("string", "Short established label.");
  proposition_properties["statement"] = property_schema("string", "One true, self-contained, world-facing idea.");
  proposition_properties["aliases"] = string_list("Verbatim source phrasings (may be empty).", false);
  Json proposition_required = Json::array({"id", "name", "statement"});
  if (passages) {
    proposition_properties["messageId"] =
        property_schema("string",
                  "The passage anchor: the exact id copied from the TEACHER [message-id] label this idea came from.");
    proposition_required.push_back("messageId");
  }
  Json propositions = array_of(object_schema(std::move(proposition_properties), std::move(proposition_required)));

  Json relation = Json::object();
  relation["type"] = "string";
  relation["enum"] = Json::array({"entails", "supports", "contradicts", "respondsTo"});
  relation["description"] =
      "entails (default): the premises together make the conclusion follow; supports: offered as a reason or "
      "evidence for it; contradicts: set against it; respondsTo: a position framed as a reply to it.";

  Json chain_properties = Json::object();
  chain_properties["premises"] = string_list("Ids used JOINTLY to reach the conclusion.", true);
  chain_properties["conclusion"] = Json{{"type", "string"}};
  chain_properties["relation"] = std::move(relation);
  chain_properties["attribution"] =
      property_schema("string",
                "Who argues this link when the source names them \xE2\x80\x94 a person, school or text (e.g. "
                "\"Hobbes\"). Omit when unnamed.");
  chain_properties["topic"] =
      property_schema("string",
                "1\xE2\x80\x93" "3 words naming what the argument is about, sentence case (e.g. \"Reaction "
                "equilibrium\", \"Recursion\", \"Causes of the Reformation\", \"Price elasticity\", \"Bread "
                "fermentation\").");
  Json chains = array_of(object_schema(std::move(chain_properties), Json::array({"premises", "conclusion"})));

  Json root_properties = Json::object();
  root_properties["propositions"] = std::move(propositions);
  root_properties["chains"] = std::move(chains);
  return engine::ToolDefinition{
      "submit", "Deliver ALL findings in this one call. Include every field even when empty.",
      object_schema(std::move(root_properties), Json::array({"propositions", "chains"}))};
}

std::expected<ExtractionSubmission, std::vector<std::string>> parse_extraction_submission(
    const Json& arguments, const PassageIds& passages, const std::set<std::string>& digest_ids) {
  std::vector<std::string> problems;
  const Json* propositions = array_member(arguments, "propositions");
  const Json* chains = array_member(arguments, "chains");
  if (propositions == nullptr) problems.emplace_back("the `propositions` field is required (empty array when none)");
  if (chains == nullptr) problems.emplace_back("the `chains` field is required (empty array when none)");

  std::set<std::string> local_ids;
  ExtractionSubmission submission;
  submission.propositions = check_propositions(propositions, passages, local_ids, problems);
  submission.chains = check_chains(chains, local_ids, digest_ids, problems);
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return submission;
}

std::optional<std::string> normalize_topic(std::string_view text) {
  const std::string cleaned = text::quote_free_words(text);
  std::string topic;
  std::size_t words = 0;
  std::size_t chars = 0;
  for (std::string_view word : text::name_words(cleaned)) {
    const std::size_t word_chars = base::count_scalars(word);
    if (words == 0 && word_chars > kTopicChars) {
      topic = base::truncate_scalars(word, kTopicChars);
      words = 1;
      break;
    }
    const std::size_t joined_chars = words == 0 ? word_chars : chars + 1 + word_chars;
    if (joined_chars > kTopicChars) break;
    if (words > 0) topic += ' ';
    topic += word;
    chars = joined_chars;
    if (++words == kTopicWords) break;
  }
  if (topic.empty()) return std::nullopt;
  std::size_t first_end = 0;
  base::next_scalar(topic, first_end);
  return base::to_upper(std::string_view(topic).substr(0, first_end)) + topic.substr(first_end);
}

std::optional<std::string> normalize_attribution(std::string_view text) {
  std::string collapsed;
  for (std::string_view piece : base::split_white_space(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += piece;
  }
  return store::graph::clip_label_text(text::trim_wrapping_marks(collapsed));
}

}  // namespace corvanel::agents::extraction
