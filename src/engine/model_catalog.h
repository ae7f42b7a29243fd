#pragma once
// The model catalogue: the built-in Anthropic rows, the command-line aliases, the custom
// endpoint's rows read from its settings section, the `ModelSpec` an engine is built around,
// and the JSON row of GET /api/models.
#include "base/json.h"
#include "engine/engine.h"
#include "engine/model_info.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::engine {

ModelInfo anthropic_model_info(std::string id, std::string name, double input_price, double output_price,
                               std::uint64_t max_output_tokens, ThinkingStyle style);
// claude-opus-4-1, claude-sonnet-4-5, claude-haiku-4-5, in this order.
std::vector<ModelInfo> anthropic_builtin_models();
// "opus", "sonnet", "haiku".
std::vector<ModelInfo> claude_cli_model_rows();
// At most this many of the models a custom endpoint lists are kept, in its order: a real
// server lists a few hundred at most, and every model list and message admission walks them.
inline constexpr std::size_t kKeptCustomModels = 1000;
// A model id longer than this is dropped, listed or typed by hand (`manualModels`): real ids
// are tens of bytes, and each kept id is stored, listed and sent with every turn.
inline constexpr std::size_t kMaxCustomModelIdBytes = 256;

// The rows of the `customProvider` settings section (none when it is absent or has no baseUrl):
// the first kKeptCustomModels entries of `models`, then `manualModels`.
std::vector<ModelInfo> read_custom_endpoint_models(const Json* custom_provider);

// A custom endpoint's list that was cut: the rows kept of it and how many it listed.
struct CustomModelsCut {
  std::uint64_t kept = 0;
  std::uint64_t listed = 0;
};
// The cut, when the section's list was cut: at its save (the count the endpoint listed,
// `modelsListed`, which a save writes only then) or on reading (`models` past
// kKeptCustomModels). Nothing otherwise.
std::optional<CustomModelsCut> custom_models_cut(const Json* custom_provider);

ModelSpec resolve_model_spec(const ModelInfo& row);
Json model_catalog_row(const ModelInfo& row);

std::vector<ThinkingLevel> all_thinking_levels();

}  // namespace corvanel::engine
