/*
 * Drains one engine step's channel into a record, so a test can look at the joined text, the full
 * event list and how the step ended.
 */
#pragma once
// The events of one engine step, gathered until its channel closes.
#include "base/async/channel.h"
#include "engine/engine.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace corvanel::bridge::step_test {

struct StepEvents {
  std::string text;  // the text deltas joined
  std::vector<engine::EngineEvent> all;
  // Looks at the last event only: a Done followed by anything else gives null.
  const engine::Done* done() const { return all.empty() ? nullptr : std::get_if<engine::Done>(&all.back().value); }
  const engine::Failed* failed() const {
    return all.empty() ? nullptr : std::get_if<engine::Failed>(&all.back().value);
  }
  std::string why() const { return failed() ? failed()->error.message : std::string("no terminal event"); }
};

inline boost::asio::awaitable<StepEvents> collect(engine::EngineEvents events) {
  StepEvents got;
  while (auto event = co_await events.receive()) {
    if (auto* delta = std::get_if<engine::TextDelta>(&event->value)) got.text += delta->text;
    // The move comes last because the delta pointer above reads from the same event.
    got.all.push_back(std::move(*event));
  }
  co_return got;
}

}  // namespace corvanel::bridge::step_test
