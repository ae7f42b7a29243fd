/*
 * Drives the bridge engine end to end against a fake command-line program, whose shell body prints
 * stream lines and whose launches leave files such as args, env and stdin for the test to read. A
 * test sets the body, runs a step, collects its events and checks how it ended. For tool steps the
 * test also plays the program's other side, posting MCP calls over local HTTP to the server named
 * in the recorded arguments. The held-session tests add a reuse pool, so a program outlives its
 * step. Bodies tend to end in a long sleep, so a step has to end because of what it read and not
 * because the program exited.
 */
#include "bridge/bridge_engine.h"
#include "bridge/config.h"
#include "bridge/reuse_pool.h"
#include "bridge/session.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "engine/reply_bound.h"
#include "support/fake_claude.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "step_events.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvanel::bridge {
namespace {

namespace asio = boost::asio;
using corvanel::testing::FakeClaude;
using corvanel::testing::TempDir;

using step_test::StepEvents;
using step_test::collect;

engine::EngineRequest text_request(std::string text) {
  engine::EngineRequest request;
  // The engine takes its model from make_bridge_engine: the first test expects "--model sonnet" in
  // the arguments although the request says otherwise.
  request.model = "ignored";
  request.messages.push_back(engine::EngineMessage{{engine::TextPart{std::move(text)}}, engine::MessageRole::user});
  request.system = "You are a tutor.";
  return request;
}

// Gives each test its own folder, fake program and configuration. The configuration is read when
// an engine is made, so a test changes it first and then calls run.
class BridgeEngineTest : public ::testing::Test {
 protected:
  BridgeEngineTest() : fake(dir.path()) {
    // The pinned version has to equal the one the fake reports when no version action is set;
    // otherwise the version gate would refuse every ordinary step.
    config = bridge_config(dir.path() / "data", "2.1.318");
    config.cli_program = fake.program();
    config.config_dir = dir.path() / "claude-config";
    config.extra_environment = {{"EXTRA_FOR_TESTS", "1"}};
  }

  // Makes a new engine for each call and blocks until the event stream has ended. What carries
  // over from one call to the next is in the configuration, above all the reuse pool if there is
  // one.
  StepEvents run(engine::EngineRequest request) {
    auto engine = make_bridge_engine(rt.executor(), config, "sonnet");
    return rt.block_on(collect(engine->run(std::move(request))));
  }

  // The order of these members matters. The runtime is destroyed last, after the configuration and
  // the pool it may hold, and the folder has to exist before the fake that is built in it.
  base::Runtime rt{2};
  TempDir dir;
  FakeClaude fake;
  BridgeConfig config;
};

TEST_F(BridgeEngineTest, ATextTurnStreamsItsDeltasAndEndsWithTheMessage) {
  fake.set_body(fake.print_reply(FakeClaude::text_message({"Hel", "lo"})) + "sleep 600\n");
  ::setenv("ANTHROPIC_API_KEY", "sk-must-not-reach-the-program", 1);
  const StepEvents events = run(text_request("Hi"));
  ::unsetenv("ANTHROPIC_API_KEY");
  ASSERT_FALSE(events.all.empty());
  EXPECT_TRUE(std::holds_alternative<engine::Started>(events.all.front().value));
  // The text gathered from the deltas and the text of the final reply are checked separately.
  // "Hel" and "lo" arrive as two events but end up as one part.
  EXPECT_EQ(events.text, "Hello");
  const engine::Done* done = events.done();
  ASSERT_NE(done, nullptr) << (events.failed() ? events.failed()->error.message : "no terminal event");
  EXPECT_EQ(done->stop_reason, engine::StopReason::stop);
  ASSERT_EQ(done->reply.parts.size(), 1u);
  EXPECT_EQ(std::get<engine::TextPart>(done->reply.parts[0]).text, "Hello");
  EXPECT_EQ(done->reply.usage, (engine::EngineUsage{12, 7, 3, 0}));

  // The first line is the initialize request, then the transcript as one user message.
  std::istringstream stdin_lines(fake.recorded("stdin"));
  std::string first;
  std::string second;
  std::getline(stdin_lines, first);
  std::getline(stdin_lines, second);
  EXPECT_EQ(first, R"({"type":"control_request","request_id":"corvanel-init-1","request":{"subtype":"initialize"}})");
  EXPECT_EQ(second,
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"Hi"}]},"parent_tool_use_id":null})");
  const std::string args = fake.recorded("args");
  // Arguments are recorded one to a line, so matching across the newlines proves that each value
  // directly follows its flag.
  EXPECT_NE(args.find("--model\nsonnet\n--effort\nmedium\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--system-prompt-file\n"), std::string::npos);
  const std::string env = fake.recorded("env");
  // The search is for the value, so it would be found under any variable name. The positive checks
  // below show that the environment was recorded at all.
  EXPECT_EQ(env.find("sk-must-not-reach-the-program"), std::string::npos);
  EXPECT_NE(env.find("CLAUDE_CONFIG_DIR=" + config.config_dir->string()), std::string::npos);
  EXPECT_NE(env.find("MCP_TOOL_TIMEOUT=1800000"), std::string::npos);
  EXPECT_NE(env.find("EXTRA_FOR_TESTS=1"), std::string::npos);
  // The program ran in the turn folder's cwd, which the close removed.
  const std::string cwd = fake.recorded("cwd");
  EXPECT_NE(cwd.find("/corvanel-turn-"), std::string::npos);
  // The recorded path ends in a newline, which has to go first: a path with the newline would not
  // exist in any case, and the check would prove nothing.
  EXPECT_FALSE(std::filesystem::exists(cwd.substr(0, cwd.size() - 1)));
}

