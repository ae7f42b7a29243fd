#include "agents/subagents/agent_loop.h"

#include "agents/text/record_helpers.h"
#include "agents/turn/run_tool_call.h"
#include "agents/turn/tool_results.h"
#include "base/unicode.h"

#include <utility>
#include <variant>
#include <vector>

namespace corvanel::agents::subagents {
namespace {

namespace asio = boost::asio;
using engine::EngineMessage;
using engine::MessageRole;

// The text parts of a message, joined without separators.
std::string loop_message_text(const std::vector<engine::EnginePart>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) text += t->text;
  }
  return text;
}

// Built outside the loop's coroutine: g++ 12 mishandles initializer lists there.
EngineMessage loop_opening(std::string text) {
  EngineMessage message;
  message.parts.emplace_back(engine::TextPart{std::move(text)});
  return message;
}

asio::awaitable<void> loop_report_usage(const LoopCallbacks& callbacks, const std::string& label,
                                   const engine::EngineUsage& usage) {
  if (callbacks.on_usage) co_await callbacks.on_usage(label, text::call_usage_from_engine(usage));
}

}  // namespace

asio::awaitable<LoopOutcome> run_agent_loop(AgentLoopRequest request) {
  const engine::EngineDescriptor descriptor = request.engine->describe();
  const std::string model_label = descriptor.provider + ":" + descriptor.model;

  std::vector<EngineMessage> transcript;
  transcript.push_back(loop_opening(std::move(request.first_message)));
  std::optional<std::string> last_words;

  for (std::uint64_t step = 0; step < request.step_limit;) {
    ++step;
    engine::EngineRequest call;
    call.model = descriptor.model;
    call.messages = transcript;
    call.tools = corvanel::tools::tool_definitions(*request.registry);
    call.system = request.system_prompt;
    call.cancel = request.cancel;
    call.thinking_level = request.thinking_level;
    std::optional<engine::EngineEvent> terminal =
        co_await turn::run_in_window(*request.engine, std::move(call), request.window.get());

    if (!terminal) co_return Failed{std::string(kStreamEndedAbruptly)};
    if (auto* failed = std::get_if<engine::Failed>(&terminal->value)) {
      if (failed->error.kind == engine::EngineErrorKind::cancelled) co_return Aborted{};
      co_await loop_report_usage(request.callbacks, model_label, failed->reply.usage);
      co_return Failed{std::move(failed->error.message)};
    }

    auto& done = std::get<engine::Done>(terminal->value);
    co_await loop_report_usage(request.callbacks, model_label, done.reply.usage);
    std::string text = loop_message_text(done.reply.parts);
    if (!base::trim(text).empty()) last_words = text;
    std::vector<engine::ToolCallPart> calls = turn::tool_calls_in(done.reply.parts);
    transcript.push_back(EngineMessage{std::move(done.reply.parts), MessageRole::assistant});
    // Calls under any other stop reason end the conversation: no later request carries them.
    if (done.stop_reason != engine::StopReason::tool_use || calls.empty()) co_return Finished{std::move(text)};

    // One at a time, in the model's order: a call starts once the previous one has its result.
    EngineMessage results{{}, MessageRole::user};
    for (engine::ToolCallPart& tool_call : calls) {
      if (request.callbacks.on_tool_call) co_await request.callbacks.on_tool_call(tool_call.name, tool_call.arguments);
      corvanel::tools::ToolOutput output = co_await turn::run_tool_call(*request.registry, tool_call.name,
                                                                        tool_call.arguments, request.cancel,
                                                                        *request.clock);
      if (request.callbacks.on_tool_result) request.callbacks.on_tool_result(tool_call.name, tool_call.arguments, output);
      results.parts.emplace_back(turn::output_result(tool_call, std::move(output)));
    }
    transcript.push_back(std::move(results));
    if (request.cancel.is_cancelled()) co_return Aborted{};
  }
  co_return OutOfTurns{std::move(last_words)};
}

}  // namespace corvanel::agents::subagents
