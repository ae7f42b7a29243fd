#pragma once
// Why a model call cannot run with the learner's configuration: no model in a slot, a
// provider without its credential, or a stand-in model that cannot look at images. Role
// model selection (agents/roles) makes these; callers show them to the learner.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::agents::refusal {

// The three model slots of the settings.
enum class ModelTier : std::uint8_t { strong = 0, cheap = 1, vision = 2 };

// "strong", "cheap", "vision".
inline std::string_view model_tier_name(ModelTier tier) {
  switch (tier) {
    case ModelTier::strong: return "strong";
    case ModelTier::cheap: return "cheap";
    case ModelTier::vision: return "vision";
  }
  return "strong";
}

// Code `models_not_configured`: the slots found without a model, in the order found.
struct ModelsNotConfigured {
  std::vector<ModelTier> missing;
  bool operator==(const ModelsNotConfigured&) const = default;
};
// Code `provider_key_missing`: the provider's identifier and the slots that need it.
struct ProviderKeyMissing {
  std::string provider;
  std::vector<ModelTier> slots;
  bool operator==(const ProviderKeyMissing&) const = default;
};
// Code `vision_not_supported`: the stand-in model as "<provider>:<model>".
struct VisionNotSupported {
  std::string model;
  bool operator==(const VisionNotSupported&) const = default;
};

using Refusal = std::variant<ModelsNotConfigured, ProviderKeyMissing, VisionNotSupported>;

}  // namespace corvanel::agents::refusal
