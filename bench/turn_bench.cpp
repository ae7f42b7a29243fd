// The per-step preparation of a chat turn's model request on a long chat: a stored transcript
// of 500 messages (learner turns, assistant steps with thinking, prose and tool calls, and
// their tool results) becomes the model transcript, then the engine's messages, and the
// request is assembled with the teach-mode system prompt, built afresh as every step does.
// Then the whole step of the step loop (drive_turn_engine) on the same chat, with an engine
// that answers at once, a tool that answers at once and a save that does nothing: request,
// stream, post-processing, stored message, tool call, result, events.
// Goal: under 2 ms per step.
#include "agents/prompts/kinds/teaching.h"
#include "agents/turn/engine_messages.h"
#include "agents/turn/step_loop.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "providers/openai/chat_wire.h"
#include "store/session/model_transcript.h"

#include "sample_chat.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace {

using namespace corvanel;
using namespace corvanel::store::session;
using Clock = std::chrono::steady_clock;

using corvanel::bench::seconds_per_call;

// Answers every request at once: a tool call for the first `tool_steps` requests of a turn,
// then a closing reply.
class InstantEngine final : public engine::Engine {
 public:
  explicit InstantEngine(unsigned tool_steps) : tool_steps_(tool_steps) {}
  engine::EngineDescriptor describe() const override { return {"bench", "bench-model", "Bench"}; }
  engine::EngineCapabilities capabilities() const override { return {}; }
  std::optional<engine::ModelPricing> pricing() const override { return std::nullopt; }
  engine::EngineEvents run(engine::EngineRequest) const override {
    const unsigned step = runs_++ % (tool_steps_ + 1);
    auto [tx, rx] = base::channel<engine::EngineEvent>(engine::kEngineChannelSlots);
    (void)tx.try_send(engine::EngineEvent{engine::Started{}});
    (void)tx.try_send(engine::EngineEvent{engine::TextDelta{"Let me note that."}});
    engine::EngineReply reply;
    reply.usage = {1200, 80, 0, 0};
    reply.parts.emplace_back(engine::TextPart{"Let me note that."});
    engine::StopReason stop = engine::StopReason::stop;
    if (step < tool_steps_) {
      reply.parts.emplace_back(engine::ToolCallPart{"call_s" + std::to_string(runs_), "note", Json{{"text", "ATP"}}});
      stop = engine::StopReason::tool_use;
    }
    (void)tx.try_send(engine::EngineEvent{engine::Done{std::move(reply), stop}});
    return std::move(rx);
  }

 private:
  unsigned tool_steps_;
  mutable std::atomic<unsigned> runs_{0};
};

class NoteTool final : public tools::ImmediateTool {
 public:
  std::string name() const override { return "note"; }
  std::string description() const override { return "Keeps a note."; }
  Json input_schema() const override {
    return Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}};
  }
  tools::ToolReply answer(const Json&) const override { return tools::text_reply("Noted."); }
};

}  // namespace

int main() {
  std::mt19937 rng(11);
  const SessionRecord chat = corvanel::bench::sample_teaching_chat(500, rng);
  const agents::prompts::JobFlags jobs{true, true, true, true};
  const std::string system_prompt = agents::prompts::build_teaching_prompt(jobs, std::nullopt);
  const std::vector<Json> transcript = build_model_transcript(chat, false);
  std::printf("chat: %zu stored messages, %zu model messages, system prompt %zu bytes\n", chat.messages.size(),
              transcript.size(), system_prompt.size());

  const double convert_s =
      seconds_per_call([&] { benchmark::DoNotOptimize(agents::turn::to_engine_messages(transcript)); });
  const double build_s = seconds_per_call([&] { benchmark::DoNotOptimize(build_model_transcript(chat, false)); });
  const double prompt_s =
      seconds_per_call([&] { benchmark::DoNotOptimize(agents::prompts::build_teaching_prompt(jobs, std::nullopt)); });
  const double step_s = seconds_per_call([&] {
    engine::EngineRequest request;
    request.model = "claude-sonnet";
    request.system = agents::prompts::build_teaching_prompt(jobs, std::nullopt);
    request.messages = agents::turn::to_engine_messages(build_model_transcript(chat, false));
    benchmark::DoNotOptimize(request);
  });
  // What a step does today: the engine's messages straight from the record, then the
  // OpenAI-compatible wire's body of the request (tools and system prompt included).
  const double record_s = seconds_per_call([&] { benchmark::DoNotOptimize(agents::turn::engine_transcript(chat, false)); });
  engine::EngineRequest wire_request;
  wire_request.model = "bench-model";
  wire_request.system = system_prompt;
  wire_request.messages = agents::turn::engine_transcript(chat, false);
  engine::ModelSpec wire_spec;
  wire_spec.id = "bench-model";
  const double encode_s = seconds_per_call(
      [&] { benchmark::DoNotOptimize(providers::openai::encode_chat_completions_request(wire_spec, wire_request)); });
  std::printf("engine_transcript (record)      %8.3f ms\n", record_s * 1e3);
  std::printf("chat-completions body (%zu KB)  %8.3f ms\n",
              providers::openai::encode_chat_completions_request(wire_spec, wire_request).size() / 1024, encode_s * 1e3);
  std::printf("to_engine_messages              %8.3f ms\n", convert_s * 1e3);
  std::printf("build_model_transcript          %8.3f ms\n", build_s * 1e3);
  std::printf("build_teaching_prompt           %8.3f ms\n", prompt_s * 1e3);
  std::printf("per step (all three)            %8.3f ms  (goal under 2 ms)\n", step_s * 1e3);

  // Whole turns of 10 tool steps and a closing step; the copy of the chat each turn starts
  // from is timed apart and taken off.
  constexpr unsigned kToolSteps = 10;
  base::Runtime runtime(1, 1);
  agents::turn::TurnAgent agent;
  agent.system_prompt = system_prompt;
  agent.mode = agents::turn::TurnMode::teach;
  tools::register_tool(agent.tools, std::make_shared<NoteTool>());
  agents::turn::TurnEngineContext context;
  context.engine = std::make_shared<InstantEngine>(kToolSteps);
  const agents::turn::TurnSessionSave save = [](SessionRecord&) -> boost::asio::awaitable<agents::turn::TurnSaveResult> {
    co_return agents::turn::TurnSaveResult{};
  };
  const double copy_s = seconds_per_call([&] { benchmark::DoNotOptimize(SessionRecord(chat)); });
  const double turn_s = seconds_per_call([&] {
    SessionRecord working = chat;
    benchmark::DoNotOptimize(runtime.block_on(agents::turn::drive_turn_engine(agent, context, working, save)));
  });
  std::printf("drive_turn_engine per step      %8.3f ms  (turns of %u steps; goal under 2 ms)\n",
              (turn_s - copy_s) / (kToolSteps + 1) * 1e3, kToolSteps + 1);
}
