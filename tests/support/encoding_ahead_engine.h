#pragma once
// The scripted engine with a body of its own made ahead, "made ahead" whatever the request: a
// request that reaches the scripted engine with it was made before the call.
#include "support/scripted_engine.h"

#include <memory>
#include <optional>
#include <utility>

namespace corvanel::testing {

class EncodingAheadEngine final : public engine::Engine {
 public:
  explicit EncodingAheadEngine(std::shared_ptr<ScriptedEngine> inner) : inner_(std::move(inner)) {}
  engine::EngineDescriptor describe() const override { return inner_->describe(); }
  engine::EngineCapabilities capabilities() const override { return inner_->capabilities(); }
  std::optional<engine::ModelPricing> pricing() const override { return inner_->pricing(); }
  engine::EngineEvents run(engine::EngineRequest request) const override { return inner_->run(std::move(request)); }
  std::optional<engine::EncodedBody> encode_ahead(const engine::EngineRequest&) const override {
    return engine::EncodedBody{this, "made ahead"};
  }

 private:
  std::shared_ptr<ScriptedEngine> inner_;
};

}  // namespace corvanel::testing