TEST_F(BridgeEngineTest, TheVersionGateRefusesWhatIsNotThePinnedProgram) {
  // Being close is not enough: a later patch and a suffix such as -beta both count as another
  // version. Output that is blank, or that has the right version only after 5000 spaces, is
  // reported as not parsed, and a failing exit status is reported as such.
  const std::pair<std::string, std::string> cases[] = {
      {"echo '2.1.319 (Claude Code)'; exit 0\n", "Claude CLI update required: found 2.1.319, Corvanel pins 2.1.318"},
      {"echo '2.1.318-beta'; exit 0\n", "Claude CLI update required: found 2.1.318-beta, Corvanel pins 2.1.318"},
      {"printf '\\n\\n  \\n'; exit 0\n",
       "Claude CLI version could not be checked \u2014 check the installation (version output did not parse)"},
      {"echo broken; exit 2\n",
       "Claude CLI version could not be checked \u2014 check the installation (version check exited exit status: 2)"},
      {"head -c 5000 /dev/zero | tr '\\0' ' '; echo 2.1.318; exit 0\n",
       "Claude CLI version could not be checked \u2014 check the installation (version output did not parse)"},
  };
  for (const auto& [action, text] : cases) {
    fake.set_version_action(action);
    const StepEvents events = run(text_request("Hi"));
    ASSERT_NE(events.failed(), nullptr) << action;
    EXPECT_EQ(events.failed()->error.message, text);
    EXPECT_EQ(events.failed()->error.kind, engine::EngineErrorKind::other);
    EXPECT_TRUE(fake.recorded("args").empty()) << "no session was started";
  }
  // A folder exists at this path but is no program, and it gets the same message as a missing one.
  config.cli_program = dir.path();
  EXPECT_EQ(run(text_request("Hi")).failed()->error.message, "CLI not found at " + dir.path().string());
  config.pinned_version = "two";
  // The working program is put back so that the malformed pin is the only thing left to refuse.
  config.cli_program = fake.program();
  EXPECT_TRUE(run(text_request("Hi")).failed()->error.message.find("(app pin is not a semver: ") != std::string::npos);
}

TEST_F(BridgeEngineTest, AVersionRunThatHangsIsStoppedAtItsDeadline) {
  // The test sets no deadline of its own, so it runs for as long as the configuration's default.
  fake.set_version_action("sleep 600\n");
  const StepEvents events = run(text_request("Hi"));
  ASSERT_NE(events.failed(), nullptr);
  EXPECT_EQ(events.failed()->error.message,
            "Claude CLI version could not be checked \u2014 check the installation (version check timed out)");
}

TEST_F(BridgeEngineTest, AProgramThatBreaksOffFailsTheStepWithWhatItDid) {
  // Endings and bad output are told apart. An exit code is reported as a number and a signal as
  // "signal"; \377 is a byte that cannot occur in UTF-8; and a "success" result with no message
  // before it is still a failure. The rows that sleep must fail on the line they print, since the
  // program does not exit by itself in time.
  const std::pair<std::string, std::string> cases[] = {
      {"exit 3\n", "CLI exited unexpectedly (exit 3)"},
      {"kill -9 $$\n", "CLI exited unexpectedly (exit signal)"},
      // Its output closed while it runs on: the step ends when it exits.
      {"exec 1>&-; sleep 0.2; exit 0\n", "CLI exited unexpectedly (exit 0)"},
      {"echo 'not json'; sleep 600\n", "malformed stream output"},
      {"printf '\\377\\n'; sleep 600\n", "CLI failed to start: stdout read failed: stream did not contain valid UTF-8"},
      {"echo '{\"type\":\"result\",\"subtype\":\"success\"}'; sleep 600\n",
       "CLI failed: CLI finished without a completed message"},
      {"echo '{\"type\":\"assistant\",\"error\":\"authentication_failed\"}'; sleep 600\n",
       "not signed in to Claude \u2014 connect Claude in Corvanel's settings"},
  };
  for (const auto& [body, text] : cases) {
    fake.set_body(body);
    const StepEvents events = run(text_request("Hi"));
    ASSERT_NE(events.failed(), nullptr) << body;
    EXPECT_EQ(events.failed()->error.message, text) << body;
  }
}

