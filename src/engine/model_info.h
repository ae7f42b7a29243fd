#pragma once
// One row of the model catalogue: what the system knows of a model the learner can pick.
#include "store/thinking_level.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::engine {

// US dollars per million tokens.
struct ModelPricing {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

// How the Anthropic wire asks a model to think: older models take a token budget
// ({"type": "enabled", "budget_tokens": n}), newer ones an adaptive effort
// ({"type": "adaptive"} with output_config.effort). Other providers ignore it.
enum class ThinkingStyle { budget, adaptive };

// The first four fields lead so that short rows can be written positionally.
struct ModelInfo {
  std::string provider;
  std::string id;
  std::optional<std::uint64_t> context_window;
  std::optional<ModelPricing> pricing;
  std::optional<std::uint64_t> max_output_tokens;
  std::string name;
  std::vector<store::ThinkingLevel> thinking_levels;
  bool reasoning = false;
  bool image = false;
  bool capabilities_known = true;
  ThinkingStyle thinking_style = ThinkingStyle::budget;
};

}  // namespace corvanel::engine
