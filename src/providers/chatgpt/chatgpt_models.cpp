/*
 * Turns an entry of the live catalogue into an engine model spec, and that spec into a model list
 * row. The spec starts from the first table profile whose prefix fits the slug, or from a small
 * default, and the context window, inputs and thinking levels the entry states then replace those
 * of the base. The output limit comes from the base alone. The only shared data is a constant
 * table, so calls do not affect one another.
 */
#include "providers/chatgpt/chatgpt_models.h"

namespace corvanel::providers::chatgpt {

using namespace engine;

namespace {

struct Profile {
  const char* prefix;
  std::optional<std::uint64_t> max_output;
  std::uint64_t context;
  std::vector<ThinkingLevel> levels;
};

const std::vector<Profile>& profiles() {
  using L = ThinkingLevel;
  // Order matters because the first matching prefix wins: "gpt-6.1" has to stand before "gpt-6",
  // or a slug such as "gpt-6.1-x" would get a window of 258'400 instead of 475'000.
  static const std::vector<Profile> table = {
      {"gpt-4.1", 32'768, 1'047'576, {L::off}},
      {"gpt-4o", 16'384, 128'000, {L::off}},
      {"gpt-5", 128'000, 400'000, {L::off, L::minimal, L::low, L::medium, L::high}},
      {"gpt-6.1", std::nullopt, 475'000, {L::low, L::medium, L::high, L::xhigh, L::max}},
      {"gpt-6", std::nullopt, 258'400, {L::low, L::medium, L::high, L::xhigh, L::max}},
      {"o4-mini", 100'000, 200'000, {L::low, L::medium, L::high}},
      {"o3", 100'000, 200'000, {L::low, L::medium, L::high}},
  };
  return table;
}

}  // namespace

std::optional<ModelSpec> known_chatgpt_profile(const std::string& id, const std::string& label) {
  for (const auto& profile : profiles()) {
    if (!id.starts_with(profile.prefix)) continue;
    ModelSpec spec;
    spec.id = id;
    spec.label = label;
    spec.max_output_tokens = profile.max_output;
    spec.context_window = profile.context;
    spec.thinking_levels = profile.levels;
    spec.inputs = {InputKind::text, InputKind::image};
    return spec;
  }
  return std::nullopt;
}

ModelSpec default_chatgpt_spec(const std::string& id, const std::string& label) {
  ModelSpec spec;
  spec.id = id;
  spec.label = label;
  spec.context_window = 32'000;
  return spec;  // text only, thinking off only, no output limit, no pricing
}

ChatGptModelInfo chatgpt_model_info(const ChatGptCatalogEntry& entry) {
  auto known = known_chatgpt_profile(entry.slug, entry.display_name);
  ChatGptModelInfo info{known ? *known : default_chatgpt_spec(entry.slug, entry.display_name), known.has_value()};
  const bool inputs_stated = entry.inputs != ChatGptCatalogEntry::Inputs::unstated;
  // A model without a profile counts as known only when the entry states all three properties. An
  // empty level list counts as stated here, though further down it does not replace the default
  // levels.
  if (!known) info.capabilities_known = entry.context_window && inputs_stated && entry.reasoning_levels;
  if (entry.context_window) info.spec.context_window = entry.context_window;
  if (inputs_stated) {
    info.spec.inputs = entry.inputs == ChatGptCatalogEntry::Inputs::text_and_image
                           ? std::vector{InputKind::text, InputKind::image}
                           : std::vector{InputKind::text};
  }
  if (entry.reasoning_levels && !entry.reasoning_levels->empty()) info.spec.thinking_levels = *entry.reasoning_levels;
  return info;
}

ModelInfo chatgpt_model_row(const ChatGptCatalogEntry& entry) {
  ChatGptModelInfo info = chatgpt_model_info(entry);
  ModelInfo row;
  row.provider = "chatgpt-subscription";
  row.id = entry.slug;
  row.name = entry.display_name;
  row.context_window = info.spec.context_window;
  row.max_output_tokens = info.spec.max_output_tokens;
  row.thinking_levels = info.spec.thinking_levels;
  // Only a list of exactly `off` means no reasoning: {off, low} gives true, and so does {low}.
  row.reasoning = info.spec.thinking_levels != std::vector{ThinkingLevel::off};
  row.image = std::find(info.spec.inputs.begin(), info.spec.inputs.end(), InputKind::image) != info.spec.inputs.end();
  row.capabilities_known = info.capabilities_known;
  return row;
}

}  // namespace corvanel::providers::chatgpt