// A program whose reply runs past the reply ceiling (6 MB of text; the program states no output
// limit): the step is cut at the ceiling and ends as a length stop with what came.
TEST_F(BridgeEngineTest, AReplyPastTheCeilingIsCutToALengthStop) {
  // With no deltas the message is just its frame. It is cut after the third line, the block start,
  // so that the generated deltas land inside the text block; a change in the lines text_message
  // gives would move that cut.
  std::vector<std::string> lines = FakeClaude::text_message({});
  const std::vector<std::string> opening(lines.begin(), lines.begin() + 3);  // init, message start, block start
  const std::vector<std::string> closing(lines.begin() + 3, lines.end());
  const std::string delta = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
                            R"("delta":{"type":"text_delta","text":")" + std::string(1000, 'a') + R"("}}})";
  // The shell repeats one 1000-character delta 6000 times, which keeps the script small. The
  // single quotes work because the JSON contains none, and "|| exit 0" ends the loop once nobody
  // reads the output any more.
  fake.set_body(fake.print_reply(opening) + "L='" + delta +
                "'\ni=0; while [ $i -lt 6000 ]; do echo \"$L\" || exit 0; i=$((i+1)); done\n" +
                fake.print_reply(closing) + "sleep 600\n");
  const StepEvents events = run(text_request("Hi"));
  const engine::Done* done = events.done();
  ASSERT_NE(done, nullptr) << events.why();
  EXPECT_EQ(done->stop_reason, engine::StopReason::length);
  ASSERT_EQ(done->reply.parts.size(), 1u);
  const std::string& kept = std::get<engine::TextPart>(done->reply.parts[0]).text;
  EXPECT_LE(kept.size(), engine::kReplyCeilingBytes);
  // The lower bound shows that the cut comes near the ceiling and not long before it: less than
  // kReplyPartBytes plus one 1000-byte delta may be missing.
  EXPECT_GT(kept.size(), engine::kReplyCeilingBytes - engine::kReplyPartBytes - 1000);
  // What was streamed and what the final reply holds must be the same text, so a listener has not
  // seen anything that the stored reply lacks.
  EXPECT_EQ(kept, events.text);
}

TEST_F(BridgeEngineTest, AFloodOnStandardErrorAndBytesThatAreNotUtf8ThereDoNotStopTheStep) {
  // The 3 MB go out before the reply. If standard error were not drained meanwhile, its pipe would
  // fill and the program would block before printing anything. The invalid byte is tolerated here,
  // whereas on standard output it ends the step.
  fake.set_body("printf 'bad \\377 line\\n' >&2; head -c 3000000 /dev/zero | tr '\\0' 'e' | fold -w 100 >&2\n" +
                fake.print_reply(FakeClaude::text_message({"fine"})) + "sleep 600\n");
  const StepEvents events = run(text_request("Hi"));
  ASSERT_NE(events.done(), nullptr) << (events.failed() ? events.failed()->error.message : "");
  EXPECT_EQ(events.text, "fine");
}

