#pragma once
// One row of the model catalogue, as far as costs and context figures need it.
#include <cstdint>
#include <optional>
#include <string>

namespace corvanel::engine {

// US dollars per million tokens.
struct ModelPricing {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

struct ModelInfo {
  std::string provider;
  std::string id;
  std::optional<std::uint64_t> context_window;
  std::optional<ModelPricing> pricing;
};

}  // namespace corvanel::engine
