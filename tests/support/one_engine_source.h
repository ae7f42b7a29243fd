#pragma once
// An engine source that opens one given engine for every model, in the foreground and in the
// background, and counts the opens; every provider counts as configured.
#include "engine/engine_source.h"

#include <atomic>
#include <utility>

namespace corvanel::testing {

class OneEngineSource final : public engine::EngineSource {
 public:
  explicit OneEngineSource(engine::EnginePtr engine) : engine_(std::move(engine)) {}
  bool provider_is_configured(std::string_view) const override { return true; }
  std::expected<engine::EnginePtr, std::string> open_background_engine(const engine::ModelRef&) const override {
    ++opens;
    return engine_;
  }
  std::expected<engine::EnginePtr, std::string> open_engine(const engine::ModelRef&) const override {
    ++opens;
    return engine_;
  }
  std::vector<engine::ModelInfo> list_models() const override { return {}; }

  mutable std::atomic<int> opens{0};

 private:
  engine::EnginePtr engine_;
};

}  // namespace corvanel::testing