// When the program is closed, its last 64 KiB of standard error (every byte of it, also what
// it wrote just before it ended) go to the turn log at debug level; what came before is gone.
TEST_F(BridgeEngineTest, TheLast64KiBOfStandardErrorAreLoggedWhenTheProgramCloses) {
  std::string written = "first-line\n";
  for (int i = 0; written.size() < 100'000; ++i) written += "stderr line " + std::to_string(i) + " of the program\n";
  written += "last-line\n";
  corvanel::testing::write_file(dir.path() / "stderr.txt", written);
  // With exec the sleep takes the shell's place, so the process being closed is the one that holds
  // standard error, and no child is left to keep the pipe open. Printing from a file keeps the
  // bytes exactly as built above.
  fake.set_body("cat '" + (dir.path() / "stderr.txt").string() + "' >&2\n" +
                fake.print_reply(FakeClaude::text_message({"fine"})) + "exec sleep 600\n");
  corvanel::testing::LogCapture log;
  const StepEvents events = run(text_request("Hi"));  // ends once the program is closed
  ASSERT_NE(events.done(), nullptr) << events.why();
  // The tail is counted in bytes and so may begin in the middle of a line. More than 100,000 bytes
  // were written, which puts "first-line" well outside it.
  const std::string expected = written.substr(written.size() - kMaxStderrTail);
  ASSERT_EQ(kMaxStderrTail, 65'536u);
  const std::string text = log.text();
  EXPECT_NE(text.find("corvanel_bridge::turn debug claude CLI stderr (process closed) stderr=\"" + expected + "\"\n"),
            std::string::npos)
      << text.substr(0, 2000);
  EXPECT_EQ(text.find("first-line"), std::string::npos);
}

// The step is cancelled while the program is known to be running: the pid file appears after the
// init line has been printed, and the body then sleeps.
TEST_F(BridgeEngineTest, AnAbortedStepEndsAtOnceAndStopsTheProgram) {
  fake.set_body(fake.print_reply({R"({"type":"system","subtype":"init"})"}) + "echo $$ > \"$D/pid\"; sleep 600\n");
  engine::EngineRequest request = text_request("Hi");
  base::CancelSignal cancel;
  request.cancel = cancel;
  auto engine = make_bridge_engine(rt.executor(), config, "sonnet");
  auto events = engine->run(std::move(request));
  // Nobody is reading the events yet, so the step has to get this far on the runtime's own
  // threads.
  ASSERT_TRUE(fake.wait_for("pid"));
  cancel.cancel();
  const StepEvents got = rt.block_on(collect(std::move(events)));
  ASSERT_NE(got.failed(), nullptr);
  EXPECT_EQ(got.failed()->error.message, "request was aborted");
  EXPECT_EQ(got.failed()->error.kind, engine::EngineErrorKind::cancelled);
  const pid_t pid = std::stoi(fake.recorded("pid"));
  // Signal 0 only asks whether the process exists, and a killed process that has not been waited
  // for still does. The call therefore fails only after the reap.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped by the close
}

TEST_F(BridgeEngineTest, AProgramThatNeverAnswersInitializeGetsTheConversationAfterTheWait) {
  // Shortened so that the test does not sit out the default wait. Silence here is no error: the
  // conversation is sent anyway, as the recorded user message shows.
  config.initialize_wait = std::chrono::seconds(1);
  fake.set_answers_initialize(false);
  fake.set_body(fake.print_reply(FakeClaude::text_message({"late but fine"})) + "sleep 600\n");
  const StepEvents events = run(text_request("Hi"));
  ASSERT_NE(events.done(), nullptr) << events.why();
  EXPECT_EQ(events.text, "late but fine");
  EXPECT_NE(fake.recorded("stdin").find(R"("type":"user")"), std::string::npos);
}

// A message that stops for a tool whose MCP call never comes.
TEST_F(BridgeEngineTest, AToolCallThatNeverArrivesFailsTheStepAfterTheWait) {
  config.tool_call_wait = std::chrono::seconds(1);
  const auto event = [](const std::string& inner) { return R"({"type":"stream_event","event":)" + inner + "}"; };
  // The message is complete and stops for a tool, but the test posts no tools/call. The stream
  // alone must not finish the step, because a program that was not waiting on its call could not
  // be given the result.
  fake.set_body(fake.print_reply({
                    event(R"({"type":"message_start","message":{"usage":{"input_tokens":4}}})"),
                    event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"mcp__corvanel__read"}})"),
                    event(R"({"type":"content_block_stop","index":0})"),
                    event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"),
                    event(R"({"type":"message_stop"})"),
                }) +
                "sleep 600\n");
  engine::EngineRequest request = text_request("Read");
  // Tools are declared under their bare name; in the stream the program uses it with the prefix
  // mcp__corvanel__.
  request.tools.push_back({"read", "Reads.", Json{{"type", "object"}}});
  const StepEvents events = run(std::move(request));
  ASSERT_NE(events.failed(), nullptr);
  EXPECT_EQ(events.failed()->error.message,
            "the Claude CLI did not deliver all 1 tool calls of its batch (0 arrived) \u2014 retry the turn");
}

