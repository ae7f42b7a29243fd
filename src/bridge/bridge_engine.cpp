#include "bridge/bridge_engine.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "bridge/session.h"

namespace corvanel::bridge {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

engine::EngineErrorKind bridge_error_kind(const BridgeError& error) {
  switch (error.kind()) {
    case BridgeErrorKind::aborted:
      return engine::EngineErrorKind::cancelled;
    case BridgeErrorKind::not_signed_in:
      return engine::EngineErrorKind::auth;
    default:
      return engine::EngineErrorKind::other;
  }
}

std::string optional_ms(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

// One engine step: a fresh program for it, its reply as events, then the program closed.
// A step that stops for tools closes its program too; the next step replays the transcript.
asio::awaitable<void> launch_cli_session(BridgeConfig config, engine::EngineRequest request,
                                         engine::EngineEventSender events) {
  const auto start = SteadyClock::now();
  const CliLaunchSpec spec = build_cli_launch_spec(config, request);
  StepTiming timing;
  StepAccumulator accumulator;
  LaunchResult launched = co_await run_bridge_turn(spec, start, config, request, events, accumulator, timing);

  const bool ok = std::holds_alternative<StepFinished>(launched.outcome);
  const std::size_t prompt_bytes = request.system ? request.system->size() : 0;
  log::debug(log::kTimingTarget,
             "bridge.launch reused={} gate_ms={} setup_ms={} spawn_ms={} first_stdout_ms={} first_token_ms={} "
             "generate_end_ms={} system_prompt_bytes={} tools={} input_tokens={} cache_read_tokens={} "
             "cache_write_tokens={} output_tokens={} ok={}",
             timing.reused, timing.gate_ms, timing.setup_ms, timing.spawn_ms, optional_ms(timing.first_stdout_ms),
             optional_ms(timing.first_token_ms), elapsed_ms(start), prompt_bytes, request.tools.size(),
             accumulator.usage.input_tokens, accumulator.usage.cache_read_tokens, accumulator.usage.cache_write_tokens,
             accumulator.usage.output_tokens, ok);

  if (auto* error = std::get_if<BridgeError>(&launched.outcome)) {
    const std::string tail = launched.session && launched.session->stderr_tail ? launched.session->stderr_tail->text()
                                                                               : std::string();
    log::debug(log::kTimingTarget, "bridge.launch.failed error=\"{}\" stderr_tail=\"{}\"", error->text(), tail);
    if (error->kind() == BridgeErrorKind::not_signed_in && config.on_sign_in_failure) config.on_sign_in_failure();
    engine::Failed failed;
    failed.reply.usage = accumulator.usage;
    failed.reply.parts = accumulator.content;
    failed.error = engine::EngineError{error->text(), bridge_error_kind(*error)};
    engine::EngineEvent event{std::move(failed)};
    (void)co_await events.send(std::move(event));
  } else {
    auto& done = std::get<StepFinished>(launched.outcome);
    engine::Done finished;
    finished.reply.usage = done.usage;
    finished.reply.parts = std::move(done.message);
    finished.reply.stop_reason = done.stop_reason;
    finished.stop_reason = done.stop_reason;
    engine::EngineEvent event{std::move(finished)};
    (void)co_await events.send(std::move(event));
  }
  if (launched.session) co_await close_cli_session(std::move(*launched.session));
}

asio::awaitable<void> bridge_engine_task(BridgeConfig config, engine::EngineRequest request,
                                         engine::EngineEventSender events) {
  engine::EngineEvent started{engine::Started{}};
  if (!co_await events.send(std::move(started))) co_return;
  co_await launch_cli_session(std::move(config), std::move(request), std::move(events));
}

class BridgeEngine final : public engine::Engine {
 public:
  BridgeEngine(asio::any_io_executor executor, BridgeConfig config, std::string model)
      : executor_(std::move(executor)), config_(std::move(config)), model_(std::move(model)) {}

  engine::EngineDescriptor describe() const override { return {"claude-cli", model_, "Claude (" + model_ + ")"}; }

  engine::EngineCapabilities capabilities() const override {
    engine::EngineCapabilities capabilities;
    capabilities.inputs = {engine::InputKind::text, engine::InputKind::image};
    capabilities.thinking_levels = {engine::ThinkingLevel::low, engine::ThinkingLevel::medium,
                                    engine::ThinkingLevel::high, engine::ThinkingLevel::xhigh,
                                    engine::ThinkingLevel::max};
    return capabilities;
  }

  std::optional<engine::ModelPricing> pricing() const override { return std::nullopt; }

  engine::EngineEvents run(engine::EngineRequest request) const override {
    request.model = model_;
    auto [sender, receiver] = base::channel<engine::EngineEvent>(engine::kEngineChannelSlots);
    base::spawn(executor_, bridge_engine_task(config_, std::move(request), std::move(sender)), "bridge step");
    return receiver;
  }

 private:
  asio::any_io_executor executor_;
  BridgeConfig config_;
  std::string model_;
};

}  // namespace

engine::EnginePtr make_bridge_engine(asio::any_io_executor executor, BridgeConfig config, std::string model) {
  return std::make_shared<const BridgeEngine>(std::move(executor), std::move(config), std::move(model));
}

}  // namespace corvanel::bridge
