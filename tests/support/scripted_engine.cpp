/*
 * Plays prepared event scripts in place of a model. Tests queue scripts with push; each run checks
 * the conversation, records the request, takes the front script and returns the receiving end of a
 * channel at once, while a spawned coroutine sends the events into it. The mutex guards the queue
 * and the recorded requests, which are mutable because run is const.
 */
#include "support/scripted_engine.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <set>

namespace corvanel::testing {

namespace asio = boost::asio;
using namespace engine;

ScriptedEngine::ScriptedEngine(asio::any_io_executor executor, EngineDescriptor descriptor,
                               EngineCapabilities capabilities, std::optional<ModelPricing> pricing)
    : executor_(std::move(executor)),
      descriptor_(std::move(descriptor)),
      capabilities_(std::move(capabilities)),
      pricing_(pricing) {}

void ScriptedEngine::push(EngineScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

std::vector<EngineRequest> ScriptedEngine::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

namespace {

// Captureless, so that no lambda object has to outlive the coroutine.
asio::awaitable<void> play(EngineScript script, base::CancelSignal cancel, EngineEventSender events) {
  for (auto& event : script.events) {
    // A refused send ends the script at once, without the wait for a cancel below.
    if (!co_await events.send(std::move(event))) co_return;
  }
  if (script.wait_for_cancel) {
    co_await cancel.wait();
    EngineEvent failed{Failed{{}, aborted_request_error()}};
    co_await events.send(std::move(failed));
  }
}

// Every tool call of an assistant message needs its result in the user message that follows
// it: a provider refuses a conversation that leaves one unanswered, so a loop that sends one
// is wrong even when the scripted engine would play along.
void expect_every_call_answered(const std::vector<EngineMessage>& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != MessageRole::assistant) continue;
    std::set<std::string> answered;
    // An assistant message at the very end has no next message, so all its calls count as
    // unanswered.
    if (i + 1 < messages.size() && messages[i + 1].role == MessageRole::user) {
      for (const auto& part : messages[i + 1].parts) {
        if (const auto* result = std::get_if<ToolResultPart>(&part)) answered.insert(result->tool_call_id);
      }
    }
    for (const auto& part : messages[i].parts) {
      const auto* call = std::get_if<ToolCallPart>(&part);
      if (call && !answered.contains(call->id)) {
        // ADD_FAILURE marks the test failed but does not stop it: the run goes on, and each
        // unanswered call is reported.
        ADD_FAILURE() << "a request leaves the tool call " << call->id << " (" << call->name << ") of message " << i
                      << " unanswered";
      }
    }
  }
}

}  // namespace

EngineEvents ScriptedEngine::run(EngineRequest request) const {
  expect_every_call_answered(request.messages);
  EngineScript script;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the script is chosen, so a run that finds no script still shows up in
    // requests().
    requests_.push_back(request);
    if (scripts_.empty()) {
      script.events = {EngineEvent{Failed{{}, EngineError{"no scripted reply left", EngineErrorKind::other}}}};
    } else {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
  }
  // This also covers the case above: with no script left the reader sees Started, then Failed. A
  // script without events sends just Started, then ends or waits for the cancel.
  if (script.events.empty() || !std::holds_alternative<Started>(script.events.front().value)) {
    script.events.insert(script.events.begin(), EngineEvent{Started{}});
  }
  auto [sender, receiver] = base::channel<EngineEvent>(kEngineChannelSlots);
  base::CancelSignal cancel = request.cancel;
  // The coroutine takes its arguments by value, so it owns the script, signal and sender after run
  // has returned. Each run gets a strand of its own.
  base::spawn(base::new_strand(executor_), play(std::move(script), std::move(cancel), std::move(sender)),
              "scripted engine run");
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

// The stop reason is set both in the reply and in the Done event, so that the two agree.
engine::EngineEvent done_with_text(std::string text, engine::EngineUsage usage) {
  engine::EngineReply reply;
  reply.parts.emplace_back(engine::TextPart{std::move(text)});
  reply.usage = usage;
  reply.stop_reason = engine::StopReason::stop;
  return {engine::Done{std::move(reply), engine::StopReason::stop}};
}

}  // namespace corvanel::testing