TEST_F(BridgeEngineTest, ANativeToolOrBrokenToolInputFailsTheStep) {
  const auto event = [](const std::string& inner) { return R"({"type":"stream_event","event":)" + inner + "}"; };
  // Each row fails at a different point: a name without the mcp__corvanel__ prefix at the start of
  // its block, the unfinished JSON {"a": when its block stops, a tool stop without any tool block
  // at the end of the message, and a refusal, which is reported as the model's own.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"Bash"}})")},
       "unsupported native tool call: Bash"},
      {{event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"mcp__corvanel__read"}})"),
        event(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"),
        event(R"({"type":"content_block_stop","index":0})")},
       "tool intent arguments did not parse as JSON"},
      {{event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"), event(R"({"type":"message_stop"})")},
       "invalid tool batch"},
      {{event(R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})"), event(R"({"type":"message_stop"})")},
       "CLI failed: model refused"},
  };
  for (const auto& [lines, text] : cases) {
    fake.set_body(fake.print_reply(lines) + "sleep 600\n");
    const StepEvents events = run(text_request("Hi"));
    ASSERT_NE(events.failed(), nullptr) << text;
    EXPECT_EQ(events.failed()->error.message, text);
  }
}

// --- The tool server, driven as the program drives it ---

struct HttpAnswer {
  // The status line and headers without the blank line after them, or the whole answer if there is
  // no blank line.
  std::string head;
  std::string body;
};

// Sends one blocking request on a connection and io_context of its own, independent of the
// engine's runtime. An empty token sends no Authorization header. The authorization argument is
// copied in as a complete header line, so a caller can misspell it or pass two lines joined by
// CRLF.
HttpAnswer post_json(std::uint16_t port, const std::string& body, const std::string& token,
                     const std::string& session = "", const std::string& path = "/mcp",
                     const std::optional<std::string>& authorization = std::nullopt) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  if (authorization) request += *authorization + "\r\n";
  if (!session.empty()) request += "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
  request += "\r\n" + body;
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code error;
  // Reads until the server closes the connection, as "Connection: close" asks it to; the end of
  // the stream arrives as an error code and is the normal outcome. A call that the server keeps
  // waiting blocks here, so such calls need a thread of their own.
  asio::read(socket, asio::dynamic_buffer(answer), error);
  const std::size_t split = answer.find("\r\n\r\n");
  return {answer.substr(0, split), split == std::string::npos ? "" : answer.substr(split + 4)};
}

// Gives the value of the first header with this name, or an empty string if there is none.
std::string header_of(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    // Header names are compared without regard to case. The length test comes first so that the
    // colon can be looked up, and the colon keeps a name from matching a longer one that begins
    // with it.
    if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      // Lines were split at \n, so the \r of the line end is still attached and is stripped with
      // the spaces.
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
  }
  return {};
}

// Where the program finds its tool server: the MCP configuration named in its arguments.
struct ToolServerAddress {
  std::uint16_t port = 0;
  std::string url;
  std::string token;
};

// Call this after wait_for("args") and while the program is running: it needs the recorded
// arguments and the configuration file they point to. The path is the line after the flag, as
// arguments are recorded one to a line.
ToolServerAddress tool_server_of(const FakeClaude& fake) {
  std::istringstream args(fake.recorded("args"));
  std::string arg;
  std::string config_path;
  while (std::getline(args, arg)) {
    if (arg == "--mcp-config") std::getline(args, config_path);
  }
  std::ifstream mcp_file(config_path);
  const Json mcp = Json::parse(mcp_file);
  ToolServerAddress address;
  address.url = mcp["mcpServers"]["corvanel"]["url"];
  address.port = static_cast<std::uint16_t>(std::stoi(address.url.substr(address.url.rfind(':') + 1)));
  // Skips the seven characters of "Bearer ".
  address.token = mcp["mcpServers"]["corvanel"]["headers"]["Authorization"].get<std::string>().substr(7);
  return address;
}

// An initialized MCP session's id.
std::string open_mcp_session(const ToolServerAddress& server) {
  const HttpAnswer init = post_json(
      server.port,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
      server.token);
  // The id comes in a response header, and later posts have to send it back. It is empty if the
  // server refused the request, which the tool step test checks before going on.
  return header_of(init.head, "Mcp-Session-Id");
}

// A text block followed by a tool block whose arguments come in two pieces, {"path": and "a.md"},
// neither of which is JSON by itself. The id tu_1 links this message to the calls posted by the
// tests and to the tool result in the next request.
std::vector<std::string> tool_use_message() {
  const auto event = [](const std::string& inner) { return R"({"type":"stream_event","event":)" + inner + "}"; };
  return {
      event(R"({"type":"message_start","message":{"usage":{"input_tokens":4}}})"),
      event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Reading."}})"),
      event(R"({"type":"content_block_stop","index":0})"),
      event(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu_1","name":"mcp__corvanel__read"}})"),
      event(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"),
      event(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a.md\"}"}})"),
      event(R"({"type":"content_block_stop","index":1})"),
      event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"),
      event(R"({"type":"message_stop"})"),
  };
}

