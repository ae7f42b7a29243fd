/*
 * Runs a model request as one step of a CLI program and reports it as a stream of engine events.
 * run() opens a channel, spawns the step and returns the receiver at once. The step sends Started,
 * then either resumes a program held in the reuse pool or launches a fresh one, and closes with
 * Done or Failed. The accumulator and timing are handed to whichever path reads the program's
 * output. A session has one owner at a time and is moved along: to the pool while tools run, or to
 * close_cli_session.
 */
#include "bridge/bridge_engine.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "bridge/continuation.h"
#include "bridge/reuse_pool.h"
#include "bridge/session.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace corvanel::bridge {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// Callers can tell only cancellation and a missing sign-in apart; other kinds keep just their
// text.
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

engine::EngineEvent failed_event(const BridgeError& error, const StepAccumulator& accumulator) {
  engine::Failed failed;
  failed.reply.usage = accumulator.usage;
  failed.reply.parts = accumulator.content;
  failed.error = engine::EngineError{error.text(), bridge_error_kind(error)};
  return engine::EngineEvent{std::move(failed)};
}

// Takes the session by value, so the spawned coroutine's frame owns it after the step has moved
// on.
asio::awaitable<void> close_rejected_session(CliSession session) { co_await close_cli_session(std::move(session)); }

// A held session taken back for this request, with the results for its waiting calls.
struct Resumable {
  CliSession session;
  std::vector<CollectedResult> results;
};

// Each result needs a waiting call, but not the reverse: calls a and b with a result for a alone
// still pass. Without waiting calls there is nothing to resume.
bool covers_results(const CliSession& session, const std::vector<CollectedResult>& results) {
  if (session.waiting_calls.empty()) return false;
  return std::all_of(results.begin(), results.end(),
                     [&](const CollectedResult& result) { return session.waiting_calls.contains(result.tool_use_id); });
}

// Answers the held program's waiting calls with the results and reads it on.
asio::awaitable<StepOutcome> resume_session(CliSession& session, std::vector<CollectedResult> results,
                                            std::chrono::steady_clock::time_point start, const BridgeConfig& config,
                                            const engine::EngineRequest& request,
                                            const engine::EngineEventSender& events, StepAccumulator& accumulator,
                                            StepTiming& timing) {
  timing.reused = true;
  ++session.turns_served;
  // Clear the batch before reading on: launch_cli_session takes the ids for the next hold from
  // batch.matched, which must not name calls of the step before.
  reset_tool_batch(session.batch);
  for (CollectedResult& result : results) {
    auto waiting = session.waiting_calls.find(result.tool_use_id);
    // Answered calls are erased below, so a second result with the same id lands here and is
    // skipped.
    if (waiting == session.waiting_calls.end()) continue;
    // A call whose request has gone loses its answer without an error.
    (void)waiting->second.try_send(ToolCallOutput{std::move(result.content), result.is_error});
    session.waiting_calls.erase(waiting);
  }
  // Each step has its own event stream, so a window size already known to the session is sent
  // again. A failed send ends the step as aborted.
  if (session.control.context_window) {
    engine::EngineEvent size{engine::ContextWindow{*session.control.context_window}};
    if (!co_await events.send(std::move(size))) co_return StepOutcome(BridgeError::aborted());
  }
  auto reading = read_cli_stream(start, session, config, request, events, accumulator, timing);
  co_return co_await std::move(reading);
}

