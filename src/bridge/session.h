#pragma once
// One running Claude Code program and everything that lives and dies with it, the fresh
// launch that makes it, the reader of one step's output and the close. Used by the step
// driver (bridge_engine.cpp) and the tests; the coroutine kit's headers come with it.
#include "base/async/cancel.h"
#include "base/async/channel.h"
#include "base/async/child_io.h"
#include "base/async/clock.h"
#include "bridge/config.h"
#include "bridge/errors.h"
#include "bridge/launch_spec.h"
#include "bridge/stream_lines.h"
#include "bridge/tool_batch.h"
#include "bridge/tool_server.h"
#include "engine/engine.h"
#include "engine/reply_bound.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanel::bridge {

// A line of the program's output longer than this fails the step as malformed: far above what
// echoed tool results with images reach, and a bound on what a broken program can make us hold.
inline constexpr std::size_t kMaxOutputLine = 256u << 20;
inline constexpr std::size_t kMaxStderrTail = 65'536;
inline constexpr auto kVersionWait = std::chrono::seconds(5);
inline constexpr std::size_t kMaxVersionOutput = 4096;

// The last 64 KiB of the program's standard error. `drained` fires once the pipe reached its
// end (the program and whatever it left holding the pipe are gone) or its read failed.
struct StderrTail {
  std::mutex mutex;
  std::string bytes;
  base::CancelSignal drained;
  void append_line(std::string_view line);
  std::string text();  // decoded, invalid sequences replaced
};

// What the bridge knows of the control protocol of one session.
struct ControlState {
  std::optional<std::uint64_t> context_window;
  std::optional<std::string> pending_initialize;
  std::optional<std::string> held_line;
  std::optional<base::Clock::time_point> initialize_deadline;
  std::optional<std::string> pending_context_usage;
  std::uint64_t request_counter = 1;
  bool initialize_succeeded = false;
};

struct HeldState {
  CliLaunchSpec spec;
  std::vector<engine::EngineMessage> transcript;
  std::vector<std::pair<std::string, std::string>> pending_calls;  // tool-use id, tool name
};

struct StepTiming {
  std::optional<std::uint64_t> first_stdout_ms;
  std::optional<std::uint64_t> first_token_ms;
  std::uint64_t gate_ms = 0;
  std::uint64_t setup_ms = 0;
  std::uint64_t spawn_ms = 0;
  bool reused = false;
};

// What a block of the reply being read is.
struct OpenBlock {
  enum class Kind { text, thinking, ignored, tool_use };
  Kind kind = Kind::ignored;
  std::size_t position = 0;
  std::string tool_use_id;
  std::string tool_name;
  std::string input;
};

struct StepAccumulator {
  engine::EngineUsage usage;
  std::vector<engine::EnginePart> content;
  std::map<std::uint64_t, OpenBlock> open_blocks;
  std::optional<std::string> stop_reason;
  bool message_started = false;
  // The reply's text, thinking and tool input together: the program states no output limit,
  // so the ceiling bounds it; a step that passes it ends there as a length stop.
  engine::ReplyBudget budget{engine::kReplyCeilingBytes};
};

struct StepFinished {
  std::vector<engine::EnginePart> message;
  engine::EngineUsage usage;
  engine::StopReason stop_reason = engine::StopReason::stop;
};
using StepOutcome = std::variant<StepFinished, BridgeError>;

// What reaches the session's current reader, in the order it arrived: the program's output
// lines and the tool server's calls, through one channel, so that the reader waits on one
// receive (a receive that loses a race to another would drop what it took).
struct CallChannelClosed {};
using SessionInput = std::variant<base::LineRead, ToolServerMessage, CallChannelClosed>;
inline constexpr std::size_t kSessionInputSlots = 4;

struct CliSession {
  CliSession() = default;
  CliSession(CliSession&&) = default;
  CliSession& operator=(CliSession&&) = default;

  ControlState control;
  std::shared_ptr<platform::ChildProcess> child;
  base::Receiver<SessionInput> inbox;
  ToolBatch batch;
  bool call_channel_open = true;
  HeldState held;
  TurnFiles files;
  std::map<std::string, base::Sender<ToolCallReply>> waiting_calls;
  std::shared_ptr<StderrTail> stderr_tail;
  std::optional<base::UnboundedSender<std::string>> stdin_queue;
  std::optional<BridgeServer> server;
  std::uint32_t turns_served = 1;
};

// Milliseconds since `start` on the monotonic clock, saturating.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The first `limit` bytes of a short run's standard output (the rest is read and dropped),
// and its exit. A short run has its standard error on the null device.
struct ProgramRun {
  std::string output;
  platform::ChildExit exit;
};
boost::asio::awaitable<ProgramRun> read_program_run(std::shared_ptr<platform::ChildProcess> child, std::size_t limit);
// Starts a short run of the program with `arguments` and waits at most 5 s for its end; a run
// still going then is killed. Unexpected: the start's error text; nullopt inside: timed out.
boost::asio::awaitable<std::expected<std::optional<ProgramRun>, std::string>> run_program_briefly(
    const BridgeConfig& config, std::vector<std::string> arguments, std::size_t limit);

// The version gate: the program exists, runs "--version" within 5 s and reports the pin.
boost::asio::awaitable<std::expected<void, BridgeError>> check_cli_version(const BridgeConfig& config);

// Handling of one control line; the context window when this line taught it.
std::optional<std::uint64_t> handle_control_line(ControlState& control, const ControlLine& line,
                                                 const std::function<void(std::string)>& queue);
void request_context_usage(ControlState& control, const std::function<void(std::string)>& queue);
void on_initialize_deadline(ControlState& control, const std::function<void(std::string)>& queue);
// The error a non-stream line of the program means for the step, if any.
std::optional<BridgeError> cli_result_error(const CliStreamLine& line, const ToolBatch& batch);

// The fresh launch and its first step: the outcome with the session, or the launch's error.
struct LaunchResult {
  StepOutcome outcome;
  std::optional<CliSession> session;
};
boost::asio::awaitable<LaunchResult> run_bridge_turn(const CliLaunchSpec& spec,
                                                     std::chrono::steady_clock::time_point start,
                                                     const BridgeConfig& config, const engine::EngineRequest& request,
                                                     const engine::EngineEventSender& events,
                                                     StepAccumulator& accumulator, StepTiming& timing);

// Reads one step of the session's output.
boost::asio::awaitable<StepOutcome> read_cli_stream(std::chrono::steady_clock::time_point start, CliSession& session,
                                                    const BridgeConfig& config, const engine::EngineRequest& request,
                                                    const engine::EngineEventSender& events,
                                                    StepAccumulator& accumulator, StepTiming& timing);

// Applies one tool-server message to the session's batch and waiting calls: the batch's
// status, or the error that breaks it (a refused call has been answered so).
std::expected<std::optional<engine::StopReason>, ToolBatchError> handle_tool_server_message(CliSession& session,
                                                                                          ToolServerMessage message);

// What one input of a held session means: nothing keeps it held, an error ends the hold.
// Blank lines and control traffic keep it; any stream event while calls wait, a result line,
// an output that ends or breaks, or a call that breaks the batch end it.
boost::asio::awaitable<std::optional<BridgeError>> watch_held_output(CliSession& session, SessionInput input);

// Ends the program (after a second's grace, SIGKILL to its group), answers every waiting call
// Closed, stops the tool server and removes the turn folder.
boost::asio::awaitable<void> close_cli_session(CliSession session);

}  // namespace corvanel::bridge