// A step whose program streams a message that stops for a call of `read` and then waits.
class BridgeToolStep : public BridgeEngineTest {
 protected:
  // Returns while the step is still open, so that the test can act as the program's tool client.
  // The local engine goes out of scope here, so the event stream has to keep what the step needs.
  engine::EngineEvents start_tool_step() {
    fake.set_body(fake.print_reply(tool_use_message()) + "sleep 600\n");
    engine::EngineRequest request = text_request("Read a.md");
    request.tools.push_back({"read", "Reads a file.", Json{{"type", "object"}}});
    auto engine = make_bridge_engine(rt.executor(), config, "sonnet");
    return engine->run(std::move(request));
  }
};

TEST_F(BridgeToolStep, EndsOnceTheProgramsCallArrives) {
  auto events = start_tool_step();
  ASSERT_TRUE(fake.wait_for("args"));
  const ToolServerAddress server = tool_server_of(fake);
  const std::uint16_t port = server.port;
  const std::string token = server.token;
  EXPECT_EQ(server.url, "http://127.0.0.1:" + std::to_string(port) + "/mcp");

  // Only the exact "Bearer <token>" of the first Authorization header passes. (Spaces around a
  // header's value are not part of it in HTTP: the server's reader drops them.)
  const std::string refused[] = {"Authorization: bearer " + token, "Authorization: Bearer  " + token,
                                 "Authorization: Bearer " + std::string(64, '0'),
                                 "Authorization: Bearer ", "Authorization: Basic x\r\nAuthorization: Bearer " + token};
  for (const std::string& header : refused) {
    // The empty token leaves the header under test as the one credential sent. The rows differ
    // from the right form in one respect each: the case of the scheme, a second space, another
    // token, no token, and a good header that only comes second.
    const HttpAnswer answer = post_json(port, "{}", "", "", "/mcp", header);
    EXPECT_NE(answer.head.find(" 401 "), std::string::npos) << header;
    EXPECT_EQ(answer.body, "unauthorized");
  }
  EXPECT_NE(post_json(port, "{}", "").head.find(" 401 "), std::string::npos);
  // The path is decided before the credentials: without any token an unknown path gives 404 and
  // not 401.
  EXPECT_NE(post_json(port, "{}", "", "", "/elsewhere").head.find(" 404 "), std::string::npos);
  // Header names ignore case, unlike the scheme. The body "{}" is no proper MCP message, so the
  // test asks only that the answer is not 401.
  EXPECT_EQ(post_json(port, "{}", "", "", "/mcp", "authorization: Bearer " + token).head.find(" 401 "),
            std::string::npos);
  const std::string session = open_mcp_session(server);
  ASSERT_FALSE(session.empty());
  const HttpAnswer list = post_json(port, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", token, session);
  EXPECT_NE(list.body.find(R"("annotations":{"readOnlyHint":true})"), std::string::npos) << list.body;

  HttpAnswer call;
  // The server holds this call open until there is a result or the bridge closes, so posting it
  // from the test thread would keep the events below from being collected.
  std::thread caller([&] {
    call = post_json(
        port,
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read","arguments":{"path":"a.md"},"_meta":{"claudecode/toolUseId":"tu_1"}}})",
        token, session);
  });
  const StepEvents got = rt.block_on(collect(std::move(events)));
  // The order is collect, then join: the call ends the step, and closing the program after the
  // step answers the call. The join also makes it valid to read call, which the thread wrote.
  caller.join();
  ASSERT_NE(got.done(), nullptr) << (got.failed() ? got.failed()->error.message : "") << call.head << call.body;
  EXPECT_EQ(got.done()->stop_reason, engine::StopReason::tool_use);
  ASSERT_EQ(got.done()->reply.parts.size(), 2u);
  EXPECT_EQ(std::get<engine::TextPart>(got.done()->reply.parts[0]).text, "Reading.");
  const auto& tool_call = std::get<engine::ToolCallPart>(got.done()->reply.parts[1]);
  EXPECT_EQ(tool_call.id, "tu_1");
  EXPECT_EQ(tool_call.name, "read");
  EXPECT_EQ(tool_call.arguments, (Json{{"path", "a.md"}}));
  // This step's program is closed after the step: the waiting call is answered so.
  EXPECT_NE(call.body.find("bridge closed"), std::string::npos) << call.body;
}

TEST_F(BridgeToolStep, ACallForAnUndeclaredToolIsRefusedAndFailsTheStep) {
  auto events = start_tool_step();
  ASSERT_TRUE(fake.wait_for("args"));
  const ToolServerAddress server = tool_server_of(fake);
  const std::uint16_t port = server.port;
  const std::string token = server.token;
  const std::string session = open_mcp_session(server);
  // Can be posted from the test thread because a refused call is answered at once.
  const HttpAnswer call = post_json(
      port,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"rm","arguments":{},"_meta":{"claudecode/toolUseId":"tu_9"}}})",
      token, session);
  // This is the JSON-RPC code for invalid parameters. The program gets this answer, and the step
  // fails as well with the same text.
  EXPECT_NE(call.body.find(R"("code":-32602)"), std::string::npos) << call.body;
  EXPECT_NE(call.body.find("undeclared tool: rm"), std::string::npos) << call.body;
  const StepEvents got = rt.block_on(collect(std::move(events)));
  ASSERT_NE(got.failed(), nullptr);
  EXPECT_EQ(got.failed()->error.message, "undeclared tool: rm");
}