// One engine step. A request that answers the tool calls of a step whose program is held
// continues that program; otherwise a fresh program is launched and hears the whole
// conversation. A step that stops for tools holds its program for the next step (when the
// request names its chat); every other step closes it.
asio::awaitable<void> launch_cli_session(BridgeConfig config, engine::EngineRequest request,
                                         engine::EngineEventSender events) {
  const auto start = SteadyClock::now();
  std::shared_ptr<ReusePool> pool = config.reuse_pool ? config.reuse_pool : shared_reuse_pool();
  // Without a non-empty chat id, the step neither takes a session from the pool nor leaves one
  // there.
  const std::optional<std::string> conversation =
      request.chat_id && !request.chat_id->empty() ? request.chat_id : std::nullopt;
  // One spec serves both paths: held sessions are checked against it, and a fresh program is
  // launched from it.
  const CliLaunchSpec spec = build_cli_launch_spec(config, request);
  StepTiming timing;
  StepAccumulator accumulator;

  std::optional<Resumable> resumable;
  if (conversation) {
    // Only a request that answers tool calls can continue a held program; the chat and the
    // answered ids are what the pool is asked for.
    if (auto answered = answered_tool_call_ids(request.messages)) {
      auto take = reuse_pool_take(pool, *conversation, std::move(*answered));
      std::optional<Handover> handover = co_await std::move(take);
      if (handover) {
        if (auto* held = std::get_if<HandoverSession>(&*handover)) {
          // A pool match is not enough: the session must also fit this spec and message history,
          // and have a waiting call for each result.
          auto results = check_session_continuation(held->session.held, spec, request.messages);
          if (results && covers_results(held->session, *results)) {
            resumable = Resumable{std::move(held->session), std::move(*results)};
          } else {
            // Closed in the background so that the fresh launch below need not wait for the old
            // program to end.
            auto ex = base::unstranded(co_await asio::this_coro::executor);
            base::spawn(ex, close_rejected_session(std::move(held->session)), "bridge close");
          }
        } else {
          auto& failed = std::get<HandoverFailed>(*handover);
          // A failure is reported only to a request that continues the failed session; other
          // requests go on to a fresh launch.
          if (check_session_continuation(failed.held, spec, request.messages)) {
            // This request belonged to the session that failed while held.
            engine::EngineEvent event = failed_event(failed.error, accumulator);
            (void)co_await events.send(std::move(event));
            co_return;
          }
        }
      }
    }
  }

  LaunchResult launched;
  if (resumable) {
    // The local keeps the session alive at one address while resume_session works through a
    // reference. Afterwards it moves into `launched`, so both paths share the code below.
    CliSession session = std::move(resumable->session);
    auto resumed = resume_session(session, std::move(resumable->results), start, config, request, events,
                                  accumulator, timing);
    launched.outcome = co_await std::move(resumed);
    launched.session = std::move(session);
  } else {
    auto fresh = run_bridge_turn(spec, start, config, request, events, accumulator, timing);
    launched = co_await std::move(fresh);
  }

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
    log::debug(log::kTimingTarget, "bridge.launch.failed error={} stderr_tail={}", error->text(), tail);
    if (error->kind() == BridgeErrorKind::not_signed_in && config.on_sign_in_failure) config.on_sign_in_failure();
    // The failure is sent before the session is closed, so the receiver does not wait on the
    // shutdown.
    engine::EngineEvent event = failed_event(*error, accumulator);
    (void)co_await events.send(std::move(event));
    if (launched.session) co_await close_cli_session(std::move(*launched.session));
    co_return;
  }
  auto& done = std::get<StepFinished>(launched.outcome);
  const engine::StopReason stop_reason = done.stop_reason;
  // Copied before the move below, because the parts are needed twice: in the Done event and in the
  // held transcript.
  std::vector<engine::EnginePart> final_parts = done.message;
  engine::Done finished;
  finished.reply.usage = done.usage;
  finished.reply.parts = std::move(done.message);
  finished.reply.stop_reason = stop_reason;
  finished.stop_reason = stop_reason;
  engine::EngineEvent event{std::move(finished)};
  (void)co_await events.send(std::move(event));
  if (!launched.session) co_return;
  if (stop_reason == engine::StopReason::tool_use && conversation) {
    CliSession& session = *launched.session;
    // The next request is checked against this history plus the reply: three request messages are
    // held as four.
    session.held.transcript = std::move(request.messages);
    session.held.transcript.push_back(engine::EngineMessage{std::move(final_parts), engine::MessageRole::assistant});
    session.held.pending_calls.clear();
    std::vector<std::string> ids;
    for (const AdmittedCall& call : session.batch.matched) {
      session.held.pending_calls.emplace_back(call.id, call.name);
      ids.push_back(call.id);
    }
    // The session now belongs to the pool, so the step must return here and not reach the close
    // below.
    auto put = reuse_pool_put(pool, *conversation, std::move(ids), std::move(session), config.reuse_capacity,
                              config.reuse_idle, request.cancel);
    co_await std::move(put);
    co_return;
  }
  co_await close_cli_session(std::move(*launched.session));
}

// Parameters are held by value because the task outlives the run() call that spawned it. If
// Started cannot be sent, no program is launched.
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
    // The task gets a copy of the config, so it does not depend on this engine staying alive.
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
