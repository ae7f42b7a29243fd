#pragma once
// A scripted `Engine` for turn tests: each run plays the next queued script of events (Started
// is sent first unless the script starts with it) and records the request it was given. A
// script may hold its stream open until the request is cancelled, then end it with Failed of
// kind cancelled, as a real engine does. A run with no script left fails. A request that leaves
// a tool call of its conversation without a result in the next message fails the test.
//
//   auto engine = std::make_shared<ScriptedEngine>(rt.executor());
//   engine->push({{TextDelta{"hi"}}, {Done{reply, StopReason::stop}}});
#include "engine/engine.h"

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <mutex>
#include <vector>

namespace corvanel::testing {

struct EngineScript {
  std::vector<engine::EngineEvent> events;
  bool wait_for_cancel = false;  // after the events: wait for the request's cancel, then fail
};

// The Done event of a reply that is the one text part, stopped normally, with the given usage.
engine::EngineEvent done_with_text(std::string text, engine::EngineUsage usage = {});

class ScriptedEngine final : public engine::Engine {
 public:
  explicit ScriptedEngine(boost::asio::any_io_executor executor,
                          engine::EngineDescriptor descriptor = {"scripted", "scripted-model", "Scripted model"},
                          engine::EngineCapabilities capabilities = {std::nullopt, std::nullopt, {engine::InputKind::text}, {}},
                          std::optional<engine::ModelPricing> pricing = std::nullopt);

  void push(EngineScript script);
  void push(std::vector<engine::EngineEvent> events) { push(EngineScript{std::move(events)}); }
  // The requests of every run so far (without their cancel signals' state).
  std::vector<engine::EngineRequest> requests() const;

  engine::EngineDescriptor describe() const override { return descriptor_; }
  engine::EngineCapabilities capabilities() const override { return capabilities_; }
  std::optional<engine::ModelPricing> pricing() const override { return pricing_; }
  engine::EngineEvents run(engine::EngineRequest request) const override;

 private:
  boost::asio::any_io_executor executor_;
  engine::EngineDescriptor descriptor_;
  engine::EngineCapabilities capabilities_;
  std::optional<engine::ModelPricing> pricing_;
  mutable std::mutex mutex_;
  mutable std::deque<EngineScript> scripts_;
  mutable std::vector<engine::EngineRequest> requests_;
};

}  // namespace corvanel::testing