// --- Held sessions: a step that stops for tools leaves its program waiting on its call ---

// The fake program of these tests: its first launch streams the tool use and, once the test
// has its call's answer, the reply that follows it; a later launch answers at once.
class HeldToolStep : public BridgeEngineTest {
 protected:
  HeldToolStep() {
    // The pool makes the difference from the other fixtures: with it, a program that is waiting on
    // a tool call is kept when its step ends.
    config.reuse_pool = std::make_shared<ReusePool>();
    // A named pipe holds the program back: the shell's read blocks on it until the caller thread
    // writes a line, so the second reply cannot be printed before the call is answered.
    const std::string go = (dir.path() / "go").string();
    ::mkfifo(go.c_str(), 0600);
    const std::string use = fake.print_reply(tool_use_message());
    const std::string after = fake.print_reply(FakeClaude::text_message({"Both", " done"}));
    const std::string fresh = fake.print_reply(FakeClaude::text_message({"Fresh"}));
    // The pids file serves as both marker and counter: if it exists, this is a later launch, and
    // each launch adds a line. The last newline of the fresh reply is cut off so that "; sleep
    // 600" can follow it on the same line.
    fake.set_body("if [ -f \"$D/pids\" ]; then echo $$ >> \"$D/pids\"; " + fresh.substr(0, fresh.size() - 1) +
                  "; sleep 600; fi\necho $$ >> \"$D/pids\"\n" + use + "read -r go < '" + go + "'\n" + after +
                  "sleep 600\n");
  }

  // Also the base of the next request, so the system prompt, tools and chat id stay the same
  // between steps and the held program fits unless a test changes something.
  engine::EngineRequest first_request() {
    engine::EngineRequest request = text_request("Read a.md");
    request.tools.push_back({"read", "Reads a file.", Json{{"type", "object"}}});
    request.chat_id = "chat-1";
    return request;
  }

