#include "engine/model_catalog.h"

#include <algorithm>
#include <set>

namespace corvanel::engine {

std::vector<ThinkingLevel> all_thinking_levels() {
  return {ThinkingLevel::off,  ThinkingLevel::minimal, ThinkingLevel::low, ThinkingLevel::medium,
          ThinkingLevel::high, ThinkingLevel::xhigh,   ThinkingLevel::max};
}

ModelInfo anthropic_model_info(std::string id, std::string name, double input_price, double output_price,
                               std::uint64_t max_output_tokens, ThinkingStyle style) {
  ModelInfo row;
  row.provider = "anthropic-api";
  row.id = std::move(id);
  row.name = std::move(name);
  row.pricing = ModelPricing{input_price, output_price, input_price * 0.1, input_price * 1.25};
  row.context_window = 200'000;
  row.max_output_tokens = max_output_tokens;
  row.thinking_levels = all_thinking_levels();
  row.reasoning = true;
  row.image = true;
  row.capabilities_known = true;
  row.thinking_style = style;
  return row;
}

std::vector<ModelInfo> anthropic_builtin_models() {
  // These three models take thinking as a token budget; adaptive thinking with an effort is
  // refused by them.
  return {anthropic_model_info("claude-opus-4-1", "Claude Opus 4.1", 15.0, 75.0, 32'000, ThinkingStyle::budget),
          anthropic_model_info("claude-sonnet-4-5", "Claude Sonnet 4.5", 3.0, 15.0, 64'000, ThinkingStyle::budget),
          anthropic_model_info("claude-haiku-4-5", "Claude Haiku 4.5", 1.0, 5.0, 64'000, ThinkingStyle::budget)};
}

std::vector<ModelInfo> claude_cli_model_rows() {
  std::vector<ModelInfo> rows;
  for (const char* alias : {"opus", "sonnet", "haiku"}) {
    ModelInfo row;
    row.provider = "claude-cli";
    row.id = alias;
    row.name = std::string("Claude (") + alias + ")";
    row.thinking_levels = {ThinkingLevel::low, ThinkingLevel::medium, ThinkingLevel::high, ThinkingLevel::xhigh,
                           ThinkingLevel::max};
    row.reasoning = row.image = row.capabilities_known = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

const Json* member(const Json* object, std::string_view key) { return object ? find_member(*object, key) : nullptr; }

// The setting from the override object when it has the member, else from the model
// element, else nothing; a present member of the wrong form gives `fallback`.
template <class T, class Read>
T pick(const Json* override_object, const Json* element, std::string_view key, T fallback, Read read_value) {
  for (const Json* source : {override_object, element}) {
    if (const Json* value = member(source, key)) {
      if (auto read = read_value(*value)) return *read;
      return fallback;
    }
  }
  return fallback;
}

std::optional<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

std::optional<std::uint64_t> read_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::vector<ModelInfo> read_custom_endpoint_models(const Json* custom_provider) {
  std::vector<ModelInfo> rows;
  const Json* base_url = member(custom_provider, "baseUrl");
  if (base_url == nullptr || !base_url->is_string() || base_url->get_ref<const std::string&>().empty()) return rows;
  const Json* overrides = member(custom_provider, "overrides");
  if (overrides != nullptr && !overrides->is_object()) overrides = nullptr;

  std::vector<std::pair<std::string, const Json*>> candidates;
  if (const Json* models = member(custom_provider, "models"); models != nullptr && models->is_array()) {
    std::size_t taken_models = 0;
    for (const Json& element : *models) {
      if (taken_models++ == kKeptCustomModels) break;
      if (element.is_string()) {
        candidates.emplace_back(element.get<std::string>(), nullptr);
      } else if (const Json* id = member(&element, "id"); id != nullptr && id->is_string()) {
        candidates.emplace_back(id->get<std::string>(), &element);
      }
    }
  }
  if (const Json* manual = member(custom_provider, "manualModels"); manual != nullptr && manual->is_array()) {
    for (const Json& element : *manual) {
      if (element.is_string()) candidates.emplace_back(element.get<std::string>(), nullptr);
    }
  }

  std::set<std::string, std::less<>> taken;
  for (auto& [id, element] : candidates) {
    // An id past the bound (a settings file edited by hand) is dropped as a listed one is.
    if (id.empty() || id.size() > kMaxCustomModelIdBytes || !taken.insert(id).second) continue;
    const Json* override_object = member(overrides, id);
    if (override_object != nullptr && !override_object->is_object()) override_object = nullptr;
    ModelInfo row;
    row.provider = "openai-compat";
    row.id = id;
    row.name = id;
    row.reasoning = pick(override_object, element, "reasoning", false, read_bool);
    row.context_window = pick<std::uint64_t>(override_object, element, "context", 8192, read_count);
    row.max_output_tokens = pick<std::uint64_t>(override_object, element, "maxTokens", 4096, read_count);
    row.thinking_levels = row.reasoning ? all_thinking_levels() : std::vector{ThinkingLevel::off};
    row.image = true;
    row.capabilities_known = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<CustomModelsCut> custom_models_cut(const Json* custom_provider) {
  const Json* models = member(custom_provider, "models");
  const std::uint64_t stored = models != nullptr && models->is_array() ? models->size() : 0;
  CustomModelsCut cut{std::min<std::uint64_t>(stored, kKeptCustomModels), stored};
  if (const Json* listed = member(custom_provider, "modelsListed")) {
    if (auto count = read_count(*listed)) cut.listed = std::max(cut.listed, *count);
  }
  if (cut.listed <= cut.kept) return std::nullopt;
  return cut;
}

ModelSpec resolve_model_spec(const ModelInfo& row) {
  ModelSpec spec;
  spec.id = row.id;
  spec.label = row.name;
  spec.inputs = row.image ? std::vector{InputKind::text, InputKind::image} : std::vector{InputKind::text};
  spec.thinking_levels = row.thinking_levels;
  spec.context_window = row.context_window;
  spec.max_output_tokens = row.max_output_tokens;
  spec.pricing = row.pricing;
  spec.thinking_style = row.thinking_style;
  return spec;
}

Json model_catalog_row(const ModelInfo& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["provider"] = row.provider;
  out["reasoning"] = row.reasoning;
  out["input"] = row.image ? Json::array({"text", "image"}) : Json::array({"text"});
  Json levels = Json::array();
  for (ThinkingLevel level : row.thinking_levels) levels.push_back(store::thinking_level_name(level));
  out["supportedLevels"] = std::move(levels);
  if (row.pricing) {
    out["cost"] = Json{{"input", row.pricing->input},
                       {"output", row.pricing->output},
                       {"cacheRead", row.pricing->cache_read},
                       {"cacheWrite", row.pricing->cache_write}};
  } else {
    out["cost"] = nullptr;
  }
  out["contextWindow"] = row.context_window ? Json(*row.context_window) : Json(nullptr);
  out["maxTokens"] = row.max_output_tokens ? Json(*row.max_output_tokens) : Json(nullptr);
  out["capabilitiesKnown"] = row.capabilities_known;
  return out;
}

}  // namespace corvanel::engine
