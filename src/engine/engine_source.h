#pragma once
// Where the rest of the system gets its engines: whether a provider is usable, an engine for
// a model choice (foreground or background work), and the models the learner can pick.
// Refusals are texts for the learner.
#include "engine/engine.h"
#include "engine/model_info.h"
#include "store/session/model_settings.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::engine {

using store::session::ModelRef;

class EngineSource {
 public:
  virtual ~EngineSource() = default;
  virtual bool provider_is_configured(std::string_view provider) const = 0;
  virtual std::expected<EnginePtr, std::string> open_background_engine(const ModelRef& model) const = 0;
  virtual std::expected<EnginePtr, std::string> open_engine(const ModelRef& model) const = 0;
  virtual std::vector<ModelInfo> list_models() const = 0;
};

}  // namespace corvanel::engine
