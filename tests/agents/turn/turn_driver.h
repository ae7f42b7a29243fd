#pragma once
// Runs whole turns of the step loop for tests: a scripted engine, a registry of fake tools, a
// working session, a recording save callback and the turn's event channel, all on one
// runtime with a manual clock for the tool time-outs.
//
//   TurnDriver t;
//   t.engine->push({done({text("Hi")}, StopReason::stop)});
//   TurnRun run = t.drive();
#include "agents/plan/turn_tool_context.h"
#include "agents/turn/step_loop.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "support/scripted_engine.h"
#include "fake_tool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvanel::agents::turn::testing {

inline engine::EngineEvent done(std::vector<engine::EnginePart> parts, engine::StopReason stop,
                                engine::EngineUsage usage = {100, 20, 5, 1}) {
  return engine::EngineEvent{engine::Done{engine::EngineReply{std::nullopt, usage, std::move(parts), stop}, stop}};
}
inline engine::EngineEvent failed(std::vector<engine::EnginePart> parts, engine::EngineErrorKind kind,
                                  std::string message) {
  return engine::EngineEvent{
      engine::Failed{engine::EngineReply{std::nullopt, {7, 3, 0, 0}, std::move(parts), std::nullopt},
                     engine::EngineError{std::move(message), kind}}};
}
inline engine::EnginePart text(std::string t) { return engine::TextPart{std::move(t)}; }
inline engine::EnginePart call(std::string id, std::string name, Json arguments = Json::object()) {
  return engine::ToolCallPart{std::move(id), std::move(name), std::move(arguments)};
}
inline engine::EngineEvent delta(std::string t) { return engine::EngineEvent{engine::TextDelta{std::move(t)}}; }

struct TurnRun {
  TurnOutcome outcome;
  std::vector<TurnEvent> events;
};

class TurnDriver {
 public:
  TurnDriver() {
    session.id = "chat_1";
    agent.system_prompt = "You teach.";
    agent.mode = TurnMode::teach;
  }

  std::shared_ptr<FakeTool> add_tool(std::string name,
                                     corvanel::tools::ToolKind kind = corvanel::tools::ToolKind::ordinary,
                                     Json schema = object_schema()) {
    auto tool = std::make_shared<FakeTool>(std::move(name), kind, std::move(schema));
    corvanel::tools::register_tool(agent.tools, tool);
    return tool;
  }

  // Each save records a copy of the record; a set `save_errors` entry fails that save.
  TurnSessionSave recording_save() {
    return [this](store::session::SessionRecord& record) -> boost::asio::awaitable<TurnSaveResult> {
      std::lock_guard lock(mutex);
      saves.push_back(record);
      if (saves.size() <= save_errors.size() && !save_errors[saves.size() - 1].empty()) {
        co_return std::unexpected(save_errors[saves.size() - 1]);
      }
      co_return TurnSaveResult{};
    };
  }

  // Starts the turn; `finish` waits for it and collects the events it sent.
  std::future<TurnOutcome> start() {
    if (!agent.tool_context) agent.tool_context = plan::new_turn_tool_context(session);
    auto [tx, rx] = base::unbounded_channel<TurnEvent>();
    events_rx_.emplace(std::move(rx));
    context_ = std::make_unique<TurnEngineContext>();
    context_->engine = real_engine ? real_engine : engine;
    context_->thinking_level = thinking_level;
    context_->inbox = inbox;
    context_->job_dispatcher = dispatcher;
    context_->abort = abort;
    context_->events = TurnEventSink(std::move(tx));
    context_->clock = &clock;
    context_->refit_after_refusal = refit;
    save_ = recording_save();
    return boost::asio::co_spawn(runtime.next_strand(),
                                 drive_turn_engine(agent, *context_, session, save_, std::move(first_step)),
                                 boost::asio::use_future);
  }
  TurnRun finish(std::future<TurnOutcome> running) {
    TurnRun run{running.get(), {}};
    context_.reset();  // the last sender: the channel closes
    while (auto event = events_rx_->receive_blocking()) run.events.push_back(std::move(*event));
    events_rx_.reset();
    return run;
  }
  TurnRun drive() { return finish(start()); }

  base::Runtime runtime{2, 1};
  base::ManualClock clock;
  std::shared_ptr<corvanel::testing::ScriptedEngine> engine =
      std::make_shared<corvanel::testing::ScriptedEngine>(runtime.executor());
  TurnAgent agent;
  store::session::SessionRecord session;
  steer::TurnInboxHandle inbox = std::make_shared<steer::TurnInbox>();
  jobs::JobDispatcherPtr dispatcher;
  base::CancelSignal abort;
  std::optional<PreparedStep> first_step;  // handed to the next start
  ContextRefusalRefit refit;               // none: a context refusal ends the turn
  std::mutex mutex;
  std::vector<store::session::SessionRecord> saves;
  std::vector<std::string> save_errors;
  // An engine over a wire in place of the scripted one, and the turn's thinking level.
  engine::EnginePtr real_engine;
  std::optional<store::ThinkingLevel> thinking_level;

 private:
  std::unique_ptr<TurnEngineContext> context_;
  TurnSessionSave save_;
  std::optional<base::Receiver<TurnEvent>> events_rx_;
};

}  // namespace corvanel::agents::turn::testing