  // Runs the first step while the "program" calls read; the call's answer arrives later.
  engine::Done first_step() {
    auto engine = make_bridge_engine(rt.executor(), config, "sonnet");
    auto events = engine->run(first_request());
    EXPECT_TRUE(fake.wait_for("args"));
    const ToolServerAddress server = tool_server_of(fake);
    const std::string session = open_mcp_session(server);
    // The server address and session are captured by value because this thread outlives
    // first_step, whose locals they are.
    caller = std::thread([this, server, session] {
      call = post_json(
          server.port,
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read","arguments":{"path":"a.md"},"_meta":{"claudecode/toolUseId":"tu_1"}}})",
          server.token, session);
      // The program goes on once its call is answered with a result. A closed bridge means the
      // program is gone or going: nobody will read. Otherwise it may not have opened its end
      // yet (a writer's open without a reader fails at once), so the open is tried again.
      if (call.body.find("bridge closed") != std::string::npos) return;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        const int fd = ::open((dir.path() / "go").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          (void)::write(fd, "go\n", 3);
          ::close(fd);
          return;
        }
        // ENXIO is the one error that means no reader yet. Any other error, or 30 seconds without
        // a reader, ends the thread, so a later join does not wait for good.
        if (errno != ENXIO || std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // Returns with the caller thread still waiting for its answer: the step is over, but the
    // program and its call are held. The test has to settle them through another step, or leave
    // that to the destructor.
    const StepEvents got = rt.block_on(collect(std::move(events)));
    EXPECT_NE(got.done(), nullptr) << got.why();
    // An empty Done stands in after a failure already recorded above, so the tests do not
    // dereference null.
    return got.done() ? *got.done() : engine::Done{};
  }

  // Builds the whole conversation again: the first request, the reply exactly as it came, and the
  // tool's result. The result carries the id tu_1 of the waiting call, which is how the answer
  // finds it.
  engine::EngineRequest next_request(const engine::Done& done) {
    engine::EngineRequest request = first_request();
    request.messages.push_back(engine::EngineMessage{done.reply.parts, engine::MessageRole::assistant});
    request.messages.push_back(engine::EngineMessage{
        {engine::ToolResultPart{"tu_1", "read", {engine::ToolResultText{"hi from a"}}, false}}, engine::MessageRole::user});
    return request;
  }

  std::size_t launches() const {
    std::istringstream lines(fake.recorded("pids"));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
  }

  // A thread that is still joinable when it is destroyed ends the process. The pool is drained
  // before the join because closing the held program is what answers the waiting call; the other
  // way round the join would wait on a call that nobody answers. The base class members used here
  // still exist at this point.
  ~HeldToolStep() override {
    if (caller.joinable()) {
      rt.block_on(reuse_pool_drain(config.reuse_pool));
      caller.join();
    }
  }

  std::thread caller;
  // Written by the caller thread, so read it only after joining.
  HttpAnswer call;
};

TEST_F(HeldToolStep, TheNextStepAnswersTheWaitingCallAndReadsTheSameProgramOn) {
  // Installed before the first step, so that the log events of both steps are captured.
  testing::LogCapture logs;
  const engine::Done done = first_step();
  EXPECT_EQ(done.stop_reason, engine::StopReason::tool_use);
  EXPECT_EQ(config.reuse_pool->size(), 1u);

  // This run uses a new engine; only the pool in the shared configuration leads it to the held
  // program.
  const StepEvents next = run(next_request(done));
  caller.join();
  ASSERT_NE(next.done(), nullptr) << next.why();
  EXPECT_EQ(next.text, "Both done");
  EXPECT_EQ(next.done()->stop_reason, engine::StopReason::stop);
  // The call got the tool's result as its answer; nobody launched a second program.
  EXPECT_NE(call.body.find("hi from a"), std::string::npos) << call.body;
  EXPECT_EQ(call.body.find("bridge closed"), std::string::npos) << call.body;
  EXPECT_EQ(launches(), 1u);
  // The second step ended with a plain stop and no call is pending, so there is nothing to hold
  // the program for.
  EXPECT_EQ(config.reuse_pool->size(), 0u);
  // The three zeros show that a reused program skips the version check, the setup and the spawn.
  EXPECT_NE(logs.text().find("bridge.launch reused=true gate_ms=0 setup_ms=0 spawn_ms=0"), std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("bridge.cleanup cleanup_ms="), std::string::npos);
  EXPECT_NE(logs.text().find("turns_served=2"), std::string::npos) << logs.text();
}

TEST_F(HeldToolStep, AHeldProgramThatDoesNotFitTheRequestIsClosedAndAFreshOneAnswers) {
  const engine::Done done = first_step();
  engine::EngineRequest changed = next_request(done);
  // The running program was started with the other system prompt, so it cannot carry on this
  // request. Closing it answers its call with "bridge closed", upon which the caller thread
  // returns without writing to the pipe.
  changed.system = "You are terse.";
  const StepEvents next = run(std::move(changed));
  caller.join();
  ASSERT_NE(next.done(), nullptr) << next.why();
  EXPECT_EQ(next.text, "Fresh");
  EXPECT_NE(call.body.find("bridge closed"), std::string::npos) << call.body;
  EXPECT_EQ(launches(), 2u);
}

TEST_F(HeldToolStep, AProgramThatDiesWhileHeldFailsTheStepThatContinuesIt) {
  testing::LogCapture logs;
  const engine::Done done = first_step();
  // Only one launch has been recorded, so the file's single line is the held program's pid.
  const pid_t pid = std::stoi(fake.recorded("pids"));
  ::kill(pid, SIGKILL);
  // Also the point of synchronization: after the join, the exit has been noticed and the call
  // answered, so the next step meets a dead program and not one about to die.
  caller.join();  // the close answered the waiting call
  EXPECT_NE(call.body.find("bridge closed"), std::string::npos) << call.body;
  // Remembers where the first step's launch event is, so that the search after the next step can
  // begin behind it and find a second one if there is any.
  const std::size_t launch_events = logs.text().find("bridge.launch reused");
  const StepEvents next = run(next_request(done));
  // Exactly a start and a failure: the exit that happened between the steps is reported to the
  // step that continues the program, and no new program is launched to cover for it.
  ASSERT_EQ(next.all.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<engine::Started>(next.all.front().value));
  ASSERT_NE(next.failed(), nullptr);
  EXPECT_EQ(next.failed()->error.message, "CLI exited unexpectedly (exit signal)");
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(logs.text().find("bridge.launch reused", launch_events + 1), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("bridge.reuse.failed_while_held session=chat-1 error=\"CLI exited unexpectedly"),
            std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace corvanel::bridge
