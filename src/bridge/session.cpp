#include "bridge/session.h"

#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/log_whole.h"
#include "base/unicode.h"
#include "bridge/transcript.h"
#include "providers/connections/release_manifest.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace corvanel::bridge {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
constexpr std::string_view kTurnLog = "corvanel_bridge::turn";
constexpr auto kStderrDrainWait = std::chrono::seconds(1);

// --- The version gate ---

std::string exit_status_text(const platform::ChildExit& exit) {
  if (exit.signal != 0) return "signal: " + std::to_string(exit.signal);
  return "exit status: " + std::to_string(exit.code);
}

std::string canonical_version(const providers::connections::SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string first_word(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_space_byte(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !is_space_byte(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

// --- The session's pipes ---

asio::awaitable<void> write_cli_stdin(base::Receiver<std::string> queue, platform::UniqueFd fd) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket input(ex, asio::local::stream_protocol(), platform::dup_close_on_exec(fd.get()));
  fd.reset();
  while (auto line = co_await queue.receive()) {
    boost::system::error_code error;
    co_await asio::async_write(input, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
  queue.close();
}

// Reads the program's standard error to its end, whatever it holds: a pipe left unread would
// make the program's next write fail (or, with SIGPIPE at its default, end it) mid-turn. Only
// the capture stops, at the first line that is not UTF-8.
asio::awaitable<void> drain_cli_stderr(platform::UniqueFd fd, std::shared_ptr<StderrTail> tail) {
  struct MarkDrained {
    base::CancelSignal drained;
    ~MarkDrained() { drained.cancel(); }
  } mark{tail->drained};
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(ex, platform::dup_close_on_exec(fd.get()));
  fd.reset();
  std::string partial;
  bool capturing = true;
  char buffer[8192];
  for (;;) {
    boost::system::error_code error;
    const std::size_t got =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (capturing) {
      partial.append(buffer, got);
      std::size_t feed = 0;
      while (capturing && (feed = partial.find('\n')) != std::string::npos) {
        std::string_view line(partial.data(), feed);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (base::is_valid_utf8(line)) {
          tail->append_line(line);
        } else {
          capturing = false;
        }
        partial.erase(0, feed + 1);
      }
      // A line without end keeps only what the tail could hold of it.
      if (partial.size() > 2 * kMaxStderrTail) partial.erase(0, partial.size() - kMaxStderrTail);
      if (!capturing) partial.clear();
    }
    if (error) break;
  }
}

asio::awaitable<void> pump_cli_stdout(base::LineReader reader, base::Sender<SessionInput> inbox) {
  for (;;) {
    base::LineRead line = co_await reader.next();
    const bool last = line.kind != base::LineRead::Kind::line;
    SessionInput input{std::move(line)};
    if (!co_await inbox.send(std::move(input)) || last) co_return;
  }
}

asio::awaitable<void> forward_tool_calls(base::Receiver<ToolServerMessage> calls, base::Sender<SessionInput> inbox) {
  while (auto message = co_await calls.receive()) {
    SessionInput input{std::move(*message)};
    if (!co_await inbox.send(std::move(input))) co_return;
  }
  SessionInput closed{CallChannelClosed{}};
  (void)co_await inbox.send(std::move(closed));
}

// Cancels `wake` at `deadline` unless `stop` fires first.
asio::awaitable<void> wake_at(base::Clock::time_point deadline, base::CancelSignal wake, base::CancelSignal stop) {
  auto sleep = base::real_clock().sleep_until(deadline, std::move(stop));
  if (co_await std::move(sleep)) wake.cancel();
}

// --- Reading a step ---

using TimePoint = base::Clock::time_point;

struct Reading {
  CliSession& session;
  const BridgeConfig& config;
  const engine::EngineRequest& request;
  const engine::EngineEventSender& events;
  StepAccumulator& acc;
  StepTiming& timing;
  SteadyClock::time_point start;
  std::string prefix;

  void queue(std::string line) const {
    if (session.stdin_queue) (void)session.stdin_queue->send(std::move(line));
  }
  std::function<void(std::string)> queuer() {
    return [this](std::string line) { queue(std::move(line)); };
  }
};

// A step outcome, or nothing when the step goes on.
using PassResult = std::optional<StepOutcome>;

StepOutcome finished(Reading& r, engine::StopReason reason) {
  if (r.acc.budget.cut()) log::warn(kTurnLog, "the Claude CLI's reply passed its size bound and was cut");
  return StepFinished{finish_tool_step(r.acc.content, r.session.batch, reason), r.acc.usage, reason};
}

void apply_usage(engine::EngineUsage& usage, const CliUsage& cli) {
  if (cli.input) usage.input_tokens = *cli.input;
  if (cli.output) usage.output_tokens = *cli.output;
  if (cli.cache_read) usage.cache_read_tokens = *cli.cache_read;
  if (cli.cache_creation) usage.cache_write_tokens = *cli.cache_creation;
}

asio::awaitable<bool> send_event(const engine::EngineEventSender& events, engine::EngineEvent event) {
  co_return static_cast<bool>(co_await events.send(std::move(event)));
}

// One stream event; a stop reason when it ends the step, an error when it fails it.
asio::awaitable<std::expected<std::optional<engine::StopReason>, BridgeError>> handle_stream_event(
    Reading& r, const StreamEvent& event) {
  using Result = std::expected<std::optional<engine::StopReason>, BridgeError>;
  StepAccumulator& acc = r.acc;
  ToolBatch& batch = r.session.batch;
  switch (event.kind) {
    case StreamEvent::Kind::message_start:
      if (acc.message_started && batch.sealed && !tool_batch_complete(batch)) {
        co_return Result(std::unexpected(
            BridgeError::tool_batch_failed(ToolBatchError{ToolBatchErrorKind::moved_on_without_admitting, {}})));
      }
      acc.message_started = true;
      apply_usage(acc.usage, event.usage);
      break;
    case StreamEvent::Kind::content_block_start: {
      const bool tool_use = event.block == StreamEvent::Block::tool_use;
      if (!acc.budget.fit(engine::kReplyPartBytes + (tool_use ? event.tool_use_id.size() + event.text.size() : 0))) {
        co_return Result(std::optional<engine::StopReason>(engine::StopReason::length));
      }
      OpenBlock block;
      if (event.block == StreamEvent::Block::text) {
        block.kind = OpenBlock::Kind::text;
        block.position = acc.content.size();
        acc.content.emplace_back(engine::TextPart{});
      } else if (event.block == StreamEvent::Block::thinking) {
        block.kind = OpenBlock::Kind::thinking;
        block.position = acc.content.size();
        acc.content.emplace_back(engine::ThinkingPart{});
      } else if (tool_use) {
        if (!event.text.starts_with(r.prefix)) {
          co_return Result(std::unexpected(BridgeError::tool_batch_failed(
              ToolBatchError{ToolBatchErrorKind::unsupported_native_tool, event.text})));
        }
        block.kind = OpenBlock::Kind::tool_use;
        block.tool_use_id = event.tool_use_id;
        block.tool_name = event.text.substr(r.prefix.size());
      }
      acc.open_blocks[event.index] = std::move(block);
      break;
    }
    case StreamEvent::Kind::content_block_delta: {
      const auto open = acc.open_blocks.find(event.index);
      if (open == acc.open_blocks.end()) break;
      OpenBlock& block = open->second;
      const bool text = event.delta == StreamEvent::Delta::text && block.kind == OpenBlock::Kind::text;
      const bool thinking = event.delta == StreamEvent::Delta::thinking && block.kind == OpenBlock::Kind::thinking;
      if (text || thinking) {
        // What passes the bound is cut at a character: the part that fits is kept and sent.
        const std::string_view kept = acc.budget.fit_text(event.text);
        if (block.position < acc.content.size()) {
          if (text) {
            if (auto* part = std::get_if<engine::TextPart>(&acc.content[block.position])) part->text += kept;
          } else if (auto* part = std::get_if<engine::ThinkingPart>(&acc.content[block.position])) {
            part->text += kept;
          }
        }
        if (!acc.budget.cut() || !kept.empty()) {
          engine::EngineEvent delta = text ? engine::EngineEvent{engine::TextDelta{std::string(kept)}}
                                           : engine::EngineEvent{engine::ThinkingDelta{std::string(kept)}};
          if (!co_await send_event(r.events, std::move(delta))) co_return Result(std::unexpected(BridgeError::aborted()));
        }
        if (acc.budget.cut()) co_return Result(std::optional<engine::StopReason>(engine::StopReason::length));
      } else if (event.delta == StreamEvent::Delta::input_json && block.kind == OpenBlock::Kind::tool_use) {
        // Tool input cut short is no call: the step ends before it.
        if (!acc.budget.fit(event.text.size())) co_return Result(std::optional<engine::StopReason>(engine::StopReason::length));
        block.input += event.text;
      }
      break;
    }
    case StreamEvent::Kind::content_block_stop: {
      const auto open = acc.open_blocks.find(event.index);
      if (open == acc.open_blocks.end()) break;
      OpenBlock block = std::move(open->second);
      acc.open_blocks.erase(open);
      if (block.kind != OpenBlock::Kind::tool_use) break;
      Json arguments = Json::object();
      const std::string_view input = block.input;
      if (input.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        arguments = Json::parse(input, nullptr, false);
        if (arguments.is_discarded()) {
          co_return Result(std::unexpected(
              BridgeError::tool_batch_failed(ToolBatchError{ToolBatchErrorKind::intent_arguments_not_json, {}})));
        }
      }
      batch.intents.push_back(ToolIntent{block.tool_use_id, block.tool_name, std::move(arguments)});
      break;
    }
    case StreamEvent::Kind::message_delta:
      if (event.stop_reason) acc.stop_reason = event.stop_reason;
      apply_usage(acc.usage, event.usage);
      break;
    case StreamEvent::Kind::message_stop: {
      if (acc.stop_reason == "tool_use") {
        if (auto sealed = seal_tool_batch(batch); !sealed) {
          co_return Result(std::unexpected(BridgeError::tool_batch_failed(sealed.error())));
        }
        auto status = tool_batch_status(batch);
        if (!status) co_return Result(std::unexpected(BridgeError::tool_batch_failed(status.error())));
        co_return Result(*status);
      }
      auto reason = check_stop_reason(acc.stop_reason);
      if (!reason) co_return Result(std::unexpected(BridgeError::cli_failed(reason.error())));
      co_return Result(std::optional<engine::StopReason>(*reason));
    }
    case StreamEvent::Kind::other:
      break;
  }
  co_return Result(std::optional<engine::StopReason>{});
}

asio::awaitable<BridgeError> output_ended_error(CliSession& session);

bool has_first_token(const StepAccumulator& acc) {
  if (!acc.content.empty()) return true;
  return std::any_of(acc.open_blocks.begin(), acc.open_blocks.end(),
                     [](const auto& entry) { return entry.second.kind == OpenBlock::Kind::tool_use; });
}

asio::awaitable<PassResult> handle_stdout(Reading& r, base::LineRead read) {
  CliSession& session = r.session;
  if (read.kind == base::LineRead::Kind::failed) {
    co_return PassResult(BridgeError::cli_start_failed("stdout read failed: " + read.text));
  }
  if (read.kind == base::LineRead::Kind::too_long) co_return PassResult(BridgeError::malformed_stream());
  if (read.kind == base::LineRead::Kind::end) {
    // Reads as closed for whoever comes next; the exit decides the text.
    BridgeError ended = co_await output_ended_error(session);
    co_return PassResult(std::move(ended));
  }
  if (!base::is_valid_utf8(read.text)) {
    co_return PassResult(BridgeError::cli_start_failed("stdout read failed: stream did not contain valid UTF-8"));
  }
  const std::string& line = read.text;
  if (line.find_first_not_of(" \t\r\n\f\v") == std::string::npos) co_return PassResult{};
  if (!r.timing.first_stdout_ms) r.timing.first_stdout_ms = elapsed_ms(r.start);
  if (auto control = parse_control_line(line)) {
    if (auto window = handle_control_line(session.control, *control, r.queuer())) {
      engine::EngineEvent event{engine::ContextWindow{*window}};
      if (!co_await send_event(r.events, std::move(event))) co_return PassResult(BridgeError::aborted());
    }
    co_return PassResult{};
  }
  auto parsed = parse_cli_stream_event(line);
  if (!parsed) co_return PassResult(BridgeError::malformed_stream());
  std::optional<engine::StopReason> stop;
  if (parsed->kind != CliStreamLine::Kind::stream_event) {
    if (auto error = cli_result_error(*parsed, session.batch)) co_return PassResult(std::move(*error));
  } else {
    if (parsed->event.kind == StreamEvent::Kind::message_start) request_context_usage(session.control, r.queuer());
    if (!session.batch.matched.empty()) {
      co_return PassResult(
          BridgeError::tool_batch_failed(ToolBatchError{ToolBatchErrorKind::moved_on_while_waiting, {}}));
    }
    auto handled = co_await handle_stream_event(r, parsed->event);
    if (!handled) co_return PassResult(std::move(handled.error()));
    stop = *handled;
  }
  if (!r.timing.first_token_ms && has_first_token(r.acc)) r.timing.first_token_ms = elapsed_ms(r.start);
  if (stop) co_return PassResult(finished(r, *stop));
  co_return PassResult{};
}

PassResult handle_call_message(Reading& r, ToolServerMessage message) {
  auto status = handle_tool_server_message(r.session, std::move(message));
  if (!status) return PassResult(BridgeError::tool_batch_failed(status.error()));
  if (*status) return PassResult(finished(r, **status));
  return PassResult{};
}

// The exit of a program whose output has ended, as the step's error.
asio::awaitable<BridgeError> output_ended_error(CliSession& session) {
  if (!session.child) co_return BridgeError::cli_exited("signal");
  const platform::ChildExit exit = co_await base::wait_for_exit(session.child);
  if (exit.signal != 0 || exit.code == -1) co_return BridgeError::cli_exited("signal");
  co_return BridgeError::cli_exited(std::to_string(exit.code));
}

}  // namespace

void StderrTail::append_line(std::string_view line) {
  std::lock_guard lock(mutex);
  bytes.append(line);
  bytes.push_back('\n');
  if (bytes.size() > kMaxStderrTail) bytes.erase(0, bytes.size() - kMaxStderrTail);
}

std::string StderrTail::text() {
  std::lock_guard lock(mutex);
  return base::repair_utf8(bytes);
}

asio::awaitable<ProgramRun> read_program_run(std::shared_ptr<platform::ChildProcess> child, std::size_t limit) {
  auto ex = co_await asio::this_coro::executor;
  platform::UniqueFd out = child->take_stdout();
  asio::posix::stream_descriptor pipe(ex, platform::dup_close_on_exec(out.get()));
  out.reset();
  ProgramRun run;
  char buffer[4096];
  for (;;) {
    boost::system::error_code error;
    const std::size_t got =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    const std::size_t room = limit - std::min(limit, run.output.size());
    run.output.append(buffer, std::min(room, got));
    if (error) break;  // the end of its output (or a broken pipe): its exit tells the rest
  }
  run.exit = co_await base::wait_for_exit(child);
  co_return run;
}

asio::awaitable<std::expected<std::optional<ProgramRun>, std::string>> run_program_briefly(
    const BridgeConfig& config, std::vector<std::string> arguments, std::size_t limit) {
  platform::ChildOptions options;
  options.arguments = std::move(arguments);
  // The same cleaned environment as a session's: no provider credential reaches the program.
  options.environment = program_run_environment(config);
  options.stdin_stream = platform::ChildStream::null_device;
  options.stderr_stream = platform::ChildStream::null_device;
  auto started = platform::ChildProcess::start(config.cli_program, options);
  if (!started) co_return std::unexpected(std::move(started.error().text));
  std::shared_ptr<platform::ChildProcess> child = std::move(*started);
  auto run = read_program_run(child, limit);
  auto timed = co_await base::with_timeout(std::move(run), kVersionWait);
  if (!timed) {
    // Killed and reaped now rather than left running past its deadline.
    child->kill();
    co_await base::wait_for_exit(child);
    co_return std::optional<ProgramRun>{};
  }
  co_return std::optional<ProgramRun>(std::move(*timed));
}

std::uint64_t elapsed_ms(SteadyClock::time_point start) {
  const auto passed = SteadyClock::now() - start;
  if (passed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(passed).count());
}

asio::awaitable<std::expected<void, BridgeError>> check_cli_version(const BridgeConfig& config) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(config.cli_program, error)) {
    co_return std::unexpected(BridgeError::cli_not_found(config.cli_program.string()));
  }
  const auto pin = providers::connections::parse_release_version(config.pinned_version);
  if (!pin) {
    co_return std::unexpected(BridgeError::version_unchecked("app pin is not a semver: \"" + config.pinned_version +
                                                             "\" is not MAJOR.MINOR.PATCH[-PRE][+BUILD]"));
  }
  std::vector<std::string> arguments = {"--version"};
  auto version_run = run_program_briefly(config, std::move(arguments), kMaxVersionOutput);
  auto run = co_await std::move(version_run);
  if (!run) co_return std::unexpected(BridgeError::version_unchecked("could not run version check: " + run.error()));
  if (!*run) co_return std::unexpected(BridgeError::version_unchecked("version check timed out"));
  const std::optional<ProgramRun>& timed = *run;
  if (!timed->exit.exited_with(0)) {
    co_return std::unexpected(BridgeError::version_unchecked("version check exited " + exit_status_text(timed->exit)));
  }
  const std::string word = first_word(base::repair_utf8(timed->output));
  const auto found = word.empty() ? std::nullopt : providers::connections::parse_release_version(word);
  if (!found) co_return std::unexpected(BridgeError::version_unchecked("version output did not parse"));
  if (found->major != pin->major || found->minor != pin->minor || found->patch != pin->patch ||
      found->pre_release != pin->pre_release || found->build != pin->build) {
    co_return std::unexpected(BridgeError::update_required(canonical_version(*found), config.pinned_version));
  }
  co_return std::expected<void, BridgeError>{};
}

std::optional<std::uint64_t> handle_control_line(ControlState& control, const ControlLine& line,
                                                 const std::function<void(std::string)>& queue) {
  switch (line.kind) {
    case ControlLine::Kind::request:
      queue(reject_control_request(line.request_id));
      return std::nullopt;
    case ControlLine::Kind::other:
      return std::nullopt;
    case ControlLine::Kind::response:
      break;
  }
  if (control.pending_initialize && line.request_id == *control.pending_initialize) {
    control.pending_initialize.reset();
    control.initialize_deadline.reset();
    control.initialize_succeeded = line.success;
    if (control.held_line) {
      queue(std::move(*control.held_line));
      control.held_line.reset();
    }
    request_context_usage(control, queue);
    return std::nullopt;
  }
  if (control.pending_context_usage && line.request_id == *control.pending_context_usage) {
    control.pending_context_usage.reset();
    if (line.success && line.payload) {
      if (auto window = read_context_max_tokens(*line.payload)) {
        control.context_window = window;
        return window;
      }
    }
  }
  return std::nullopt;
}

void request_context_usage(ControlState& control, const std::function<void(std::string)>& queue) {
  if (!control.initialize_succeeded || control.pending_context_usage) return;
  ++control.request_counter;
  std::string id = "corvanel-ctx-" + std::to_string(control.request_counter);
  queue(send_control_request(id, "get_context_usage"));
  control.pending_context_usage = std::move(id);
}

void on_initialize_deadline(ControlState& control, const std::function<void(std::string)>& queue) {
  control.pending_initialize.reset();
  control.initialize_deadline.reset();
  if (control.held_line) {
    queue(std::move(*control.held_line));
    control.held_line.reset();
  }
  request_context_usage(control, queue);
}

std::optional<BridgeError> cli_result_error(const CliStreamLine& line, const ToolBatch& batch) {
  switch (line.kind) {
    case CliStreamLine::Kind::assistant:
      if (!line.error_code) return std::nullopt;
      if (*line.error_code == "authentication_error" || *line.error_code == "authentication_failed") {
        return BridgeError::not_signed_in();
      }
      return BridgeError::cli_failed(line.error_text.value_or(*line.error_code));
    case CliStreamLine::Kind::user_tool_results:
      for (const std::string& id : line.tool_use_ids) {
        if (auto refused = check_refused_tool_call(batch, id)) return BridgeError::tool_batch_failed(*refused);
      }
      return std::nullopt;
    case CliStreamLine::Kind::result:
      if (!line.is_error) return BridgeError::cli_failed("CLI finished without a completed message");
      return BridgeError::cli_failed(line.error_text.value_or(line.subtype));
    default:
      return std::nullopt;
  }
}

asio::awaitable<StepOutcome> read_cli_stream(SteadyClock::time_point start, CliSession& session,
                                             const BridgeConfig& config, const engine::EngineRequest& request,
                                             const engine::EngineEventSender& events, StepAccumulator& acc,
                                             StepTiming& timing) {
  Reading r{session, config, request, events, acc, timing, start, "mcp__" + config.mcp_server_name + "__"};
  const base::Clock& clock = base::real_clock();
  auto ex = co_await asio::this_coro::executor;
  std::optional<TimePoint> delivery_deadline;
  for (;;) {
    if (!delivery_deadline && session.batch.sealed && !tool_batch_complete(session.batch)) {
      delivery_deadline = clock.now() + config.tool_call_wait;
    }
    std::optional<TimePoint> wake;
    if (delivery_deadline) wake = delivery_deadline;
    if (session.control.initialize_deadline) wake = wake ? std::min(*wake, *session.control.initialize_deadline)
                                                         : *session.control.initialize_deadline;
    // The receive ends by the request's cancellation, or by a deadline when one is armed.
    base::CancelSignal interrupt = request.cancel;
    base::CancelSignal stop_timer;
    if (wake) {
      interrupt = request.cancel.child();
      base::spawn(ex, wake_at(*wake, interrupt, stop_timer), "bridge deadline");
    }
    auto receive = session.inbox.receive(interrupt);
    auto received = co_await std::move(receive);
    stop_timer.cancel();

    PassResult result;
    if (!received && received.error() == base::ChannelError::cancelled) {
      if (request.cancel.is_cancelled()) co_return BridgeError::aborted();
      const TimePoint now = clock.now();
      if (delivery_deadline && now >= *delivery_deadline) {
        co_return BridgeError::incomplete_delivery(session.batch.intents.size(), session.batch.matched.size());
      }
      if (session.control.initialize_deadline && now >= *session.control.initialize_deadline) {
        on_initialize_deadline(session.control, r.queuer());
      }
    } else if (!received) {
      // Every source has ended: the output is over.
      result = co_await handle_stdout(r, base::LineRead{base::LineRead::Kind::end, {}});
    } else if (auto* line = std::get_if<base::LineRead>(&*received)) {
      result = co_await handle_stdout(r, std::move(*line));
    } else if (auto* message = std::get_if<ToolServerMessage>(&*received)) {
      result = handle_call_message(r, std::move(*message));
    } else {
      session.call_channel_open = false;
    }
    if (result) co_return std::move(*result);
  }
}

asio::awaitable<LaunchResult> run_bridge_turn(const CliLaunchSpec& spec, SteadyClock::time_point start,
                                              const BridgeConfig& config, const engine::EngineRequest& request,
                                              const engine::EngineEventSender& events, StepAccumulator& accumulator,
                                              StepTiming& timing) {
  const auto fail = [](BridgeError error) { return LaunchResult{StepOutcome(std::move(error)), std::nullopt}; };
  if (auto gate = co_await check_cli_version(config); !gate) co_return fail(std::move(gate.error()));
  timing.gate_ms = elapsed_ms(start);

  auto blocks = render_transcript(request.messages);
  if (!blocks) co_return fail(BridgeError::setup_failed("could not generate the transcript boundary token"));
  std::string user_line = write_user_message(std::move(*blocks));

  const std::string token = base::random_hex_token();
  auto [call_sender, call_receiver] = base::channel<ToolServerMessage>(kCallChannelSlots);
  auto tools = build_bridge_tool_list(request.tools);
  if (!tools) co_return fail(BridgeError::setup_failed(tools.error()));
  auto server = co_await start_bridge_server(std::move(*tools), std::move(call_sender), token);
  if (!server) co_return fail(BridgeError::setup_failed(server.error()));

  auto files = write_turn_files(config, server->port, token, request.system);
  if (!files) {
    co_await shutdown_bridge_server(std::move(*server));
    co_return fail(BridgeError::setup_failed("turn files: " + files.error()));
  }

  std::vector<std::string> names;
  for (const engine::ToolDefinition& tool : request.tools) names.push_back(tool.name);
  platform::ChildOptions options;
  options.arguments = build_cli_args(config, *files, names, request.model, request.thinking_level);
  options.environment = environment_entries(spec.environment);
  options.working_dir = files->cwd;
  timing.setup_ms = elapsed_ms(start);
  const auto spawn_start = SteadyClock::now();
  auto started = platform::ChildProcess::start(spec.cli_program, options);
  timing.spawn_ms = elapsed_ms(spawn_start);
  if (!started) {
    co_await shutdown_bridge_server(std::move(*server));
    if (started.error().error == ENOENT) co_return fail(BridgeError::cli_not_found(spec.cli_program.string()));
    co_return fail(BridgeError::cli_start_failed(started.error().text));
  }

  auto ex = co_await asio::this_coro::executor;
  CliSession session;
  session.child = std::move(*started);
  auto [stdin_sender, stdin_receiver] = base::unbounded_channel<std::string>();
  session.stdin_queue = stdin_sender;
  base::spawn(ex, write_cli_stdin(std::move(stdin_receiver), session.child->take_stdin()), "bridge stdin");
  session.stderr_tail = std::make_shared<StderrTail>();
  base::spawn(ex, drain_cli_stderr(session.child->take_stderr(), session.stderr_tail), "bridge stderr");
  auto [inbox_sender, inbox_receiver] = base::channel<SessionInput>(kSessionInputSlots);
  session.inbox = std::move(inbox_receiver);
  base::spawn(ex, pump_cli_stdout(base::LineReader(ex, session.child->take_stdout(), kMaxOutputLine), inbox_sender),
              "bridge stdout");
  base::spawn(ex, forward_tool_calls(std::move(call_receiver), std::move(inbox_sender)), "bridge calls");
  session.batch = new_tool_batch(request.tools);
  session.control.held_line = std::move(user_line);
  session.control.pending_initialize = "corvanel-init-1";
  (void)stdin_sender.send(send_control_request("corvanel-init-1", "initialize"));
  session.control.initialize_deadline = base::real_clock().now() + config.initialize_wait;
  session.files = std::move(*files);
  session.server = std::move(*server);
  session.held.spec = spec;

  StepOutcome outcome = co_await read_cli_stream(start, session, config, request, events, accumulator, timing);
  co_return LaunchResult{std::move(outcome), std::move(session)};
}

asio::awaitable<void> close_cli_session(CliSession session) {
  const auto start = SteadyClock::now();
  if (session.child) {
    if (!session.child->has_exited()) {
      auto exited = base::wait_for_exit(session.child);
      auto graced = co_await base::with_timeout(std::move(exited), std::chrono::seconds(1));
      if (!graced) session.child->kill();
    }
    co_await base::wait_for_exit(session.child);
  }
  for (auto& [id, reply] : session.waiting_calls) (void)reply.try_send(ToolCallClosed{});
  session.waiting_calls.clear();
  if (session.server) {
    BridgeServer server = std::move(*session.server);
    session.server.reset();
    co_await shutdown_bridge_server(std::move(server));
  }
  session.stdin_queue.reset();
  if (session.stderr_tail) {
    // The last lines are the ones that tell why: the pipe's end is waited for, briefly, since
    // something the program started may hold it open.
    (void)co_await base::with_timeout(session.stderr_tail->drained.wait(), kStderrDrainWait);
    const std::string tail = session.stderr_tail->text();
    // The tail is bounded by its own buffer (kMaxStderrTail) and logged whole.
    if (!tail.empty()) log::debug(kTurnLog, "claude CLI stderr (process closed) stderr={:whole}", log::Whole{tail});
  }
  session.files = TurnFiles();
  log::debug(log::kTimingTarget, "bridge.cleanup cleanup_ms={} turns_served={}", elapsed_ms(start),
             session.turns_served);
}

std::expected<std::optional<engine::StopReason>, ToolBatchError> handle_tool_server_message(CliSession& session,
                                                                                          ToolServerMessage message) {
  if (auto* call = std::get_if<PendingToolCall>(&message)) {
    auto admitted = admit_tool_call(session.batch, call->tool_use_id, call->name, call->arguments);
    if (!admitted) {
      (void)call->reply.try_send(ToolCallRefused{admitted.error().text()});
      return std::unexpected(admitted.error());
    }
    session.waiting_calls[*call->tool_use_id] = std::move(call->reply);
  } else {
    const auto& cancel = std::get<ToolCallCancel>(message);
    cancel_tool_call(session.batch, cancel.tool_use_id);
    session.waiting_calls.erase(cancel.tool_use_id);
  }
  return tool_batch_status(session.batch);
}

asio::awaitable<std::optional<BridgeError>> watch_held_output(CliSession& session, SessionInput input) {
  const auto queue = [&session](std::string line) {
    if (session.stdin_queue) (void)session.stdin_queue->send(std::move(line));
  };
  if (std::holds_alternative<CallChannelClosed>(input)) {
    session.call_channel_open = false;
    co_return std::nullopt;
  }
  if (auto* message = std::get_if<ToolServerMessage>(&input)) {
    // A call admitted now waits with the others for the next step's results.
    auto status = handle_tool_server_message(session, std::move(*message));
    if (!status) co_return BridgeError::tool_batch_failed(status.error());
    co_return std::nullopt;
  }
  base::LineRead& read = std::get<base::LineRead>(input);
  if (read.kind == base::LineRead::Kind::failed) co_return BridgeError::cli_start_failed("stdout read failed: " + read.text);
  if (read.kind == base::LineRead::Kind::too_long) co_return BridgeError::malformed_stream();
  if (read.kind == base::LineRead::Kind::end) {
    BridgeError ended = co_await output_ended_error(session);
    co_return ended;
  }
  if (!base::is_valid_utf8(read.text)) {
    co_return BridgeError::cli_start_failed("stdout read failed: stream did not contain valid UTF-8");
  }
  const std::string& line = read.text;
  if (line.find_first_not_of(" \t\r\n\f\v") == std::string::npos) co_return std::nullopt;
  if (auto control = parse_control_line(line)) {
    (void)handle_control_line(session.control, *control, queue);
    co_return std::nullopt;
  }
  auto parsed = parse_cli_stream_event(line);
  if (!parsed) co_return BridgeError::malformed_stream();
  if (parsed->kind == CliStreamLine::Kind::stream_event) {
    if (!session.batch.matched.empty()) {
      co_return BridgeError::tool_batch_failed(ToolBatchError{ToolBatchErrorKind::moved_on_while_waiting, {}});
    }
    co_return std::nullopt;
  }
  co_return cli_result_error(*parsed, session.batch);
}

}  // namespace corvanel::bridge
