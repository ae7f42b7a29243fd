/*
 * Gives turn tests a tool whose answers they script and whose received arguments they can inspect.
 * A test builds it, chains answer() and with_timeout() on it, and the code under test then reaches
 * it through the AgentTool interface. Arguments are recorded before the behaviour runs, so calls()
 * also shows calls that later hang, throw or are abandoned. The mutex guards only that record, so
 * behaviour and time-out must be set before the first call.
 */
#pragma once
// A scriptable AgentTool for the turn tests: its name, kind, time-out and argument schema are
// given, and each call runs `behaviour` (by default: answer "ok"). The calls it received are
// recorded.
#include "base/async/cancel.h"
#include "tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvanel::agents::turn::testing {

using Behaviour = std::function<boost::asio::awaitable<corvanel::tools::ToolReply>(Json arguments,
                                                                                   base::CancelSignal cancel)>;

inline Json object_schema(Json properties = Json::object(), Json required = Json::array()) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

class FakeTool final : public corvanel::tools::AgentTool {
 public:
  FakeTool(std::string name, corvanel::tools::ToolKind kind = corvanel::tools::ToolKind::ordinary,
           Json schema = object_schema())
      : name_(std::move(name)), kind_(kind), schema_(std::move(schema)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return "a test tool"; }
  Json input_schema() const override { return schema_; }
  corvanel::tools::ToolKind kind() const override { return kind_; }
  std::chrono::milliseconds timeout() const override { return timeout_; }
  boost::asio::awaitable<corvanel::tools::ToolReply> call(Json arguments, base::CancelSignal cancel) const override {
    {
      // Held in its own block so that it is released before any co_await: a coroutine may resume
      // on another thread, which must not unlock this mutex.
      std::lock_guard lock(mutex_);
      // Stored as a copy, because the arguments themselves are moved into the behaviour below.
      calls_.push_back(arguments);
    }
    if (!behaviour_) co_return corvanel::tools::text_reply("ok");
    auto running = behaviour_(std::move(arguments), std::move(cancel));
    co_return co_await std::move(running);
  }

  FakeTool& answer(Behaviour behaviour) {
    behaviour_ = std::move(behaviour);
    return *this;
  }
  FakeTool& with_timeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
    return *this;
  }
  std::vector<Json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::string name_;
  corvanel::tools::ToolKind kind_;
  Json schema_;
  std::chrono::milliseconds timeout_ = corvanel::tools::kDefaultToolTimeout;
  Behaviour behaviour_;
  mutable std::mutex mutex_;
  mutable std::vector<Json> calls_;
};

// A behaviour that answers `reply` at once.
inline Behaviour replies(corvanel::tools::ToolReply reply) {
  // The closure keeps the reply and copies it out on each call, so one behaviour can answer many
  // calls.
  return [reply](Json, base::CancelSignal) -> boost::asio::awaitable<corvanel::tools::ToolReply> { co_return reply; };
}

}  // namespace corvanel::agents::turn::testing
