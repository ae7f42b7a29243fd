#pragma once
// Why a model call cannot run, as the learner's configuration stands: the kinds of refusal
// that role model selection and a turn's engine give instead of an engine or a request, each with the sentence the
// learner reads (what to set up, and where) and the JSON object the interface branches on.
//
//   Refusal r = ProviderKeyMissing{"openai", {ModelTier::cheap}};
//   refusal_text(r);     // "The openai credential is missing. Add it under Settings → Providers."
//   refusal_message(r);  // {"error": "...", "code": "provider_key_missing", "provider": "openai", "slots": ["cheap"]}
//
// The message is the body of an HTTP 503 reply; its keys come in a fixed order.
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::agents::refusal {

// The model slots of the settings.
enum class ModelTier : std::uint8_t { strong = 0, cheap = 1, vision = 2 };
// "strong", "cheap", "vision".
std::string_view model_tier_name(ModelTier tier);

// No model chosen for these slots, in the order the selection found them.
struct ModelsNotConfigured {
  std::vector<ModelTier> missing;
};
// The chosen model's provider has no usable credential; `slots` are the tiers that need it.
struct ProviderKeyMissing {
  std::string provider;
  std::vector<ModelTier> slots;
};
// A role that reads images was given a model that cannot, standing in for a vision model.
// `model` is "provider:model".
struct VisionNotSupported {
  std::string model;
};

// The chosen model is not (or no longer) among the models the provider lists, for example after
// the learner loaded another model in the custom endpoint's server.
struct ModelNotOffered {
  std::string provider;
  std::string model;
};
// The model's context window cannot hold what every request of the tutor carries (its
// instructions and tools), the learner's message and the shortest reply, or (an endpoint's
// refusal of a request) those and the chat's history; `needed` is that sum, in estimated
// tokens. `instructions` and `history`: the shares of `needed` that the instructions and
// tools and the history take, when known; the history is what a summary can fold.
struct ContextWindowTooSmall {
  std::uint64_t window = 0;
  std::uint64_t needed = 0;
  std::optional<std::uint64_t> instructions = std::nullopt;
  std::uint64_t history = 0;
};

using Refusal =
    std::variant<ModelsNotConfigured, ProviderKeyMissing, VisionNotSupported, ModelNotOffered, ContextWindowTooSmall>;

// "models_not_configured", "provider_key_missing", "vision_not_supported", "model_not_offered",
// "context_window_too_small".
std::string_view refusal_code(const Refusal& refusal);
// The learner-facing sentence; also the refusal's text wherever it is shown, logged or stored.
std::string refusal_text(const Refusal& refusal);
// {error, code} then `missing`, or `provider` and `slots`, or `provider` and `model`, or
// `contextWindow` and `tokensNeeded`, by kind.
Json refusal_message(const Refusal& refusal);
// The words of a refused step (`told`: a window too small, or the endpoint's own) once the
// summary that was to make room has failed for `why` (cut to a few hundred bytes): the promise
// of a summary gives way to what happened.
std::string with_summary_failure(std::string_view told, std::string_view why);
// The words of a refused step once a summary of the chat's history was kept to make room while
// the step itself was not answered (the summary reached part of the history, or the step sent
// again met a refusal once more): the advice of a window too small gives way to sending the
// message again, which the summary has made room for.
std::string with_summary_made(std::string_view told);

}  // namespace corvanel::agents::refusal
